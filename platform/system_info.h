// System information: raw facts about the machine, gathered by the back end. The rules that
// turn them into report text live with the collectors.
#pragma once

#include <cstdint>
#include <array>
#include <optional>

#include "json/json_text.h"

// Processor architecture numbers as the OS reports them (SYSTEM_INFO wProcessorArchitecture).
inline constexpr uint16_t kArchitectureX86 = 0;
inline constexpr uint16_t kArchitectureAmd64 = 9;
inline constexpr uint16_t kArchitectureArm64 = 12;

// Firmware type numbers (FIRMWARE_TYPE).
inline constexpr uint32_t kFirmwareBios = 1;
inline constexpr uint32_t kFirmwareUefi = 2;

struct KernelVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

struct SystemIdentityFacts {
    // Hardware identity; empty text when the source gave nothing.
    WideString manufacturer;
    WideString model;
    WideString motherboard;
    WideString bios;
    uint16_t native_architecture = kArchitectureX86;
    // Absent when the firmware type could not be asked.
    std::optional<uint32_t> firmware_type;
    // The OS product name as stored; empty when missing.
    WideString product_name;
    // Name used when the product name is empty ("Windows" on Windows).
    WideString fallback_name;
    // Build number text from the stored OS version data; empty when missing.
    WideString stored_build;
    // Absent when the kernel version could not be asked.
    std::optional<KernelVersion> kernel;
    // Whether kernel 10.x with build 22000 or more is named "Windows 11".
    bool windows_11_naming = false;
};

SystemIdentityFacts read_system_identity();

// The machine's native processor architecture (also when asked from a 32-bit process).
uint16_t read_native_architecture();

struct MemoryStatus {
    uint32_t load_percent = 0;  // share of physical memory in use
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;
};

// Physical memory now; nothing when the query fails.
std::optional<MemoryStatus> read_memory_status();

// Cumulative processor times since boot, summed over all processors. Only differences of two
// readings mean anything; kernel time includes idle time.
struct SystemTimes {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
};

std::optional<SystemTimes> read_system_times();

// Milliseconds on a monotonic clock that also counts time spent suspended.
uint64_t tick_count_ms();

void sleep_ms(uint32_t milliseconds);

// 16 bytes of a new GUID in memory order; nothing when none can be made.
std::optional<std::array<uint8_t, 16>> new_guid();

struct UtcTime {
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
UtcTime utc_now();

// Free bytes available to this user on the system drive (the volume of the Windows directory;
// "/" elsewhere); nothing when it cannot be asked.
std::optional<uint64_t> system_drive_free_bytes();

// Idle share of the physical disks over a one-second window, in percent as the OS reports it
// (not clamped); nothing when it cannot be measured. Takes about one second.
std::optional<double> sample_disk_idle_percent();

struct CpuMemoryFacts {
    WideString processor_name;  // empty when unknown
    std::optional<uint32_t> physical_cores;
    uint32_t logical_processors = 0;
    std::optional<MemoryStatus> memory;
    // Installed memory in KiB, when the system reports it apart from the usable total.
    std::optional<uint64_t> installed_kib;
};

CpuMemoryFacts read_cpu_memory();
