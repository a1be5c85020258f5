// The status a failed open keeps, in the page's terms, and the kind each error code gives.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "domain/workspace/workspace.hpp"

namespace talvorin::vault {

using domain::workspace::VaultStateKind;
using domain::workspace::VaultStatus;

VaultStateKind state_kind_for(WorkspaceErrorCode code);

}  // namespace talvorin::vault
