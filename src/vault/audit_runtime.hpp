// The activity-log admission kept with an open connection. The activity-log store fills in
// its fields (the anchor store, the admitted head and whether it is still usable) when it
// admits the log at open; the vault core only carries it with the connection.
#pragma once

namespace talvorin::vault {

struct AuditRuntime {
  bool usable = true;
};

}  // namespace talvorin::vault
