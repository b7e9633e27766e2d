// POSIX back end: service state from systemd over the system bus.
#include "platform/services.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/posix/systemd_library.h"
#include "platform/posix/units.h"

namespace {

std::vector<std::string> units_of_service(const WideString& name) {
    if (name == kAntivirusServiceName) return {"clamav-daemon.service"};
    if (name == kFirewallServiceName)
        return {"firewalld.service", "ufw.service", "nftables.service"};
    return {};
}

std::optional<std::string> read_unit_property(const SystemdLibrary& systemd, sd_bus* bus,
                                              const std::string& unit, const char* property) {
    char* path = nullptr;
    if (systemd.bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path) < 0) {
        return std::nullopt;
    }
    const std::unique_ptr<char, decltype(&std::free)> path_owner(path, &std::free);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int result =
        systemd.bus_get_property_string(bus, "org.freedesktop.systemd1", path,
                                        "org.freedesktop.systemd1.Unit", property, &error, &value);
    systemd.bus_error_free(&error);
    if (result < 0) return std::nullopt;
    const std::unique_ptr<char, decltype(&std::free)> value_owner(value, &std::free);
    return std::string(value != nullptr ? value : "");
}

}  // namespace

uint32_t service_state_of_active_state(std::string_view active_state) {
    if (active_state == "active") return kServiceRunning;
    if (active_state == "activating") return kServiceStartPending;
    if (active_state == "deactivating") return kServiceStopPending;
    // inactive, failed, reloading, maintenance and any later state: not running.
    return kServiceStopped;
}

ServiceStatus service_status_of_units(const WideString& name, const UnitPropertyReader& read) {
    for (const std::string& unit : units_of_service(name)) {
        const auto load_state = read(unit, "LoadState");
        if (!load_state || *load_state != "loaded") continue;
        const auto active_state = read(unit, "ActiveState");
        if (!active_state) return {ServiceLookup::StatusFailed, 0};
        return {ServiceLookup::Answered, service_state_of_active_state(*active_state)};
    }
    return {ServiceLookup::NoService, 0};
}

ServiceStatus read_service_status(const WideString& name) {
    const SystemdLibrary* systemd = systemd_library();
    if (systemd == nullptr) return {ServiceLookup::NoManager, 0};
    sd_bus* opened = nullptr;
    if (systemd->bus_open_system(&opened) < 0) return {ServiceLookup::NoManager, 0};
    const std::unique_ptr<sd_bus, decltype(systemd->bus_flush_close_unref)> bus(
        opened, systemd->bus_flush_close_unref);
    return service_status_of_units(name, [&](const std::string& unit, const char* property) {
        return read_unit_property(*systemd, bus.get(), unit, property);
    });
}
