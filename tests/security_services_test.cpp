#include "collectors/security_services.h"

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr char kFixedTail[] =
    ",\"antivirus_scan_performed\":false},\"coverage\":{\"temperature\":\"NOT_MEASURED\","
    "\"ram_test\":\"NOT_PERFORMED\",\"smart\":\"NOT_MEASURED\",\"windows_integrity\":\"NOT_"
    "CHECKED\"}}";

TEST(SecurityServices, EachServiceStateGivesItsValue) {
    const std::pair<ServiceStatus, const char*> cases[] = {
        {{ServiceLookup::Answered, kServiceRunning}, "true"},
        {{ServiceLookup::Answered, kServiceStopped}, "false"},
        {{ServiceLookup::Answered, kServiceStartPending}, "false"},
        {{ServiceLookup::Answered, kServiceStopPending}, "false"},
        {{ServiceLookup::Answered, kServiceContinuePending}, "false"},
        {{ServiceLookup::Answered, kServicePausePending}, "false"},
        {{ServiceLookup::Answered, kServicePaused}, "false"},
        {{ServiceLookup::Answered, 0}, "false"},
        {{ServiceLookup::NoManager, kServiceRunning}, "null"},
        {{ServiceLookup::NoService, 0}, "null"},
        {{ServiceLookup::StatusFailed, 0}, "null"},
    };
    for (const auto& [status, expected] : cases) {
        WideString asked;
        const auto source = [&, status = status](const WideString& name) {
            asked = name;
            return status;
        };
        EXPECT_EQ(query_service_running(u"MpsSvc", source), expected)
            << static_cast<int>(status.lookup) << "/" << status.current_state;
        EXPECT_EQ(asked, u"MpsSvc");
    }
}

TEST(SecurityServices, AsksForBothServicesAndWritesTheFixedCoverage) {
    struct Case {
        const char* what;
        ServiceStatus defender;
        ServiceStatus firewall;
        const char* values;
    };
    const Case cases[] = {
        {"both running",
         {ServiceLookup::Answered, kServiceRunning},
         {ServiceLookup::Answered, kServiceRunning},
         "\"defender_service_running\":true,\"firewall_service_running\":true"},
        {"antivirus absent, firewall start pending",
         {ServiceLookup::NoService, 0},
         {ServiceLookup::Answered, kServiceStartPending},
         "\"defender_service_running\":null,\"firewall_service_running\":false"},
        {"no service manager",
         {ServiceLookup::NoManager, 0},
         {ServiceLookup::NoManager, 0},
         "\"defender_service_running\":null,\"firewall_service_running\":null"},
    };
    for (const Case& c : cases) {
        std::map<WideString, ServiceStatus> services = {{u"WinDefend", c.defender},
                                                        {u"MpsSvc", c.firewall}};
        const auto source = [&](const WideString& name) {
            const auto found = services.find(name);
            return found != services.end() ? found->second
                                           : ServiceStatus{ServiceLookup::NoService, 0};
        };
        const std::string fragment = security_services_fragment(source);
        EXPECT_EQ(fragment, std::string("{\"security\":{") + c.values + kFixedTail) << c.what;
        // The coverage block alone keeps the module from reading OK.
        EXPECT_TRUE(contains_marker(fragment, "\"NOT_MEASURED\"")) << c.what;
    }
}

}  // namespace
