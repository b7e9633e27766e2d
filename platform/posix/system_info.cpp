// POSIX back end: system information.
#include "platform/system_info.h"

#include <sys/utsname.h>

#include "platform/posix/text_files.h"

SystemIdentityFacts read_system_identity() {
    struct utsname names {};
    if (::uname(&names) != 0) return read_system_identity_at("", "", "");
    return read_system_identity_at("", names.release, names.machine);
}
