// The disk step's merge on arbitrary probe fragments and disk runs. The input gives, in this
// order: a status selector (one of the five statuses, or else a status text that follows the
// disk fragment), the disk fragment, the numbers of both runs, and the probe fragment as the
// rest. The expected record
// is built by restating the rules: the null disk value replaced only for an OK disk run, the
// disk_probe member only for a fragment that then ends in '}', durations added with 32-bit
// wrap-around, the larger peak kept, everything else of the probe run as it was.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "probe/disk_activity.h"

namespace {

// Hands out the input field by field; an exhausted input gives zeros and empty texts.
struct Reader {
    const uint8_t* data;
    size_t size;

    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint64_t number(int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(byte()) << (8 * i);
        return value;
    }
    std::string text(size_t length) {
        if (length > size) length = size;
        std::string out(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return out;
    }
    std::string rest() { return text(size); }
};

// The disk status as the member's value: a JSON string (statuses other than the five only
// reach here through fuzzing; they are quoted like any text).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

ModuleRun expected_merge(const ModuleRun& probe, const ModuleRun& disk) {
    ModuleRun merged = probe;
    const bool ok = disk.status == "OK";
    std::string& fragment = merged.fragment;
    const char* null_value = "\"disk_active_percent\":null";
    const size_t marker_size = std::strlen(null_value);
    if (ok) {
        for (size_t at = 0; at + marker_size <= fragment.size(); ++at) {
            if (fragment.compare(at, marker_size, null_value) != 0) continue;
            const std::string body =
                disk.fragment.size() < 2 ? "" : disk.fragment.substr(1, disk.fragment.size() - 2);
            fragment = fragment.substr(0, at) + body + fragment.substr(at + marker_size);
            break;
        }
    }
    if (fragment.size() > 0 && fragment[fragment.size() - 1] == '}') {
        fragment.resize(fragment.size() - 1);
        fragment += ",\"disk_probe\":{\"status\":" + quoted(disk.status) +
                    ",\"duration_ms\":" + std::to_string(disk.duration_ms) +
                    ",\"error_code\":" + std::to_string(disk.error_code) +
                    ",\"sample_ms\":" + (ok ? "1000" : "null") + "}}";
    }
    merged.duration_ms = static_cast<uint32_t>((uint64_t{probe.duration_ms} + disk.duration_ms) %
                                               (uint64_t{1} << 32));
    if (disk.worker_peak_working_set_bytes > merged.worker_peak_working_set_bytes) {
        merged.worker_peak_working_set_bytes = disk.worker_peak_working_set_bytes;
    }
    return merged;
}

bool same_run(const ModuleRun& a, const ModuleRun& b) {
    return a.id == b.id && a.status == b.status && a.fragment == b.fragment &&
           a.duration_ms == b.duration_ms && a.error_code == b.error_code &&
           a.worker_peak_working_set_bytes == b.worker_peak_working_set_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kStatuses[] = {"OK", "PARTIAL", "ERROR", "TIMEOUT", "SKIPPED"};
    Reader input{data, size};

    ModuleRun disk = new_module_run();
    disk.id = u"01-disk-activity";
    const uint8_t selector = input.byte();
    disk.fragment = input.text(input.byte());
    disk.status = selector < 5 ? std::string(kStatuses[selector]) : input.text(input.byte());
    disk.duration_ms = static_cast<uint32_t>(input.number(4));
    disk.error_code = static_cast<uint32_t>(input.number(4));
    disk.worker_peak_working_set_bytes = input.number(8);

    ModuleRun probe = new_module_run();
    probe.id = u"01-resource-probe";
    probe.status = "PARTIAL";
    probe.duration_ms = static_cast<uint32_t>(input.number(4));
    probe.error_code = static_cast<uint32_t>(input.number(4));
    probe.worker_peak_working_set_bytes = input.number(8);
    probe.fragment = input.rest();

    const ModuleRun disk_before = disk;
    const ModuleRun expected = expected_merge(probe, disk);
    merge_disk_run(probe, disk);
    require(same_run(disk, disk_before), "the disk run is only read");
    require(probe.fragment == expected.fragment,
            "the fragment gets the measured value only from an OK disk run, and disk_probe "
            "only when it ends in '}'");
    require(probe.duration_ms == expected.duration_ms, "the durations add up modulo 2^32");
    require(probe.worker_peak_working_set_bytes == expected.worker_peak_working_set_bytes,
            "the larger peak is kept");
    require(same_run(probe, expected), "nothing else of the probe run changes");
    return 0;
}
