// POSIX back end: run-time loading of libsystemd.
#include "platform/posix/systemd_library.h"

#include "platform/posix/run_time_library.h"


namespace {

bool load(SystemdLibrary& table) {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const bool complete =
        resolve(library, "sd_hwdb_new", table.hwdb_new) &&
        resolve(library, "sd_hwdb_get", table.hwdb_get) &&
        resolve(library, "sd_hwdb_unref", table.hwdb_unref) &&
        resolve(library, "sd_journal_open", table.journal_open) &&
        resolve(library, "sd_journal_open_directory", table.journal_open_directory) &&
        resolve(library, "sd_journal_close", table.journal_close) &&
        resolve(library, "sd_journal_add_match", table.journal_add_match) &&
        resolve(library, "sd_journal_add_disjunction", table.journal_add_disjunction) &&
        resolve(library, "sd_journal_seek_tail", table.journal_seek_tail) &&
        resolve(library, "sd_journal_previous", table.journal_previous) &&
        resolve(library, "sd_journal_get_realtime_usec", table.journal_get_realtime_usec) &&
        resolve(library, "sd_journal_get_data", table.journal_get_data) &&
        resolve(library, "sd_journal_get_usage", table.journal_get_usage) &&
        resolve(library, "sd_bus_open_system", table.bus_open_system) &&
        resolve(library, "sd_bus_flush_close_unref", table.bus_flush_close_unref) &&
        resolve(library, "sd_bus_call_method", table.bus_call_method) &&
        resolve(library, "sd_bus_get_property_string", table.bus_get_property_string) &&
        resolve(library, "sd_bus_message_read", table.bus_message_read) &&
        resolve(library, "sd_bus_message_unref", table.bus_message_unref) &&
        resolve(library, "sd_bus_error_free", table.bus_error_free) &&
        resolve(library, "sd_bus_path_encode", table.bus_path_encode);
    // The process is short-lived and the table is used until it ends: never unloaded,
    // unless it is unusable.
    if (!complete) ::dlclose(library);
    return complete;
}

}  // namespace

const SystemdLibrary* systemd_library() {
    static SystemdLibrary table{};
    static const bool loaded = load(table);
    return loaded ? &table : nullptr;
}
