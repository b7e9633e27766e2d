// Module 19-security-services: whether the antivirus and the firewall services run, and a
// fixed statement of the checks the agent does not make.
#pragma once

#include <functional>

#include "json/json_text.h"
#include "platform/services.h"

// Reads one service's status by name (read_service_status or a stand-in).
using ServiceSource = std::function<ServiceStatus(const WideString& name)>;

// "true" when the named service is running, "false" in any other state, "null" when its
// state could not be read.
Utf8String query_service_running(const WideString& name, const ServiceSource& source);

// {"security":{...},"coverage":{...}}; never empty.
JsonFragment security_services_fragment(const ServiceSource& source);

// The collector: reads this machine and returns its fragment.
JsonFragment collect_security_services();
