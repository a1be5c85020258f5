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

}  // namespace talvorin::domain
