// What the command line's commands share: the database opened and migrated, and an audit
// writer that reports on standard error an entry the database refuses.
#pragma once

#include <memory>
#include <string>

#include "service/cases/cases.h"
#include "service/store/store.h"

// Opens and migrates the store; nullptr after a message on standard error.
std::unique_ptr<store::Store> open_migrated(const std::string& database);

// The command line's audit entries into `store`.
cases::AuditWriter command_audit(store::Store& store);
