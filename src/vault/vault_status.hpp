// The state kinds the page sees for the vault, and the status a failed open keeps.
#pragma once

#include <optional>
#include <string>

#include "ipc/workspace_error.hpp"

namespace talvorin::vault {

enum class VaultStateKind { Ready, Locked, KeyMissing, Unreadable, SchemaMismatch, Error };

struct VaultFailureStatus {
  VaultStateKind state;
  std::optional<std::string> message;
  std::optional<std::int64_t> schema_version;
};

// The kind a failed open records for an error of this code.
VaultStateKind state_kind_for(WorkspaceErrorCode code);

}  // namespace talvorin::vault
