#include "security/account/account_error.hpp"

namespace talvorin::security::account {

std::string_view AccountError::message() const {
  switch (kind) {
    case AccountErrorKind::Cancelled:
      return "Account sign-in was cancelled";
    case AccountErrorKind::BrowserCancelled:
      return "Account sign-in was denied in the browser";
    case AccountErrorKind::TimedOut:
      return "Account sign-in timed out";
    case AccountErrorKind::Unreachable:
      return "Identity service unreachable";
    case AccountErrorKind::BrowserUnavailable:
      return "System browser unavailable";
    case AccountErrorKind::InvalidSession:
      return "Account session could not be verified";
    case AccountErrorKind::StoreUnavailable:
      return "Account credential store unavailable";
    case AccountErrorKind::StoreLocked:
      return "Account credential store locked";
    case AccountErrorKind::SignInSecurityUnavailable:
      return "Workspace security records unavailable before sign-in";
    case AccountErrorKind::SignInActivityIncomplete:
      return "Account sign-in was saved but its activity record is incomplete";
    case AccountErrorKind::RevocationPersistenceFailed:
      return "Rejected account grant could not be persisted";
    case AccountErrorKind::InvalidConfiguration:
      return "Identity configuration invalid";
    case AccountErrorKind::ListenerUnavailable:
      return "Account callback listener unavailable";
    case AccountErrorKind::Busy:
      return "Account operation is already finishing";
    case AccountErrorKind::AlreadySignedIn:
      return "An account is already signed in";
    case AccountErrorKind::WorkerUnavailable:
      return "Account worker unavailable";
  }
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

std::string AccountError::debug_string() const {
  std::string text(debug_name(kind));
  if (kind == AccountErrorKind::RevocationPersistenceFailed) text += "(" + std::to_string(ticket) + ")";
  return text;
}

}  // namespace talvorin::security::account
