#include "collectors/cpu_memory.h"

std::optional<uint32_t> count_physical_cores(
    uint32_t needed_length, const std::function<std::optional<std::string>(uint32_t)>& query) {
    if (needed_length == 0 || needed_length > kProcessorInformationMaxBytes) return std::nullopt;
    const std::optional<std::string> information = query(needed_length);
    if (!information) return std::nullopt;
    // Whole entries only: a trailing partial entry is not read.
    const size_t entries = information->size() / kProcessorInformationEntryBytes;
    uint32_t cores = 0;
    for (size_t i = 0; i < entries; ++i) {
        const auto* relationship =
            reinterpret_cast<const unsigned char*>(information->data() + i * kProcessorInformationEntryBytes + 8);
        const uint32_t value = relationship[0] | (relationship[1] << 8) | (relationship[2] << 16) |
                               (static_cast<uint32_t>(relationship[3]) << 24);
        if (value == 0) ++cores;
    }
    if (cores == 0) return std::nullopt;
    return cores;
}

JsonFragment cpu_memory_fragment(const CpuMemoryFacts& facts) {
    JsonFragment out = "{\"cpu\":{\"name\":";
    out += json_quote_or_null(facts.processor_name);
    out += ",\"cores\":";
    out += facts.physical_cores.value_or(0) == 0 ? "null" : format_uint(*facts.physical_cores);
    out += ",\"threads\":";
    out += format_uint(facts.logical_processors);
    out += "},\"memory\":{\"installed_gb\":";
    if (facts.installed_kib) {
        out += format_fixed2(static_cast<double>(*facts.installed_kib) / 1048576.0);
    } else if (facts.memory) {
        out += format_fixed2(static_cast<double>(facts.memory->total_bytes) / 1073741824.0);
    } else {
        out += "null";
    }
    out += ",\"available_mb\":";
    out += facts.memory ? format_uint(facts.memory->available_bytes >> 20) : Utf8String("null");
    out += ",\"pressure\":";
    if (facts.memory) {
        out += json_quote(facts.memory->load_percent >= 85 ? "HIGH" : "NORMAL");
    } else {
        out += "null";
    }
    out += "}}";
    return out;
}

JsonFragment collect_cpu_memory() { return cpu_memory_fragment(read_cpu_memory()); }
