// The error of every account operation: a closed list whose texts are internal (the account
// workspace turns them into the page's sentences). Plain values; `RevocationPersistenceFailed`
// carries the ticket of the remembered rejection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

// Each kind's text, in the kinds' order. Constants of the program: a line may write them.
inline constexpr std::array<std::pair<AccountErrorKind, std::string_view>, 16> kAccountErrorMessages{{
    {AccountErrorKind::Cancelled, "Account sign-in was cancelled"},
    {AccountErrorKind::BrowserCancelled, "Account sign-in was denied in the browser"},
    {AccountErrorKind::TimedOut, "Account sign-in timed out"},
    {AccountErrorKind::Unreachable, "Identity service unreachable"},
    {AccountErrorKind::BrowserUnavailable, "System browser unavailable"},
    {AccountErrorKind::InvalidSession, "Account session could not be verified"},
    {AccountErrorKind::StoreUnavailable, "Account credential store unavailable"},
    {AccountErrorKind::StoreLocked, "Account credential store locked"},
    {AccountErrorKind::SignInSecurityUnavailable, "Workspace security records unavailable before sign-in"},
    {AccountErrorKind::SignInActivityIncomplete, "Account sign-in was saved but its activity record is incomplete"},
    {AccountErrorKind::RevocationPersistenceFailed, "Rejected account grant could not be persisted"},
    {AccountErrorKind::InvalidConfiguration, "Identity configuration invalid"},
    {AccountErrorKind::ListenerUnavailable, "Account callback listener unavailable"},
    {AccountErrorKind::Busy, "Account operation is already finishing"},
    {AccountErrorKind::AlreadySignedIn, "An account is already signed in"},
    {AccountErrorKind::WorkerUnavailable, "Account worker unavailable"},
}};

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
