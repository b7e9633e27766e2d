#include "collectors/security_services.h"

Utf8String query_service_running(const WideString& name, const ServiceSource& source) {
    const ServiceStatus status = source(name);
    if (status.lookup != ServiceLookup::Answered) return "null";
    return status.current_state == kServiceRunning ? "true" : "false";
}

JsonFragment security_services_fragment(const ServiceSource& source) {
    JsonFragment out = "{\"security\":{\"defender_service_running\":";
    out += query_service_running(kAntivirusServiceName, source);
    out += ",\"firewall_service_running\":";
    out += query_service_running(kFirewallServiceName, source);
    // What the agent never checks; the "NOT_MEASURED" items keep the module from reading OK.
    out +=
        ",\"antivirus_scan_performed\":false},\"coverage\":{\"temperature\":\"NOT_MEASURED\","
        "\"ram_test\":\"NOT_PERFORMED\",\"smart\":\"NOT_MEASURED\","
        "\"windows_integrity\":\"NOT_CHECKED\"}}";
    return out;
}

JsonFragment collect_security_services() {
    return security_services_fragment(read_service_status);
}
