// The database file's upkeep after deletions, for every store that deletes: each runs outside
// a transaction, with neither vault lock held by the caller.
#pragma once

#include "vault/vault_fwd.hpp"

namespace talvorin::vault {

// After deletions that removed stored audio: releases free pages and truncates the log, under
// the write lock then the connection lock. Failures are reported on standard error only.
void maintain_media_storage(Vault& vault);

// Folds the write-ahead log back into the database and empties it, so that the old page
// images of a removed voice (wiped in place by secure delete) leave no copy behind. Best
// effort: a reader holding an old snapshot keeps the log until a later checkpoint.
void scrub_journal(Vault& vault);

}  // namespace talvorin::vault
