/*
 * Turns the sign-in phase and the account status into JSON, and decides whether the in-memory
 * access token can still be used. as_str supplies the phase text to both the event and the status,
 * so the two agree. The functions only read their inputs, and the current time is passed in by the
 * caller.
 */
#include "security/account/account_types.hpp"

#include <openssl/crypto.h>

#include "domain/errors/sign_in_error.hpp"

namespace talvorin::security::account {

std::string_view as_str(SignInPhase phase) {
  switch (phase) {
    case SignInPhase::Idle:
      return "idle";
    case SignInPhase::Waiting:
      return "waiting";
    case SignInPhase::Finishing:
      return "finishing";
  }
  return "idle";
}

nlohmann::ordered_json sign_in_event(SignInPhase phase) {
  nlohmann::ordered_json out;
  out["phase"] = as_str(phase);
  return out;
}

nlohmann::ordered_json AccountStatus::to_json() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::SignedOut:
      out["status"] = "signedOut";
      break;
    case Kind::SigningIn:
      out["status"] = "signingIn";
      out["phase"] = as_str(phase);
      // Without an address the key is left out, not written as null.
      if (address) out["address"] = *address;
      break;
    case Kind::SignedIn:
      out["status"] = "signedIn";
      out["email"] = email;
      out["name"] = name;
      break;
    case Kind::Unavailable:
      out["status"] = "unavailable";
      out["message"] = domain::message(domain::SignInError::NoSignInService);
      break;
  }
  return out;
}

std::optional<FreshAccessToken> MemoryTokens::fresh_for(const GrantFingerprint& for_grant,
                                                        Clock::time_point now) const {
  // A token with no known expiry counts as not fresh. CRYPTO_memcmp takes the same time wherever
  // the fingerprints differ.
  if (CRYPTO_memcmp(for_grant.data(), grant.data(), grant.size()) != 0 || !expires_at || *expires_at < now) {
    return std::nullopt;
  }
  // The cast drops fractions: 59.9 s left counts as 59 and is refused, 60.0 s passes.
  if (std::chrono::duration_cast<std::chrono::seconds>(*expires_at - now).count() < 60) return std::nullopt;
  return access_token.clone();
}

}  // namespace talvorin::security::account
