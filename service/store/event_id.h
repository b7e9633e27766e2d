// Identifiers of events: "evt_" and a ULID (48 bits of milliseconds since the Unix epoch, then
// 80 random bits, in Crockford's base32: 26 characters that sort as the times they were made).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::string_view kEventIdPrefix = "evt_";

std::string new_event_id(int64_t unix_milliseconds);

// "evt_" and 26 characters of Crockford's base32 whose first is at most '7'.
bool valid_event_id(std::string_view id);

}  // namespace store
