// The approved speech vocabulary the engine is given: the approved speech entries, each row
// re-checked as stored, with the speech revision. The snapshot is kept in the vault's
// vocabulary cache until a vocabulary or settings row changes or the vault closes. Both
// functions take the vault's locks themselves; the cache lock is taken inside the connection
// lock, never the other way round.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::vocabulary {

// Served from the cache when it holds one.
Result<domain::vocabulary::ApprovedVocabulary> approved_vocabulary(Vault& vault);
// Drops the cached snapshot; the next read builds it again.
void clear_vocabulary_cache(Vault& vault);

}  // namespace talvorin::vault::vocabulary
