/*
 * Finds the best-scored token a grammar allows without running the grammar over the whole
 * vocabulary. A table built once per vocabulary holds each token's first byte and a one-character
 * token for ASCII characters. The search uses it to drop tokens whose first character the grammar
 * refuses, then tests the rest in growing tiers, best first.
 */
#include "language/grammar_choice.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace speech::language {

TokenOpenings token_openings(const llama_vocab* vocab) {
  TokenOpenings out;
  out.single.fill(LLAMA_TOKEN_NULL);
  const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
  out.first.assign(static_cast<std::size_t>(n_vocab), -1);
  char text[8];
  for (llama_token id = 0; id < n_vocab; ++id) {
    // End-of-generation tokens keep -1, so the search never drops them by first character and
    // leaves them to the grammar itself.
    if (llama_vocab_is_eog(vocab, id)) continue;
    // A longer text gives its length negated, and is read again whole.
    const std::int32_t n = llama_token_to_piece(vocab, id, text, sizeof text, 0, true);
    if (n == 0) continue;
    if (n < 0) {
      std::string whole(static_cast<std::size_t>(-n), '\0');
      if (llama_token_to_piece(vocab, id, whole.data(), -n, 0, true) != -n) continue;
      out.first[static_cast<std::size_t>(id)] = static_cast<unsigned char>(whole[0]);
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[0]);
    out.first[static_cast<std::size_t>(id)] = static_cast<std::int16_t>(byte);
    const bool control = (llama_vocab_get_attr(vocab, id) & LLAMA_TOKEN_ATTR_CONTROL) != 0;
    // Only the first plain token that is exactly one ASCII character becomes the probe for it.
    // Bytes from 128 up are just part of a UTF-8 character and prove nothing alone.
    if (n == 1 && byte < 128 && byte != 0 && !control && out.single[byte] == LLAMA_TOKEN_NULL) out.single[byte] = id;
  }
  return out;
}

llama_token best_allowed_after(llama_sampler* grammar, std::vector<llama_token_data>& scored, std::size_t tested,
                               const TokenOpenings* openings) {
  constexpr std::size_t kGrowth = 16;
  const auto at = [&](std::size_t i) { return scored.begin() + static_cast<std::ptrdiff_t>(i); };
  std::size_t end = scored.size();
  if (openings != nullptr) {
    std::vector<llama_token_data> probes;
    std::vector<unsigned char> characters;
    for (std::size_t c = 1; c < openings->single.size(); ++c) {
      if (openings->single[c] == LLAMA_TOKEN_NULL) continue;
      // The score of 0 is a neutral start: the grammar sets it to minus infinity when it refuses
      // the character.
      probes.push_back({openings->single[c], 0.0F, 0.0F});
      characters.push_back(static_cast<unsigned char>(c));
    }
    llama_token_data_array probe{probes.data(), probes.size(), -1, false};
    llama_sampler_apply(grammar, &probe);
    std::array<bool, 128> refused{};
    for (std::size_t i = 0; i < probes.size(); ++i) refused[characters[i]] = std::isinf(probes[i].logit);
    // Refused tokens move behind `end`. Tokens with no known opening, a non-ASCII one or an
    // unprobed character stay in.
    const auto kept = std::partition(at(tested), scored.end(), [&](const llama_token_data& d) {
      const std::int16_t first = openings->first[static_cast<std::size_t>(d.id)];
      return first < 0 || first >= 128 || !refused[static_cast<std::size_t>(first)];
    });
    end = static_cast<std::size_t>(kept - scored.begin());
  }
  // With `tested` at 1 the tiers are [1, 17), [17, 273) and so on; the first `tested` entries are
  // never looked at.
  for (std::size_t from = tested, size = std::max<std::size_t>(tested, 1) * kGrowth; from < end;
       from += size, size *= kGrowth) {
    const std::size_t to = std::min(end, from + size);
    // The tier is the next best, in any order: its best allowed is the best allowed of all.
    if (to < end) std::nth_element(at(from), at(to), at(end), scored_ahead);
    llama_token_data_array tier{scored.data() + from, to - from, -1, false};
    // Overwrites refused logits inside `scored` itself, so the caller gets the list back reordered
    // and changed.
    llama_sampler_apply(grammar, &tier);
    const llama_token_data* best = nullptr;
    for (std::size_t i = from; i < to; ++i)
      if (!std::isinf(scored[i].logit) && (best == nullptr || scored_ahead(scored[i], *best))) best = &scored[i];
    if (best != nullptr) return best->id;
  }
  return LLAMA_TOKEN_NULL;
}

}  // namespace speech::language
