#include "platform/posix/kernel_release.h"

std::optional<KernelVersion> parse_kernel_release(std::string_view release) {
    uint32_t parts[3] = {};
    size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= release.size() || release[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t begin = i;
        uint64_t value = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - begin < 9) {
            value = value * 10 + static_cast<uint64_t>(release[i] - '0');
            ++i;
        }
        if (i == begin) return std::nullopt;
        parts[k] = static_cast<uint32_t>(value);
    }
    return KernelVersion{parts[0], parts[1], parts[2]};
}

uint16_t architecture_of_machine(std::string_view machine) {
    if (machine == "x86_64") return kArchitectureAmd64;
    if (machine == "aarch64") return kArchitectureArm64;
    return kArchitectureX86;
}
