// The submission's OS parts: the private shared section that carries the payload from the
// parent to the submit worker, and the one HTTPS request to the case service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "json/json_text.h"

// Size of the shared section that carries the payload and its terminating zero byte.
inline constexpr size_t kHandoverSectionBytes = 131072;

// Parent side: an unnamed section of kHandoverSectionBytes, zero-filled, mapped writable in
// the parent and handed to exactly one worker. Released through the deleter, which zero-fills
// the whole view before it unmaps it and closes every handle.
struct HandoverSection;
struct HandoverSectionRelease {
    void operator()(HandoverSection* section) const;
};
using HandoverSectionHandle = std::unique_ptr<HandoverSection, HandoverSectionRelease>;

HandoverSectionHandle create_handover_section();
// The parent's writable view, kHandoverSectionBytes long.
char* section_view(HandoverSection& section);
// Makes the written content the worker's to read only (POSIX: sealed, and a read-only
// descriptor for the worker); false when that fails. Returns the number that names the
// section in the worker (its handle value / descriptor number).
std::optional<uint64_t> hand_over_section(HandoverSection& section);

// Worker side: the section named by the number, mapped for reading; released (unmapped and
// closed) through the deleter.
struct ReceivedSection;
struct ReceivedSectionRelease {
    void operator()(ReceivedSection* section) const;
};
using ReceivedSectionHandle = std::unique_ptr<ReceivedSection, ReceivedSectionRelease>;

// Nothing when the number names no section of this process that can be mapped whole; the
// handle is closed then.
ReceivedSectionHandle map_received_section(uint64_t handle_value);
std::string_view received_bytes(const ReceivedSection& section);

// The case service: fixed at build time.
struct CaseService {
    const char* host;
    uint32_t port;
    // Test builds only: one more trusted CA certificate (PEM text), empty otherwise.
    const char* extra_ca_pem;
};
extern const CaseService kCaseService;

struct PostOutcome {
    bool accepted = false;       // the service answered 201
    uint32_t result_number = 0;  // 0 for 201, 80000 + status for another status, else an error
};

// One HTTPS POST of the payload to /api/engine on the case service. An empty payload or one of
// a section's size or more makes no request.
PostOutcome post_payload(std::string_view payload);
