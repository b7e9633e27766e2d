// Module 10-system-id: hardware identity and OS name, version, build, boot mode.
#pragma once

#include "json/json_text.h"
#include "platform/system_info.h"

// {"machine":{...},"os":{...}} from gathered facts; never empty.
JsonFragment system_identity_fragment(const SystemIdentityFacts& facts);

// The collector: reads this machine and returns its fragment.
JsonFragment collect_system_identity();

// "x64", "arm64" or "x86" for an architecture number.
Utf8String architecture_text(uint16_t architecture);
