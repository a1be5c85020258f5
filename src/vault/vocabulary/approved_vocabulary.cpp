/*
 * Serves the approved speech terms from the vault's cache, building the snapshot under the
 * connection lock when the cache is empty.
 */
#include "vault/vocabulary/approved_vocabulary.hpp"

#include "core/base/try.hpp"
#include "vault/vault.hpp"
#include "vault/vocabulary/vocabulary.hpp"

namespace talvorin::vault::vocabulary {
namespace dv = domain::vocabulary;

Result<dv::ApprovedVocabulary> approved_vocabulary(Vault& vault) {
  return vault.with_connection([&](Connection& db) -> Result<dv::ApprovedVocabulary> {
    // The cache is taken after the connection lock, never the other way round.
    const auto& cache = vault.vocabulary_cache();
    if (auto cached = cache->get()) return *cached;
    // Either TRY returns before the set below, so a failed read caches nothing and the next call
    // reads the rows again.
    auto snapshot = TRY(TRY(read_list(db, Kind::Speech)).into_approved_snapshot());
    cache->set(std::make_shared<const dv::ApprovedVocabulary>(snapshot));
    return snapshot;
  });
}

void clear_vocabulary_cache(Vault& vault) { vault.vocabulary_cache()->clear(); }

}  // namespace talvorin::vault::vocabulary
