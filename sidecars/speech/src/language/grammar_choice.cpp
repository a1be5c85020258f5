#include "language/grammar_choice.hpp"

#include <algorithm>
#include <cmath>

namespace speech::language {

bool scored_ahead(const llama_token_data& a, const llama_token_data& b) {
  return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

llama_token best_allowed_after(llama_sampler* grammar, std::vector<llama_token_data>& scored, std::size_t tested) {
  constexpr std::size_t kGrowth = 16;
  const auto at = [&](std::size_t i) { return scored.begin() + static_cast<std::ptrdiff_t>(i); };
  for (std::size_t from = tested, size = std::max<std::size_t>(tested, 1) * kGrowth; from < scored.size();
       from += size, size *= kGrowth) {
    const std::size_t to = std::min(scored.size(), from + size);
    if (to < scored.size()) std::nth_element(at(from), at(to), scored.end(), scored_ahead);
    std::sort(at(from), at(to), scored_ahead);
    llama_token_data_array tier{scored.data() + from, to - from, -1, false};
    llama_sampler_apply(grammar, &tier);
    for (std::size_t i = from; i < to; ++i)
      if (!std::isinf(scored[i].logit)) return scored[i].id;
  }
  return LLAMA_TOKEN_NULL;
}

}  // namespace speech::language
