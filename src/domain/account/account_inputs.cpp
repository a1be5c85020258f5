#include "domain/account/account_inputs.hpp"

#include <string>

#include "core/base/try.hpp"

namespace talvorin::domain::account {

domain::Decoded<StartSignInInput> StartSignInInput::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct StartSignInInput"));
  const auto reader = TRY(domain::FieldReader::open(value, {{"intent"}}));
  const std::string intent = TRY(reader.string("intent"));
  if (intent == "signIn") return StartSignInInput{SignInIntent::SignIn};
  if (intent == "createAccount") return StartSignInInput{SignInIntent::CreateAccount};
  return std::unexpected(domain::unknown_variant(intent));
}

}  // namespace talvorin::domain::account
