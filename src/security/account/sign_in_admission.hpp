// How the sign-in asks the workspace to accept an account before anything is saved: a
// reservation of the account's activity record whose receipt travels with the saved
// session until `commit` has written it. Implemented by the account workspace.
#pragma once

#include <memory>
#include <string_view>

#include "domain/audit/audit.hpp"
#include "security/account/account_error.hpp"

namespace talvorin::security::account {

class SignInReservation {
 public:
  virtual ~SignInReservation() = default;  // dropping an uncommitted reservation gives it up
  virtual domain::audit::PendingSignInReceipt receipt() const = 0;
  virtual AccountResult<void> commit() = 0;  // at most once
};

class SignInAdmission {
 public:
  virtual ~SignInAdmission() = default;
  virtual AccountResult<std::unique_ptr<SignInReservation>> reserve(std::string_view issuer,
                                                                    std::string_view subject) = 0;
};

}  // namespace talvorin::security::account
