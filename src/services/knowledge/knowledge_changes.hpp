// What the knowledge index must hear when clinical records change. The knowledge service
// implements it and registers itself in managed state; until one is registered there is no
// index to keep current and callers skip the notice. Implementations are called from any
// thread, on the blocking pool, and only mark and wake: the index work runs later.
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::knowledge {

class KnowledgeChanges {
 public:
  virtual ~KnowledgeChanges() = default;
  // A client was edited, archived, restored or deleted: its entries are dropped and re-read.
  virtual Status client_state_changed(std::string_view client_id) = 0;
  virtual Status session_removed(std::string_view session_id) = 0;
  // The session's searchable content changed.
  virtual Status source_changed(std::string_view session_id) = 0;
  // Only the names, roles or colours of the session's speakers changed.
  virtual Status roster_metadata_changed(std::string_view session_id) = 0;
};

}  // namespace talvorin::services::knowledge
