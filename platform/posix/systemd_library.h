// POSIX back end: libsystemd, loaded at run time only by the roles that use it (devices,
// events, security services). Linking it would make every worker process pay for loading
// it at start. A library that cannot be loaded is a source that cannot be opened.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-hwdb.h>
#include <systemd/sd-journal.h>

struct SystemdLibrary {
    // Hardware database: device names.
    decltype(&sd_hwdb_new) hwdb_new;
    decltype(&sd_hwdb_get) hwdb_get;
    decltype(&sd_hwdb_unref) hwdb_unref;
    // Journal: error events.
    decltype(&sd_journal_open) journal_open;
    decltype(&sd_journal_open_directory) journal_open_directory;
    decltype(&sd_journal_close) journal_close;
    decltype(&sd_journal_add_match) journal_add_match;
    decltype(&sd_journal_add_disjunction) journal_add_disjunction;
    decltype(&sd_journal_seek_tail) journal_seek_tail;
    decltype(&sd_journal_previous) journal_previous;
    decltype(&sd_journal_get_realtime_usec) journal_get_realtime_usec;
    decltype(&sd_journal_get_data) journal_get_data;
    decltype(&sd_journal_get_usage) journal_get_usage;
    // System bus: unit state.
    decltype(&sd_bus_open_system) bus_open_system;
    decltype(&sd_bus_flush_close_unref) bus_flush_close_unref;
    decltype(&sd_bus_call_method) bus_call_method;
    decltype(&sd_bus_get_property_string) bus_get_property_string;
    decltype(&sd_bus_message_read) bus_message_read;
    decltype(&sd_bus_message_unref) bus_message_unref;
    decltype(&sd_bus_error_free) bus_error_free;
    decltype(&sd_bus_path_encode) bus_path_encode;
};

// The loaded library with every function above, or nullptr when libsystemd.so.0 cannot be
// loaded or lacks one of them. Loaded once per process; never unloaded.
const SystemdLibrary* systemd_library();
