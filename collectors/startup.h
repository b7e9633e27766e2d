// Module 16-startup: how many programs the registry starts at logon, for the machine and for
// the current user. Entry names and commands are never read.
#pragma once

#include <functional>

#include "json/json_text.h"
#include "platform/startup_keys.h"

using StartupKeyReader = std::function<KeyRead(const WideString& path, StartupView view)>;

// {"startup":{...}}: reads the Run and then the RunOnce key, each in the machine's 64-bit
// view, in its 32-bit view on a 64-bit machine, and for the user; never empty.
JsonFragment startup_fragment(uint16_t native_architecture, const StartupKeyReader& read);

// The collector: reads this machine and returns its fragment.
JsonFragment collect_startup();
