// The error of every account operation: a closed list whose texts are internal (the account
// workspace turns them into the page's sentences). Plain values; `RevocationPersistenceFailed`
// carries the ticket of the remembered rejection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/try.hpp"

namespace talvorin::security::account {

enum class AccountErrorKind {
  Cancelled,
  BrowserCancelled,
  TimedOut,
  Unreachable,
  BrowserUnavailable,
  InvalidSession,
  StoreUnavailable,
  StoreLocked,
  SignInSecurityUnavailable,
  SignInActivityIncomplete,
  RevocationPersistenceFailed,
  InvalidConfiguration,
  ListenerUnavailable,
  Busy,
  AlreadySignedIn,
  WorkerUnavailable,
};

// The revision at which a rejected grant was remembered or observed.
using RevocationTicket = std::uint64_t;

struct AccountError {
  AccountErrorKind kind;
  RevocationTicket ticket = 0;  // RevocationPersistenceFailed only

  AccountError(AccountErrorKind k) : kind(k) {}  // NOLINT: a kind is an error
  AccountError(AccountErrorKind k, RevocationTicket t) : kind(k), ticket(t) {}

  std::string_view message() const;
  std::string debug_string() const;
  friend bool operator==(const AccountError&, const AccountError&) = default;
};

template <class T>
using AccountResult = std::expected<T, AccountError>;

inline std::unexpected<AccountError> fail(AccountErrorKind kind) { return std::unexpected(AccountError(kind)); }

std::string_view debug_name(AccountErrorKind kind);

}  // namespace talvorin::security::account
