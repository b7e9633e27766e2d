// Windows back end: the registry text reader (HKEY_LOCAL_MACHINE, 64-bit view).
#pragma once

#include "json/json_text.h"

// The value's text, or empty when it cannot be read as REG_SZ/REG_EXPAND_SZ text of at most
// 1024 bytes. Environment references are not expanded.
WideString read_registry_string(const WideString& subkey, const WideString& value_name);
