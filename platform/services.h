// Service state: whether a system service is known to the service manager and in which
// state it is. The meaning of the answers is collector logic.
#pragma once

#include <cstdint>

#include "json/json_text.h"

// Service states as the service control manager numbers them (SERVICE_STATUS
// dwCurrentState).
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// The service names asked for.
inline constexpr char16_t kAntivirusServiceName[] = u"WinDefend";
inline constexpr char16_t kFirewallServiceName[] = u"MpsSvc";

enum class ServiceLookup : uint8_t {
    Answered,      // the state was read
    NoManager,     // the service manager could not be reached
    NoService,     // the service could not be opened (absent, access denied)
    StatusFailed,  // the service opened but its status could not be read
};

struct ServiceStatus {
    ServiceLookup lookup = ServiceLookup::NoManager;
    uint32_t current_state = 0;  // one of the kService* states when Answered
};

// The state of the named service. Nothing is started, stopped or changed.
ServiceStatus read_service_status(const WideString& name);
