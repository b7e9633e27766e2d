// POSIX back end: functions of a library loaded at run time (dlopen), each into its typed
// pointer.
#pragma once

#include <dlfcn.h>

// Looks the function up by name; false when the library lacks it.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}
