#include "collectors/system_identity.h"

#include "collectors/system_text.h"

namespace {

Utf8String boot_mode_text(const std::optional<uint32_t>& firmware_type) {
    if (firmware_type == kFirmwareBios) return "LEGACY";
    if (firmware_type == kFirmwareUefi) return "UEFI";
    return "UNKNOWN";
}

WideString decimal(uint32_t value) {
    const Utf8String digits = format_uint(value);
    return WideString(digits.begin(), digits.end());
}

}  // namespace

Utf8String architecture_text(uint16_t architecture) {
    if (architecture == kArchitectureAmd64) return "x64";
    if (architecture == kArchitectureArm64) return "arm64";
    return "x86";
}

JsonFragment system_identity_fragment(const SystemIdentityFacts& facts) {
    WideString name =
        system_text(facts.product_name.empty() ? facts.fallback_name : facts.product_name);
    WideString version;
    WideString build = system_text(facts.stored_build);
    if (facts.kernel) {
        version = decimal(facts.kernel->major) + u"." + decimal(facts.kernel->minor);
        build = decimal(facts.kernel->build);
        // Windows 11 kept the 10.0 kernel version; only the build number tells them apart.
        if (facts.windows_11_naming && facts.kernel->major == 10 && facts.kernel->build >= 22000) {
            name = u"Windows 11";
        }
    }
    const Utf8String architecture = json_quote(architecture_text(facts.native_architecture));

    JsonFragment out = "{\"machine\":{\"manufacturer\":";
    out += json_quote_or_null(system_text(facts.manufacturer));
    out += ",\"model\":";
    out += json_quote_or_null(system_text(facts.model));
    out += ",\"motherboard\":";
    out += json_quote_or_null(system_text(facts.motherboard));
    out += ",\"bios\":";
    out += json_quote_or_null(system_text(facts.bios));
    out += ",\"architecture\":";
    out += architecture;
    out += "},\"os\":{\"name\":";
    out += json_quote(to_utf8(name));
    out += ",\"version\":";
    out += json_quote_or_null(version);
    out += ",\"build\":";
    out += json_quote_or_null(build);
    out += ",\"architecture\":";
    out += architecture;
    out += ",\"boot_mode\":";
    out += json_quote(boot_mode_text(facts.firmware_type));
    out += "}}";
    return out;
}

JsonFragment collect_system_identity() { return system_identity_fragment(read_system_identity()); }
