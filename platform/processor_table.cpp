#include "platform/processor_table.h"

std::optional<uint32_t> count_physical_cores(
    uint32_t needed_length, const std::function<std::optional<std::string>(uint32_t)>& query) {
    if (needed_length == 0 || needed_length > kProcessorInformationMaxBytes) return std::nullopt;
    const std::optional<std::string> information = query(needed_length);
    if (!information) return std::nullopt;
    // Whole entries only: a trailing partial entry is not read.
    const size_t entries = information->size() / kProcessorInformationEntryBytes;
    uint32_t cores = 0;
    for (size_t i = 0; i < entries; ++i) {
        const auto* relationship = reinterpret_cast<const unsigned char*>(
            information->data() + i * kProcessorInformationEntryBytes + 8);
        const uint32_t value = relationship[0] | (relationship[1] << 8) | (relationship[2] << 16) |
                               (static_cast<uint32_t>(relationship[3]) << 24);
        if (value == 0) ++cores;
    }
    if (cores == 0) return std::nullopt;
    return cores;
}
