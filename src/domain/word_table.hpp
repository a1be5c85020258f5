// One table per enumeration gives both directions between members and their words,
// so stored and written words cannot drift apart. Matching is exact and case-sensitive.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace talvorin::domain {

template <class E, std::size_t N>
struct WordTable {
  std::array<std::pair<E, std::string_view>, N> entries;

  constexpr std::string_view word(E value) const {
    for (const auto& [member, text] : entries) {
      if (member == value) return text;
    }
    return entries[0].second;
  }

  constexpr std::optional<E> find(std::string_view text) const {
    for (const auto& [member, word] : entries) {
      if (word == text) return member;
    }
    return std::nullopt;
  }
};

template <class E, class... Pairs>
constexpr auto make_word_table(Pairs... pairs) {
  return WordTable<E, sizeof...(Pairs)>{{std::pair<E, std::string_view>(pairs)...}};
}

}  // namespace talvorin::domain
