// The facts a report's listing keeps beside its bytes, read at intake from the accepted scan:
// its identifiers and status, the machine, the system and its edition (the customer's page and
// the console's lists show them without opening the report).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/intake/json_tape.h"
#include "service/store/store.h"

namespace intake {

// scan_id, scan_time, agent_version, scan_status, machine, os and edition of the report from
// the scan object at tape entry `scan`.
void fill_listing(const JsonTape& tape, uint32_t scan, store::ReportRecord& report);

// The edition words of a system's name, kept at intake for the customer's page: what follows
// "Windows" and the release ("Windows 10 Pro" -> "Pro", "Windows Server 2019 Standard" ->
// "Standard"); nullopt where the name names none ("Windows 11": the agent drops the edition
// there) or is not a Windows name.
std::optional<std::string> os_edition(std::string_view name);

}  // namespace intake
