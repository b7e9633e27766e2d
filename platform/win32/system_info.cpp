// Windows back end: system information.
#include "platform/system_info.h"

#include <windows.h>

#include "platform/win32/registry.h"

namespace {

constexpr char16_t kBiosKey[] = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr char16_t kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Looked up at run time: older systems lack them, and an import would stop the program
// from starting there.
using GetFirmwareTypeFunction = BOOL(WINAPI*)(PFIRMWARE_TYPE);
using RtlGetVersionFunction = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);

template <typename Function>
Function lookup(const wchar_t* module, const char* name) {
    HMODULE handle = ::GetModuleHandleW(module);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(handle, name)));
}

}  // namespace

SystemIdentityFacts read_system_identity() {
    SystemIdentityFacts facts;
    if (auto get_firmware_type = lookup<GetFirmwareTypeFunction>(L"kernel32.dll", "GetFirmwareType")) {
        FIRMWARE_TYPE type = FirmwareTypeUnknown;
        if (get_firmware_type(&type)) facts.firmware_type = static_cast<uint32_t>(type);
    }

    facts.product_name = read_registry_string(kCurrentVersionKey, u"ProductName");
    facts.stored_build = read_registry_string(kCurrentVersionKey, u"CurrentBuildNumber");
    facts.fallback_name = u"Windows";
    facts.windows_11_naming = true;

    if (auto rtl_get_version = lookup<RtlGetVersionFunction>(L"ntdll.dll", "RtlGetVersion")) {
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;  // 276 bytes
        if (rtl_get_version(&info) == 0) {
            facts.kernel = KernelVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
        }
    }

    facts.manufacturer = read_registry_string(kBiosKey, u"SystemManufacturer");
    facts.model = read_registry_string(kBiosKey, u"SystemProductName");
    facts.motherboard = read_registry_string(kBiosKey, u"BaseBoardProduct");
    facts.bios = read_registry_string(kBiosKey, u"BIOSVersion");
    facts.native_architecture = read_native_architecture();
    return facts;
}

uint16_t read_native_architecture() {
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    return system.wProcessorArchitecture;
}

std::optional<MemoryStatus> read_memory_status() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;  // 64 bytes
    if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryStatus{status.dwMemoryLoad, status.ullTotalPhys, status.ullAvailPhys};
}

std::optional<SystemTimes> read_system_times() {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    auto count = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return SystemTimes{count(idle), count(kernel), count(user)};
}

uint64_t tick_count_ms() { return ::GetTickCount64(); }

void sleep_ms(uint32_t milliseconds) { ::Sleep(milliseconds); }
