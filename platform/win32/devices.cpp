// Windows back end: present devices through the device installation API and the
// configuration manager.
#include "platform/devices.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

namespace {

static_assert(sizeof(SP_DEVINFO_DATA) == 32, "the 64-bit device record");

// Property texts are read into a fixed buffer; a longer text is not read at all.
constexpr DWORD kPropertyBufferUnits = 160;

class DeviceList {
  public:
    explicit DeviceList(HDEVINFO list) : list_(list) {}
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ~DeviceList() {
        if (valid()) ::SetupDiDestroyDeviceInfoList(list_);
    }
    bool valid() const { return list_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return list_; }

  private:
    HDEVINFO list_;
};

// The property as text: only REG_SZ that fits the buffer with its terminator; empty otherwise.
WideString read_device_property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t buffer[kPropertyBufferUnits] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type,
                                             reinterpret_cast<BYTE*>(buffer), sizeof buffer,
                                             nullptr) ||
        type != REG_SZ) {
        return {};
    }
    buffer[kPropertyBufferUnits - 1] = L'\0';
    WideString text;
    for (const wchar_t* unit = buffer; *unit != L'\0'; ++unit)
        text.push_back(static_cast<char16_t>(*unit));
    return text;
}

}  // namespace

DeviceWalkEnd walk_present_devices(const DeviceVisitor& visit) {
    const DeviceList list(
        ::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!list.valid()) return DeviceWalkEnd::ListUnavailable;

    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!::SetupDiEnumDeviceInfo(list.get(), index, &device)) {
            return ::GetLastError() == ERROR_NO_MORE_ITEMS ? DeviceWalkEnd::EndOfList
                                                           : DeviceWalkEnd::Failed;
        }
        DeviceEntry entry;
        ULONG status = 0;
        ULONG problem = 0;
        if (::CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) == CR_SUCCESS) {
            entry.status = DevNodeStatus{status, problem};
        }
        entry.class_name = read_device_property(list.get(), device, SPDRP_CLASS);
        entry.read_description = [&list, &device] {
            return read_device_property(list.get(), device, SPDRP_DEVICEDESC);
        };
        if (!visit(entry)) return DeviceWalkEnd::Stopped;
    }
}
