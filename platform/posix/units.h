// POSIX back end: service state is the state of systemd units, read over the system bus.
// The antivirus service is clamav-daemon.service; the firewall service is the first loaded
// of firewalld.service, ufw.service and nftables.service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services.h"

// One string property of a unit (interface org.freedesktop.systemd1.Unit); nothing when it
// cannot be read.
using UnitPropertyReader =
    std::function<std::optional<std::string>(const std::string& unit, const char* property)>;

// The state number for a unit's ActiveState: only "active" is running.
uint32_t service_state_of_active_state(std::string_view active_state);

// The status of the named service from its units' properties. A unit counts when its
// LoadState reads "loaded"; no such unit means the service cannot be opened.
ServiceStatus service_status_of_units(const WideString& name, const UnitPropertyReader& read);
