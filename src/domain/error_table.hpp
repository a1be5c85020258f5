// The domain's message tables: each error enumeration lists once, in member order, every
// member's code for the page and its user-facing sentence. Constant data, safe from any thread.
// A new sentence is one member and one row in its domain's table; callers return fail(member).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "platform/log/log.hpp"

namespace talvorin::domain {

template <class E>
struct ErrorEntry {
  E error;
  WorkspaceErrorCode code;
  std::string_view sentence;
};

template <class E, std::size_t N>
struct ErrorTable {
  std::array<ErrorEntry<E>, N> entries;

  // Every member has its row, in the enumeration's order.
  constexpr bool complete() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (entries[i].error != static_cast<E>(i)) return false;
    }
    return true;
  }
  constexpr const ErrorEntry<E>& entry(E error) const { return entries[static_cast<std::size_t>(error)]; }
  constexpr std::string_view sentence(E error) const { return entry(error).sentence; }
  WorkspaceError to_error(E error) const {
    const ErrorEntry<E>& row = entry(error);
    return WorkspaceError(row.code, std::string(row.sentence));
  }
};

template <class E, class... Entries>
constexpr auto make_error_table(Entries... entries) {
  return ErrorTable<E, sizeof...(Entries)>{{entries...}};
}

// The failed result for a member of any domain error with a table: `return fail(SessionError::NotFound);`.
template <class E>
requires requires(E error) { to_workspace_error(error); }
std::unexpected<WorkspaceError> fail(E error) { return std::unexpected(to_workspace_error(error)); }

namespace detail {
template <const auto& Table>
consteval auto sentence_tokens() {
  std::array<platform::log::Token, Table.entries.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = platform::log::Token(Table.entries[i].sentence);
  return out;
}
}  // namespace detail

// A message that is one of `Table`'s sentences, as a log token: those sentences are constants of
// the program, never a client's words or a path. Any other text gives `fallback`, unread.
template <const auto& Table>
platform::log::Token logged_sentence(std::string_view message, platform::log::Token fallback) {
  static constexpr auto kTokens = detail::sentence_tokens<Table>();
  for (const auto& token : kTokens) {
    if (token.view() == message) return token;
  }
  return fallback;
}

}  // namespace talvorin::domain
