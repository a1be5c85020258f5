// The best-scored token a grammar allows, without testing the whole vocabulary when a well-scored
// one passes: the candidates are tested in tiers of growing size, best scores first, and the first
// the grammar allows in score order is the best it allows of all, the token one filter of the whole
// vocabulary would give (of equal scores, the lower id).
//
// Thread safety: none of its own; the grammar and the candidates are the caller's.
#pragma once

#include <cstddef>
#include <vector>

#include "llama.h"

namespace speech::language {

// Score order: the greater score first, then the lower id.
inline bool scored_ahead(const llama_token_data& a, const llama_token_data& b) {
  return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

// `scored` holds every token with its score (`logit`); its first `tested` entries are the best,
// already refused by the grammar, the rest in any order. Reorders the rest and marks the tokens
// it tests that the grammar refuses; LLAMA_TOKEN_NULL when the grammar allows none.
llama_token best_allowed_after(llama_sampler* grammar, std::vector<llama_token_data>& scored, std::size_t tested);

}  // namespace speech::language
