// Why the sign-in card cannot sign anyone in. Each member's code and sentence are one row of the
// table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class SignInError {
  NoSignInService,
};

inline constexpr auto kSignInErrors = make_error_table<SignInError>(
    ErrorEntry{SignInError::NoSignInService, WorkspaceErrorCode::Validation,
               "This build of Talvorin has no sign-in service. It must be built with an identity provider "
               "(TALVORIN_OIDC_ISSUER) before anyone can sign in."});
static_assert(kSignInErrors.complete());

constexpr std::string_view message(SignInError error) { return kSignInErrors.sentence(error); }
inline WorkspaceError to_workspace_error(SignInError error) { return kSignInErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
