// The account's small records: the sign-in phase, the page's account status, the
// in-memory tokens of the current grant and an authenticated session. Values; the token
// texts are wiped when dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/secret/secret_bytes.hpp"
#include "domain/account/account_inputs.hpp"
#include "security/account/stored_session.hpp"

namespace talvorin::security::account {

using Clock = std::chrono::steady_clock;

enum class SignInPhase { Idle, Waiting, Finishing };
std::string_view as_str(SignInPhase phase);
// The payload of the "account-sign-in" event: {"phase": ...}.
nlohmann::ordered_json sign_in_event(SignInPhase phase);

using domain::account::SignInIntent;
using domain::account::StartSignInInput;

struct AccountStatus {
  // Unavailable: the build has no identity provider, so nobody can sign in.
  enum class Kind { SignedOut, SigningIn, SignedIn, Unavailable };
  Kind kind = Kind::SignedOut;
  SignInPhase phase = SignInPhase::Idle;  // SigningIn
  std::string email;                      // SignedIn
  std::string name;                       // SignedIn
  // SigningIn, when no browser could be opened: the sign-in page's address, to open in any browser.
  std::optional<std::string> address;

  static AccountStatus signed_out() { return {}; }
  static AccountStatus signing_in(SignInPhase p, std::optional<std::string> address = std::nullopt) {
    return {Kind::SigningIn, p, {}, {}, std::move(address)};
  }
  static AccountStatus signed_in(std::string e, std::string n) {
    return {Kind::SignedIn, SignInPhase::Idle, std::move(e), std::move(n), std::nullopt};
  }
  static AccountStatus unavailable() { return {Kind::Unavailable, SignInPhase::Idle, {}, {}, std::nullopt}; }
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

using FreshAccessToken = core::secret::SecretString;

struct MemoryTokens {
  core::secret::SecretString access_token;
  std::optional<core::secret::SecretString> id_token;
  std::optional<Clock::time_point> expires_at;
  GrantFingerprint grant{};

  // A copy of the access token when it belongs to `grant` and has at least 60 s left.
  std::optional<FreshAccessToken> fresh_for(const GrantFingerprint& for_grant, Clock::time_point now) const;
};

struct AuthenticatedSession {
  StoredSession session;
  MemoryTokens tokens;
};

}  // namespace talvorin::security::account
