// The best-scored token a grammar allows, without testing the whole vocabulary when a well-scored
// one passes: the candidates are tested in tiers of growing size, best scores first, and the first
// the grammar allows in score order is the best it allows of all, the token one filter of the whole
// vocabulary would give (of equal scores, the lower id).
//
// Thread safety: none of its own; the grammar and the candidates are the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "llama.h"

namespace speech::language {

// Score order: the greater score first, then the lower id.
inline bool scored_ahead(const llama_token_data& a, const llama_token_data& b) {
  return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

// What a grammar needs to pass over tokens by their first character: a token whose first
// character the grammar refuses is refused, so testing a one-character token for each ASCII
// character leaves out every token that opens with a refused one.
struct TokenOpenings {
  std::vector<std::int16_t> first;      // per token: the first byte of its text, or -1 (no text, an end token)
  std::array<llama_token, 128> single;  // per ASCII character: a token of that character alone, or none
};

// Reads each token's text as llama.cpp's grammar does (special tokens spelt out).
TokenOpenings token_openings(const llama_vocab* vocab);

// `scored` holds every token with its score (`logit`); its first `tested` entries are the best,
// already refused by the grammar, the rest in any order. Reorders the rest and marks the tokens
// it tests that the grammar refuses; LLAMA_TOKEN_NULL when the grammar allows none. With
// `openings`, the tokens that open with a refused ASCII character are not tested.
llama_token best_allowed_after(llama_sampler* grammar, std::vector<llama_token_data>& scored, std::size_t tested,
                               const TokenOpenings* openings = nullptr);

}  // namespace speech::language
