// Windows back end: fixed volumes, free space and the storage driver's property queries.
#include "platform/storage.h"

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>

#include "platform/win32/unique_handle.h"

namespace {

static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "property id, query type, one parameter byte");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(DWORD) <=
                  kDeviceDescriptorBytes,
              "the bus type lies within the first 40 bytes of the descriptor");
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == kSeekPenaltyDescriptorBytes,
              "version, size, IncursSeekPenalty");

constexpr DWORD kDeviceDescriptorBufferBytes = 4096;

// Asks the storage driver for one property (standard query) into a zeroed answer buffer.
bool query_property(HANDLE device, STORAGE_PROPERTY_ID property, void* answer, DWORD answer_bytes,
                    DWORD& returned) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = property;
    query.QueryType = PropertyStandardQuery;
    returned = 0;
    return ::DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer,
                             answer_bytes, &returned, nullptr) != 0;
}

StorageAnswer query_bus_type(HANDLE device) {
    // The descriptor is followed by its vendor, product and serial texts; 4096 bytes hold them.
    alignas(STORAGE_DEVICE_DESCRIPTOR) unsigned char buffer[kDeviceDescriptorBufferBytes] = {};
    DWORD returned = 0;
    StorageAnswer answer;
    answer.succeeded =
        query_property(device, StorageDeviceProperty, buffer, sizeof buffer, returned);
    answer.bytes_returned = returned;
    DWORD bus_type = 0;
    std::memcpy(&bus_type, buffer + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), sizeof bus_type);
    answer.value = bus_type;
    return answer;
}

StorageAnswer query_seek_penalty(HANDLE device) {
    DEVICE_SEEK_PENALTY_DESCRIPTOR descriptor{};
    DWORD returned = 0;
    StorageAnswer answer;
    answer.succeeded = query_property(device, StorageDeviceSeekPenaltyProperty, &descriptor,
                                      sizeof descriptor, returned);
    answer.bytes_returned = returned;
    answer.value = descriptor.IncursSeekPenalty ? 1 : 0;
    return answer;
}

}  // namespace

void walk_fixed_volumes(const FixedVolumeVisitor& visit) {
    const DWORD drives = ::GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if ((drives & (DWORD{1} << letter)) == 0) continue;
        const wchar_t drive = static_cast<wchar_t>(L'A' + letter);
        const wchar_t root[] = {drive, L':', L'\\', L'\0'};
        if (::GetDriveTypeW(root) != DRIVE_FIXED) continue;

        FixedVolume volume;
        volume.root = {static_cast<char16_t>(drive), u':', u'\\'};
        ULARGE_INTEGER available{}, total{}, total_free{};
        if (::GetDiskFreeSpaceExW(root, &available, &total, &total_free)) {
            volume.space = FreeSpace{available.QuadPart, total.QuadPart};
        }

        // Access 0: the property queries need neither read access nor administrator rights.
        const wchar_t device_path[] = {L'\\', L'\\', L'.', L'\\', drive, L':', L'\0'};
        const UniqueHandle device(::CreateFileW(device_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
        if (device.valid()) {
            const HANDLE handle = device.get();
            volume.query_bus_type = [handle] { return query_bus_type(handle); };
            volume.query_seek_penalty = [handle] { return query_seek_penalty(handle); };
        }
        if (!visit(volume)) return;
    }
}
