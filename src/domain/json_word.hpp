// The reader of an enumeration's word from the page: the plain word ("text") or the one-key
// object whose value is null ({"text": null}), matched exactly against the enumeration's word
// table. A pure function of its arguments, safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain {

// What the reason for a word the table lacks adds after `unknown variant `word``; each
// reader keeps the reason its callers have always seen.
enum class KnownWords {
  Unnamed,   // nothing
  EitherOr,  // ", expected `a` or `b`", for a table of two
  OneOf,     // ", expected one of `a`, `b`, `c`"
};

// `what` names the value in the reason for a JSON value of the wrong shape ("a copy format").
template <KnownWords kKnown, class E, std::size_t N>
Decoded<E> read_word(const WordTable<E, N>& table, const nlohmann::json& value, std::string_view what) {
  static_assert(kKnown != KnownWords::EitherOr || N == 2, "either-or names exactly two words");
  std::string word;
  if (value.is_string()) {
    word = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    word = value.begin().key();
  } else {
    return std::unexpected(DecodeError("invalid type: expected " + std::string(what)));
  }
  if (const auto found = table.find(word)) return *found;
  DecodeError reason = unknown_variant(word);
  if constexpr (kKnown == KnownWords::EitherOr) {
    reason +=
        ", expected `" + std::string(table.entries[0].second) + "` or `" + std::string(table.entries[1].second) + "`";
  } else if constexpr (kKnown == KnownWords::OneOf) {
    std::string expected;
    for (const auto& [_, w] : table.entries) expected += (expected.empty() ? "`" : ", `") + std::string(w) + "`";
    reason += ", expected one of " + expected;
  }
  return std::unexpected(std::move(reason));
}

}  // namespace talvorin::domain
