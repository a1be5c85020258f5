// The tables that other stores create inside the schema transaction, each by its own store,
// in the order of creation.
#pragma once

#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {

namespace knowledge_sources {
Status initialize(Connection& connection);
}
namespace audit_schema {
// The activity-log table and its key row in `meta`.
Status initialize(Connection& connection);
}
namespace consent {
Status initialize(Connection& connection);
}
namespace voice {
Status initialize(Connection& connection);
}
namespace learning {
Status initialize(Connection& connection);
}
namespace backup::state {
Status initialize(Connection& connection);
}

}  // namespace talvorin::vault
