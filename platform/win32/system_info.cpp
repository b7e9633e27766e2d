// Windows back end: system information.
#include "platform/system_info.h"

#include <windows.h>
#include <pdh.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/processor_table.h"

#include "platform/win32/registry.h"
#include "platform/win32/run_time_library.h"

namespace {

constexpr char16_t kBiosKey[] = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr char16_t kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Looked up at run time: older systems lack them, and an import would stop the program
// from starting there. kernel32 and ntdll are in every process from its start.
using GetFirmwareTypeFunction = BOOL(WINAPI*)(PFIRMWARE_TYPE);
using RtlGetVersionFunction = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
// rpcrt4's UuidCreate, which returns 0 (RPC_S_OK) for a new random identifier.
using UuidCreateFunction = LONG(WINAPI*)(GUID*);

// The performance counter functions of the disk probe, loaded by the disk worker only.
struct CounterLibrary {
    decltype(&::PdhOpenQueryW) open_query;
    decltype(&::PdhAddEnglishCounterW) add_english_counter;
    decltype(&::PdhCollectQueryData) collect_query_data;
    decltype(&::PdhGetFormattedCounterValue) get_formatted_counter_value;
    decltype(&::PdhCloseQuery) close_query;
};

bool load(CounterLibrary& table) {
    const HMODULE library = load_system_library(L"pdh.dll");
    return resolve(library, "PdhOpenQueryW", table.open_query) &&
           resolve(library, "PdhAddEnglishCounterW", table.add_english_counter) &&
           resolve(library, "PdhCollectQueryData", table.collect_query_data) &&
           resolve(library, "PdhGetFormattedCounterValue", table.get_formatted_counter_value) &&
           resolve(library, "PdhCloseQuery", table.close_query);
}

// The loaded functions, or nullptr when pdh.dll cannot be loaded or lacks one.
const CounterLibrary* counter_library() {
    return loaded_table<CounterLibrary>(load);
}

}  // namespace

SystemIdentityFacts read_system_identity() {
    SystemIdentityFacts facts;
    GetFirmwareTypeFunction get_firmware_type = nullptr;
    if (resolve(::GetModuleHandleW(L"kernel32.dll"), "GetFirmwareType", get_firmware_type)) {
        FIRMWARE_TYPE type = FirmwareTypeUnknown;
        if (get_firmware_type(&type)) facts.firmware_type = static_cast<uint32_t>(type);
    }

    facts.product_name = read_registry_string(kCurrentVersionKey, u"ProductName");
    facts.stored_build = read_registry_string(kCurrentVersionKey, u"CurrentBuildNumber");
    facts.fallback_name = u"Windows";
    facts.windows_11_naming = true;

    RtlGetVersionFunction rtl_get_version = nullptr;
    if (resolve(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion", rtl_get_version)) {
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

std::optional<std::array<uint8_t, 16>> new_guid() {
    // Only the parent makes a GUID, once per scan. rpcrt4 is already mapped with advapi32, and it
    // brings neither user32 nor gdi32, which would cost the parent its log-off and shut-down
    // events; ole32's CoCreateGuid would load both only to call this same function.
    UuidCreateFunction create_uuid = nullptr;
    if (!resolve(load_system_library(L"rpcrt4.dll"), "UuidCreate", create_uuid))
        return std::nullopt;
    GUID guid{};
    if (create_uuid(&guid) != 0) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &guid, bytes.size());
    return bytes;
}

UtcTime utc_now() {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    return UtcTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::optional<uint64_t> system_drive_free_bytes() {
    std::wstring directory(32768, L'\0');
    const UINT length = ::GetWindowsDirectoryW(directory.data(), 32768);
    if (length < 3 || length > 32767) return std::nullopt;
    const wchar_t root[] = {directory[0], L':', L'\\', L'\0'};
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(root, &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

std::optional<double> sample_disk_idle_percent() {
    const CounterLibrary* pdh = counter_library();
    if (pdh == nullptr) return std::nullopt;
    PDH_HQUERY query = nullptr;
    if (pdh->open_query(nullptr, 0, &query) != ERROR_SUCCESS) return std::nullopt;
    // The English counter path works whatever the display language.
    PDH_HCOUNTER counter = nullptr;
    std::optional<double> idle;
    if (pdh->add_english_counter(query, L"\\PhysicalDisk(_Total)\\% Idle Time", 0, &counter) ==
            ERROR_SUCCESS &&
        pdh->collect_query_data(query) == ERROR_SUCCESS) {
        // A rate counter needs two collections.
        ::Sleep(1000);
        PDH_FMT_COUNTERVALUE value{};
        if (pdh->collect_query_data(query) == ERROR_SUCCESS &&
            pdh->get_formatted_counter_value(counter, PDH_FMT_DOUBLE, nullptr, &value) ==
                ERROR_SUCCESS &&
            value.CStatus <= 1 /* valid or new data */) {
            idle = value.doubleValue;
        }
    }
    pdh->close_query(query);
    return idle;
}

CpuMemoryFacts read_cpu_memory() {
    CpuMemoryFacts facts;
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    facts.logical_processors = system.dwNumberOfProcessors;

    DWORD needed = 0;
    ::GetLogicalProcessorInformation(nullptr, &needed);
    facts.physical_cores = count_physical_cores(needed, [](uint32_t length) -> std::optional<std::string> {
        std::string buffer(length, '\0');
        DWORD filled = length;
        if (!::GetLogicalProcessorInformation(
                reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(buffer.data()), &filled)) {
            return std::nullopt;
        }
        buffer.resize(std::min<size_t>(filled, buffer.size()));
        return buffer;
    });

    facts.memory = read_memory_status();
    ULONGLONG installed = 0;
    if (::GetPhysicallyInstalledSystemMemory(&installed)) facts.installed_kib = installed;
    facts.processor_name =
        read_registry_string(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"ProcessorNameString");
    return facts;
}
