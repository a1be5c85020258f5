#include "language/grammar_choice.hpp"

#include <algorithm>
#include <cmath>

namespace speech::language {

llama_token best_allowed_after(llama_sampler* grammar, std::vector<llama_token_data>& scored, std::size_t tested) {
  constexpr std::size_t kGrowth = 16;
  const auto at = [&](std::size_t i) { return scored.begin() + static_cast<std::ptrdiff_t>(i); };
  for (std::size_t from = tested, size = std::max<std::size_t>(tested, 1) * kGrowth; from < scored.size();
       from += size, size *= kGrowth) {
    const std::size_t to = std::min(scored.size(), from + size);
    // The tier is the next best, in any order: its best allowed is the best allowed of all.
    if (to < scored.size()) std::nth_element(at(from), at(to), scored.end(), scored_ahead);
    llama_token_data_array tier{scored.data() + from, to - from, -1, false};
    llama_sampler_apply(grammar, &tier);
    const llama_token_data* best = nullptr;
    for (std::size_t i = from; i < to; ++i)
      if (!std::isinf(scored[i].logit) && (best == nullptr || scored_ahead(scored[i], *best))) best = &scored[i];
    if (best != nullptr) return best->id;
  }
  return LLAMA_TOKEN_NULL;
}

}  // namespace speech::language
