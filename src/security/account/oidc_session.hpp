// The client side of the identity provider: discovery with its key set, the authorisation
// request with PKCE, the code and refresh exchanges with ID-token checks, user info and
// revocation. Every request goes through one HTTP adapter that refuses URLs outside the
// issuer's origin and never follows redirects. Immutable after construction; each call is
// independent, so one session serves many threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "security/account/account_error.hpp"
#include "security/account/account_types.hpp"
#include "security/account/config.hpp"
#include "security/account/jose.hpp"
#include "core/net/client.hpp"

namespace talvorin::security::account {

inline constexpr std::size_t kMaxIdentityBody = 262'144;
inline constexpr std::string_view kScopes = "openid profile email offline_access talvorin:desktop";

struct ProviderMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::string revocation_endpoint;
  jose::KeySet keys;
};

struct Identity {
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct Profile {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// What the preparation step makes and the exchange consumes; the secrets are wiped when dropped.
struct PreparedSignIn {
  ProviderMetadata metadata;
  std::string redirect_uri;
  core::secret::SecretString authorization_url;
  core::secret::SecretString state;
  core::secret::SecretString nonce;
  core::secret::SecretString verifier;
};

// The provider answered "invalid_grant" to a refresh.
struct RejectedGrant {};
using RefreshExchange = std::variant<AuthenticatedSession, RejectedGrant>;

class OidcSession {
 public:
  // Requests end early, as unreachable, once `cancel` is stopped.
  static AccountResult<OidcSession> create(AccountConfig config, std::string trust_anchors_pem,
                                           std::stop_token cancel = {});

  const AccountConfig& config() const { return config_; }

  AccountResult<core::net::client::HttpResponse> send(const core::net::client::HttpRequest& request) const;
  AccountResult<ProviderMetadata> discover() const;
  // Draws the PKCE verifier, state and nonce and builds the authorisation URL.
  AccountResult<PreparedSignIn> prepare(ProviderMetadata metadata, std::string redirect_uri, SignInIntent intent) const;
  AccountResult<AuthenticatedSession> exchange_code(const PreparedSignIn& prepared, std::string_view code) const;
  AccountResult<RefreshExchange> refresh(const StoredSession& stored) const;
  AccountResult<Profile> profile_from_userinfo(const ProviderMetadata& metadata, std::string_view access_token,
                                               std::string_view expected_subject) const;
  AccountResult<void> revoke(const StoredSession& stored) const;

  AccountResult<Identity> validate_identity(std::string_view id_token, const jose::KeySet& keys,
                                            const std::optional<std::string_view>& expected_nonce) const;

 private:
  OidcSession(AccountConfig config, core::net::client::HttpClient client)
      : config_(std::move(config)), client_(std::make_shared<core::net::client::HttpClient>(std::move(client))) {}

  AccountConfig config_;
  std::shared_ptr<core::net::client::HttpClient> client_;
};

std::string form_encode(std::string_view text);
MemoryTokens token_memory(core::secret::SecretString access_token, std::optional<core::secret::SecretString> id_token,
                          std::optional<std::int64_t> expires_in, Clock::time_point request_start,
                          const GrantFingerprint& grant);

}  // namespace talvorin::security::account
