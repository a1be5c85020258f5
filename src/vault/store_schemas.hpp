// Every store's `initialize`: the tables, indexes and triggers that store owns, created by
// `opening::initialize` inside its one transaction, in the order listed here (a table before
// the triggers of later stores that use it). Each is defined beside its store's operations.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {

namespace vocabulary {  // vocabulary_rows.cpp
Status initialize(Connection& connection);
}
namespace mood {
Status initialize(Connection& connection);
}
// The meta and settings rows are written here, by schema.cpp; then:
namespace knowledge::sources {
Status initialize(Connection& connection);
}
namespace audit::schema {
// The activity-log table and its key row in `meta`.
Status initialize(Connection& connection);
}  // namespace audit::schema
namespace consent {
Status initialize(Connection& connection);
}
namespace backup::state {  // backup_state.cpp
Status initialize(Connection& connection);
}

}  // namespace talvorin::vault
