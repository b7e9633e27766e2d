// POSIX back end: the system identity from firmware tables, os-release and uname.
#include "platform/posix/identity_files.h"

#include "platform/posix/kernel_release.h"
#include "platform/posix/os_release.h"
#include "platform/posix/text_files.h"

SystemIdentityFacts read_system_identity_at(const std::string& root, std::string_view release,
                                            std::string_view machine) {
    auto dmi = [&](const char* name) {
        const auto text = read_text_file(root + "/sys/class/dmi/id/" + name, 4096);
        return text ? from_utf8(without_line_feed(*text)) : WideString();
    };
    SystemIdentityFacts facts;
    facts.manufacturer = dmi("sys_vendor");
    facts.model = dmi("product_name");
    facts.motherboard = dmi("board_name");
    facts.bios = dmi("bios_version");
    facts.native_architecture = architecture_of_machine(machine);

    if (path_exists(root + "/sys/firmware/efi")) {
        facts.firmware_type = kFirmwareUefi;
    } else if (path_exists(root + "/sys/firmware/dmi")) {
        facts.firmware_type = kFirmwareBios;
    }

    auto os_release = read_text_file(root + "/etc/os-release");
    if (!os_release) os_release = read_text_file(root + "/usr/lib/os-release");
    if (os_release) facts.product_name = from_utf8(os_release_pretty_name(*os_release));
    facts.fallback_name = u"Linux";
    facts.kernel = parse_kernel_release(release);
    return facts;
}
