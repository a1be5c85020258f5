// The account's page input: whether the clinician signs in or creates an account, with its
// strict reader. A value.
#pragma once

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::account {

enum class SignInIntent { SignIn, CreateAccount };

struct StartSignInInput {
  SignInIntent intent = SignInIntent::SignIn;
  static domain::Decoded<StartSignInInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::account
