#include "collectors/cpu_memory.h"

#include "collectors/system_text.h"

JsonFragment cpu_memory_fragment(const CpuMemoryFacts& facts) {
    JsonFragment out = "{\"cpu\":{\"name\":";
    out += json_quote_or_null(system_text(facts.processor_name));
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
