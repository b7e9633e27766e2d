#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "collectors/security_services.h"
#include "platform/posix/units.h"

namespace {

struct Unit {
    std::optional<std::string> load_state;
    std::optional<std::string> active_state;
};

// Stands in for the unit properties systemd would give over the bus.
struct UnitTable {
    std::map<std::string, Unit> units;
    std::vector<std::string> asked;
    UnitPropertyReader reader() {
        return [this](const std::string& unit, const char* property) -> std::optional<std::string> {
            asked.push_back(unit + "." + property);
            const auto found = units.find(unit);
            if (found == units.end()) return std::string("not-found");
            return std::string(property) == "LoadState" ? found->second.load_state
                                                        : found->second.active_state;
        };
    }
};

TEST(UnitState, OnlyActiveIsRunning) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"active", kServiceRunning},           {"activating", kServiceStartPending},
        {"deactivating", kServiceStopPending}, {"inactive", kServiceStopped},
        {"failed", kServiceStopped},           {"reloading", kServiceStopped},
        {"maintenance", kServiceStopped},      {"", kServiceStopped},
    };
    for (const auto& [text, state] : cases)
        EXPECT_EQ(service_state_of_active_state(text), state) << text;
}

TEST(UnitState, AntivirusIsClamavAndFirewallTheFirstLoadedUnit) {
    struct Case {
        const char* what;
        std::map<std::string, Unit> units;
        const char* values;
    };
    const Case cases[] = {
        {"nothing installed",
         {},
         "\"defender_service_running\":null,\"firewall_service_running\":null"},
        {"clamav running, ufw stopped",
         {{"clamav-daemon.service", {"loaded", "active"}}, {"ufw.service", {"loaded", "inactive"}}},
         "\"defender_service_running\":true,\"firewall_service_running\":false"},
        {"firewalld masked, nftables running",
         {{"firewalld.service", {"masked", "inactive"}},
          {"nftables.service", {"loaded", "active"}}},
         "\"defender_service_running\":null,\"firewall_service_running\":true"},
        {"firewalld first even when stopped",
         {{"firewalld.service", {"loaded", "failed"}}, {"ufw.service", {"loaded", "active"}}},
         "\"defender_service_running\":null,\"firewall_service_running\":false"},
        {"load state unreadable: next unit",
         {{"firewalld.service", {std::nullopt, std::nullopt}},
          {"ufw.service", {"loaded", "active"}}},
         "\"defender_service_running\":null,\"firewall_service_running\":true"},
        {"active state unreadable",
         {{"clamav-daemon.service", {"loaded", std::nullopt}},
          {"ufw.service", {"loaded", "activating"}}},
         "\"defender_service_running\":null,\"firewall_service_running\":false"},
    };
    for (const Case& c : cases) {
        UnitTable table;
        table.units = c.units;
        const std::string fragment = security_services_fragment(
            [&](const WideString& name) { return service_status_of_units(name, table.reader()); });
        EXPECT_NE(fragment.find(std::string("{\"security\":{") + c.values + ","), std::string::npos)
            << c.what << ": " << fragment;
    }

    UnitTable table;
    table.units = {{"firewalld.service", {"loaded", "inactive"}},
                   {"ufw.service", {"loaded", "active"}}};
    const ServiceStatus firewall = service_status_of_units(u"MpsSvc", table.reader());
    EXPECT_EQ(firewall.lookup, ServiceLookup::Answered);
    EXPECT_EQ(firewall.current_state, kServiceStopped);
    EXPECT_EQ(table.asked, (std::vector<std::string>{"firewalld.service.LoadState",
                                                     "firewalld.service.ActiveState"}));
    EXPECT_EQ(service_status_of_units(u"Spooler", table.reader()).lookup, ServiceLookup::NoService);
}

TEST(UnitState, WithoutASystemBusBothServicesAreNull) {
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string restore = saved != nullptr ? saved : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vatreluxino/system_bus_socket", 1);
    EXPECT_EQ(read_service_status(u"MpsSvc").lookup, ServiceLookup::NoManager);
    EXPECT_EQ(collect_security_services(),
              "{\"security\":{\"defender_service_running\":null,\"firewall_service_running\":null,"
              "\"antivirus_scan_performed\":false},\"coverage\":{\"temperature\":\"NOT_MEASURED\","
              "\"ram_test\":\"NOT_PERFORMED\",\"smart\":\"NOT_MEASURED\","
              "\"windows_integrity\":\"NOT_CHECKED\"}}");
    if (saved != nullptr) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", restore.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

}  // namespace
