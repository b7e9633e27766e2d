/*
 * Gives the commands a store that is ready for use, opened and then migrated, and an audit writer
 * tied to it.
 */
#include "service/command_line.h"

#include <iostream>

std::unique_ptr<store::Store> open_migrated(const std::string& database) {
    std::string error;
    std::unique_ptr<store::Store> store = store::open_store(database, error);
    if (!store) {
        std::cerr << "Cannot open the database " << store::describe_database(database) << ": "
                  << error << "\n";
        return nullptr;
    }
    // On failure the unique_ptr releases the opened store, so callers never receive one that is
    // not migrated.
    if (store->migrate() != store::StoreStatus::Ok) {
        std::cerr << "Cannot prepare the database " << store::describe_database(database) << ": "
                  << store->last_error() << "\n";
        return nullptr;
    }
    return store;
}

cases::AuditWriter command_audit(store::Store& store) {
    // Holds the store by reference, so the store must outlive the writer. A refused entry is only
    // reported: the caller is not told and carries on.
    return [&store](const store::AuditEvent& event) {
        if (store.insert_audit(event) != store::StoreStatus::Ok) {
            std::cerr << "Could not write the audit entry: " << store.last_error() << "\n";
        }
    };
}
