/*
 * Turns an account error kind into its text and its debug name. The text is read by position from
 * the header's table, so a compile-time check ties the table's order to the enum. The name comes
 * from a switch, and the debug string is built on that name.
 */
#include "security/account/account_error.hpp"

namespace talvorin::security::account {

// Row i must hold the kind whose value is i, because message() uses the kind as an index. Swapping
// two rows stops the build.
static_assert([] {
  for (std::size_t i = 0; i < kAccountErrorMessages.size(); ++i) {
    if (kAccountErrorMessages[i].first != static_cast<AccountErrorKind>(i)) return false;
  }
  // Catches a table that ends before the enum's last kind.
  return kAccountErrorMessages.back().first == AccountErrorKind::WorkerUnavailable;
}());

// TimedOut has value 2 and reads row 2. A value with no row, such as 16 made by a cast, gets the
// fallback text instead of reading past the end.
std::string_view AccountError::message() const {
  const auto row = static_cast<std::size_t>(kind);
  if (row < kAccountErrorMessages.size() && kAccountErrorMessages[row].first == kind)
    return kAccountErrorMessages[row].second;
  return "Account worker unavailable";
}

std::string_view debug_name(AccountErrorKind kind) {
  switch (kind) {
    case AccountErrorKind::Cancelled:
      return "Cancelled";
    case AccountErrorKind::BrowserCancelled:
      return "BrowserCancelled";
    case AccountErrorKind::TimedOut:
      return "TimedOut";
    case AccountErrorKind::Unreachable:
      return "Unreachable";
    case AccountErrorKind::BrowserUnavailable:
      return "BrowserUnavailable";
    case AccountErrorKind::InvalidSession:
      return "InvalidSession";
    case AccountErrorKind::StoreUnavailable:
      return "StoreUnavailable";
    case AccountErrorKind::StoreLocked:
      return "StoreLocked";
    case AccountErrorKind::SignInSecurityUnavailable:
      return "SignInSecurityUnavailable";
    case AccountErrorKind::SignInActivityIncomplete:
      return "SignInActivityIncomplete";
    case AccountErrorKind::RevocationPersistenceFailed:
      return "RevocationPersistenceFailed";
    case AccountErrorKind::InvalidConfiguration:
      return "InvalidConfiguration";
    case AccountErrorKind::ListenerUnavailable:
      return "ListenerUnavailable";
    case AccountErrorKind::Busy:
      return "Busy";
    case AccountErrorKind::AlreadySignedIn:
      return "AlreadySignedIn";
    case AccountErrorKind::WorkerUnavailable:
      return "WorkerUnavailable";
  }
  return "WorkerUnavailable";
}

// A rejection with ticket 7 gives "RevocationPersistenceFailed(7)"; other kinds give the bare
// name.
std::string AccountError::debug_string() const {
  std::string text(debug_name(kind));
  if (kind == AccountErrorKind::RevocationPersistenceFailed) text += "(" + std::to_string(ticket) + ")";
  return text;
}

}  // namespace talvorin::security::account
