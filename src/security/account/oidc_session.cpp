/*
 * Carries out the provider side of a sign-in: discovery, the authorisation URL, the code exchange,
 * token refresh and revocation. `discover` yields the endpoints and keys that `prepare` stores in
 * a `PreparedSignIn`; `exchange_code` needs that same object, because its verifier, nonce and
 * redirect URI must match what the authorisation URL carried. `refresh` and `revoke` start from a
 * stored session and run discovery again themselves. Requests go through `send`, which applies the
 * origin rule and the size limit. ID tokens are checked by `validate_identity` and
 * `verify_access_hash` before their claims reach a session.
 */
#include "security/account/oidc_session.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>
#include <limits>

namespace talvorin::security::account {
namespace {

using core::net::client::HttpRequest;
using core::net::client::HttpResponse;
using nlohmann::json;

std::unexpected<AccountError> invalid() { return fail(AccountErrorKind::InvalidSession); }

// OPENSSL_cleanse is used because a plain overwrite of memory about to be released may be
// optimised away. It has to run before `clear`, while `size` still covers the text.
void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Wipes every string in a parsed answer that may have held a token.
void wipe_json(json& value) {
  if (value.is_string()) {
    wipe_text(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Iterating over an object visits its values, so nested objects and arrays are reached while
    // member names stay as they are.
    for (auto& child : value) wipe_json(child);
  }
}

std::optional<json> parse_object(std::string_view body) {
  auto value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing member and one of another type both give nullopt. Callers compare the result directly
// with an expected string, and nullopt equals no string, so absence fails those checks.
std::optional<std::string> string_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Copies the value, so the secret outlives the `wipe_json` call that later clears the parsed body.
std::optional<core::secret::SecretString> secret_field(json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return core::secret::SecretString::copy_of(it->get_ref<const std::string&>());
}

// `bytes` must not exceed the 64-byte buffer. 16 bytes give 22 characters and 32 give 43, the
// shortest verifier PKCE allows. A failed random source gives an empty string, which `prepare`
// turns into an error.
core::secret::SecretString random_text(std::size_t bytes) {
  std::array<std::uint8_t, 64> buffer{};
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) return {};
  core::secret::SecretString out(jose::base64url_encode(std::span(buffer.data(), bytes)));
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return out;
}

// Hashes the verifier's text as sent in the token request, not the random bytes behind it, since
// the provider repeats the calculation on that text.
std::string challenge_of(const core::secret::SecretString& verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return jose::base64url_encode(digest);
}

struct TokenResponse {
  core::secret::SecretString access_token;
  std::optional<core::secret::SecretString> refresh_token;
  std::optional<core::secret::SecretString> id_token;
  std::optional<std::int64_t> expires_in;
};

// `Rejected` means the provider refused the grant itself; `Invalid` covers every other unusable
// answer. `refresh` depends on the difference.
enum class TokenFailure { Rejected, Invalid };

std::expected<TokenResponse, TokenFailure> read_token_response(const HttpResponse& response) {
  auto body = parse_object(response.body);
  if (!body) return std::unexpected(TokenFailure::Invalid);
  // The inner function lets each early return below pass through the single `wipe_json` call after
  // it.
  auto answer = [&]() -> std::expected<TokenResponse, TokenFailure> {
    if (response.status != 200) {
      const auto error = string_field(*body, "error");
      // Status 400 with "invalid_grant" is `Rejected`; status 503 with another JSON error is
      // `Invalid`. A body that is not a JSON object was already `Invalid` above, whatever its
      // status.
      return std::unexpected(error && *error == "invalid_grant" ? TokenFailure::Rejected : TokenFailure::Invalid);
    }
    auto access = secret_field(*body, "access_token");
    const auto type = string_field(*body, "token_type");
    if (!access || access->empty() || !type) return std::unexpected(TokenFailure::Invalid);
    std::string lowered = *type;
    // The token type is case-insensitive, so "Bearer" and "bearer" both pass. The cast to unsigned
    // char is needed because `std::tolower` is undefined for negative values.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "bearer") return std::unexpected(TokenFailure::Invalid);
    TokenResponse out{std::move(*access), secret_field(*body, "refresh_token"), secret_field(*body, "id_token"),
                      std::nullopt};
    // An absent or null lifetime means unknown and is accepted; a string or a fraction refuses the
    // whole answer.
    if (auto it = body->find("expires_in"); it != body->end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::unexpected(TokenFailure::Invalid);
      out.expires_in = it->get<std::int64_t>();
    }
    return out;
  }();
  wipe_json(*body);
  return answer;
}

// Builds name=value pairs joined by '&'. Names and values are both encoded, so a '&' or '=' inside
// a token cannot split a field.
HttpRequest form_post(const std::string& url,
                      const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  HttpRequest request("POST", url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  for (const auto& [name, value] : fields) {
    if (!request.body.empty()) request.body.push_back('&');
    request.body += form_encode(name);
    request.body.push_back('=');
    std::string encoded = form_encode(value);
    request.body += encoded;
    // The encoded value may be a code, a verifier or a refresh token, so this temporary copy is
    // wiped once it is in the body.
    wipe_text(encoded);
  }
  return request;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// Percent-encodes everything but unreserved characters: "a b&c" becomes "a%20b%26c". A space
// becomes %20 instead of '+', which suits both the form body and the query string built in
// `prepare`.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the string never reallocates and leaves no
  // earlier copy of a secret behind.
  out.reserve(text.size() * 3);
  // Unsigned bytes keep the table index in range: 0xE9 gives digits 14 and 9, written "%E9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Counts the lifetime from the start of the request, so time spent on the network is taken off it:
// 3600 means an hour after sending, not after the answer. A negative or unrepresentable lifetime
// leaves `expires_at` unset.
MemoryTokens token_memory(core::secret::SecretString access_token, std::optional<core::secret::SecretString> id_token,
                          std::optional<std::int64_t> expires_in, Clock::time_point request_start,
                          const GrantFingerprint& grant) {
  MemoryTokens tokens{std::move(access_token), std::move(id_token), std::nullopt, grant};
  if (expires_in && *expires_in >= 0) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - request_start);
    // Compared in whole seconds before adding, because the addition itself could overflow the
    // clock's range.
    if (*expires_in <= limit.count()) tokens.expires_at = request_start + std::chrono::seconds(*expires_in);
  }
  return tokens;
}

AccountResult<OidcSession> OidcSession::create(AccountConfig config, std::string trust_anchors_pem,
                                               std::stop_token cancel) {
  core::net::client::HttpClientOptions options;
  options.cancel = std::move(cancel);
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  options.trust_anchors_pem = std::move(trust_anchors_pem);
  auto client = core::net::client::build_http_client(std::move(options));
  if (!client) return fail(AccountErrorKind::InvalidConfiguration);
  return OidcSession(std::move(config), std::move(*client));
}

// Every request made by this class comes through here, so an endpoint outside the issuer's origin
// is refused before anything is sent, including tokens in the body or header.
AccountResult<HttpResponse> OidcSession::send(const HttpRequest& request) const {
  if (!config_.allows_url(request.url)) return invalid();
  std::size_t received = 0;
  bool too_large = false;
  std::string body;
  auto sink = [&](std::span<const std::uint8_t> chunk) {
    received += chunk.size();
    // Tested before the chunk is appended, so `body` never grows past the limit.
    if (received > kMaxIdentityBody) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto response = client_->send(request, sink);
  // Has to come before the `response` check: an oversized answer is an invalid session whatever
  // the client returned, not an unreachable provider.
  if (too_large) {
    wipe_text(body);
    return invalid();
  }
  if (!response) {
    // A partial body can already hold tokens, so it is wiped on this path as well.
    wipe_text(body);
    return fail(AccountErrorKind::Unreachable);
  }
  response->body = std::move(body);
  return std::move(*response);
}

// Makes two requests, first the provider's document and then its key set, and returns metadata
// only if both pass. Nothing is cached here, so each call sees the provider's current endpoints
// and keys.
AccountResult<ProviderMetadata> OidcSession::discover() const {
  std::string url = config_.issuer();
  // The issuer may be configured with or without a final slash; either way exactly one separates
  // it from the path.
  if (url.empty() || url.back() != '/') url.push_back('/');
  url += ".well-known/openid-configuration";
  HttpRequest request("GET", url);
  request.headers.emplace_back("Accept", "application/json");
  auto response = TRY(send(request));
  if (response.status != 200) return invalid();
  auto document = parse_object(response.body);
  if (!document) return invalid();
  // The document must name the configured issuer exactly. A final slash on one side only is a
  // mismatch, although both texts have the same origin.
  if (string_field(*document, "issuer") != config_.issuer()) return invalid();
  ProviderMetadata metadata;
  const auto authorization = string_field(*document, "authorization_endpoint");
  const auto token = string_field(*document, "token_endpoint");
  const auto jwks = string_field(*document, "jwks_uri");
  const auto revocation = string_field(*document, "revocation_endpoint");
  if (!authorization || !token || !jwks || !revocation) return invalid();
  // This endpoint is optional, but if it is named it must be a string on the issuer's origin; a
  // bad value fails discovery instead of counting as absent.
  if (document->contains("userinfo_endpoint")) {
    const auto userinfo = string_field(*document, "userinfo_endpoint");
    if (!userinfo || !config_.allows_url(*userinfo)) return invalid();
    metadata.userinfo_endpoint = *userinfo;
  }
  for (const auto* endpoint : {&*authorization, &*token, &*jwks, &*revocation}) {
    if (!config_.allows_url(*endpoint)) return invalid();
  }
  const auto algs = document->find("id_token_signing_alg_values_supported");
  // `verify_eddsa` accepts no other algorithm, so a provider that does not offer EdDSA is refused
  // before the user is sent to the browser.
  bool eddsa = false;
  if (algs != document->end() && algs->is_array()) {
    for (const auto& alg : *algs) eddsa = eddsa || (alg.is_string() && alg == "EdDSA");
  }
  if (!eddsa) return invalid();
  metadata.authorization_endpoint = *authorization;
  metadata.token_endpoint = *token;
  metadata.revocation_endpoint = *revocation;

  HttpRequest key_request("GET", *jwks);
  key_request.headers.emplace_back("Accept", "application/json");
  auto keys_response = TRY(send(key_request));
  if (keys_response.status != 200) return invalid();
  auto key_document = parse_object(keys_response.body);
  if (!key_document) return invalid();
  auto keys = jose::KeySet::parse(*key_document);
  // `KeySet::parse` skips unsuitable keys without failing, so an empty set has to be caught here.
  if (!keys || keys->empty()) return invalid();
  metadata.keys = std::move(*keys);
  return metadata;
}

// Expects metadata from `discover`, whose origin rule refuses a '#': parameters appended to the
// endpoint therefore land in the query and not in a fragment. Each call draws a fresh state, nonce
// and verifier.
AccountResult<PreparedSignIn> OidcSession::prepare(ProviderMetadata metadata, std::string redirect_uri,
                                                   SignInIntent intent) const {
  PreparedSignIn prepared{std::move(metadata), std::move(redirect_uri), {},
                          random_text(16),     random_text(16),         random_text(32)};
  if (prepared.state.empty() || prepared.nonce.empty() || prepared.verifier.empty()) {
    return fail(AccountErrorKind::InvalidConfiguration);
  }
  const std::string& endpoint = prepared.metadata.authorization_endpoint;
  core::secret::SecretString url = core::secret::SecretString::with_capacity(endpoint.size() + 512);
  url.append(endpoint);
  // An endpoint may already have a query: one ending in "?a=b" continues with
  // "&response_type=code".
  url.append(endpoint.find('?') == std::string::npos ? "?" : "&");
  const auto add = [&](std::string_view name, std::string_view value, bool first = false) {
    if (!first) url.append("&");
    url.append(name);
    url.append("=");
    url.append(form_encode(value));
  };
  add("response_type", "code", true);
  add("client_id", config_.client_id());
  add("state", prepared.state.view());
  // Only the hash of the verifier goes through the browser; the verifier itself follows in
  // `exchange_code`, which ties the code to this sign-in.
  add("code_challenge", challenge_of(prepared.verifier));
  add("code_challenge_method", "S256");
  add("redirect_uri", prepared.redirect_uri);
  add("scope", kScopes);
  add("nonce", prepared.nonce.view());
  if (intent == SignInIntent::CreateAccount) add("prompt", "create");
  prepared.authorization_url = std::move(url);
  return prepared;
}

// Checks signature, issuer, audience, expiry, nonce and subject, in that order. Pass a nonce for a
// fresh sign-in and nullopt on refresh, where no nonce was sent.
AccountResult<Identity> OidcSession::validate_identity(std::string_view id_token, const jose::KeySet& keys,
                                                       const std::optional<std::string_view>& expected_nonce) const {
  auto verified = jose::verify_eddsa(id_token, keys);
  if (!verified) return invalid();
  const json& claims = verified->claims;
  if (string_field(claims, "iss") != config_.issuer()) return invalid();
  const auto aud = claims.find("aud");
  bool audience = false;
  std::size_t audiences = 0;
  if (aud != claims.end() && aud->is_string()) {
    audience = *aud == config_.client_id();
    audiences = 1;
  } else if (aud != claims.end() && aud->is_array()) {
    // Looks for the client id anywhere in the list and counts all entries, including those that
    // are not strings.
    for (const auto& entry : *aud) audience = audience || (entry.is_string() && entry == config_.client_id());
    audiences = aud->size();
  }
  if (!audience) return invalid();
  // With several audiences `azp` must name this client. For client "app", `aud` ["app", "api"]
  // fails without `azp` and passes with `azp` "app". An `azp` that is present must match even for
  // a single audience.
  if (audiences > 1 || claims.contains("azp")) {
    if (string_field(claims, "azp") != config_.client_id()) return invalid();
  }
  const auto exp = claims.find("exp");
  // Read as a double because the claim may carry fractional seconds. There is no allowance for
  // clock differences: a token expiring in the current second is already refused.
  if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(unix_now())) {
    return invalid();
  }
  if (expected_nonce && string_field(claims, "nonce") != std::string(*expected_nonce)) return invalid();
  const auto subject = string_field(claims, "sub");
  if (!subject || subject->empty()) return invalid();
  return Identity{*subject, string_field(claims, "email"), string_field(claims, "name")};
}

namespace {

// The access-token hash of a verified ID token, when it carries one.
AccountResult<void> verify_access_hash(std::string_view id_token, const jose::KeySet& keys,
                                       std::string_view access_token) {
  // Verifies the token again because `Identity` does not carry the claims. A token without
  // `at_hash` passes, as the claim is optional in the code flow; one that has it must match the
  // access token delivered with it.
  auto verified = jose::verify_eddsa(id_token, keys);
  if (!verified) return invalid();
  const auto at_hash = verified->claims.find("at_hash");
  if (at_hash == verified->claims.end()) return {};
  if (!at_hash->is_string() || *at_hash != jose::ed25519_access_token_hash(access_token)) return invalid();
  return {};
}

}  // namespace

AccountResult<Profile> OidcSession::profile_from_userinfo(const ProviderMetadata& metadata,
                                                          std::string_view access_token,
                                                          std::string_view expected_subject) const {
  if (!metadata.userinfo_endpoint) return invalid();
  HttpRequest request("GET", *metadata.userinfo_endpoint);
  std::string bearer = "Bearer ";
  bearer.append(access_token);
  request.headers.emplace_back("Authorization", std::move(bearer));
  request.headers.emplace_back("Accept", "application/json");
  auto response = TRY(send(request));
  if (response.status != 200) return invalid();
  auto claims = parse_object(response.body);
  // The answer must describe the subject already established, otherwise another account's email
  // and name could enter the session. Email and name may both be absent; the callers decide
  // whether that matters.
  if (!claims || string_field(*claims, "sub") != std::string(expected_subject)) return invalid();
  return Profile{string_field(*claims, "email"), string_field(*claims, "name")};
}

// Turns the authorisation code into a complete session, or fails without a partial result. The
// caller must already have matched the returned state, which is not examined here.
AccountResult<AuthenticatedSession> OidcSession::exchange_code(const PreparedSignIn& prepared,
                                                               std::string_view code) const {
  // Taken before the request goes out, because `token_memory` measures the token's lifetime from
  // it.
  const auto start = Clock::now();
  auto request = form_post(prepared.metadata.token_endpoint, {{"grant_type", "authorization_code"},
                                                              {"code", code},
                                                              {"redirect_uri", prepared.redirect_uri},
                                                              {"client_id", config_.client_id()},
                                                              {"code_verifier", prepared.verifier.view()}});
  auto response = TRY(send(request));
  auto tokens = read_token_response(response);
  if (!tokens || !tokens->id_token) return invalid();
  const Identity identity =
      TRY(validate_identity(tokens->id_token->view(), prepared.metadata.keys, prepared.nonce.view()));
  // Comes before any use of the access token, so a token that contradicts the ID token's hash is
  // not sent to the userinfo endpoint.
  TRY(verify_access_hash(tokens->id_token->view(), prepared.metadata.keys, tokens->access_token.view()));
  Profile profile{identity.email, identity.name};
  // An email is required, so without one in the ID token a failed userinfo request ends the
  // sign-in. A missing name alone is tolerated: the second branch ignores the error and the
  // session gets an empty name.
  if (!identity.email) {
    auto info = TRY(profile_from_userinfo(prepared.metadata, tokens->access_token.view(), identity.subject));
    profile.email = info.email;
    if (info.name) profile.name = info.name;
  } else if (!identity.name) {
    if (auto info = profile_from_userinfo(prepared.metadata, tokens->access_token.view(), identity.subject)) {
      if (info->name) profile.name = info->name;
    }
  }
  // The stored session is built around the refresh token, so an answer without one cannot be used
  // even if the identity is valid.
  if (!tokens->refresh_token || !profile.email) return invalid();
  auto session = StoredSession::create(config_.issuer(), identity.subject, *profile.email,
                                       profile.name.value_or(std::string()), std::move(*tokens->refresh_token));
  if (!session) return invalid();
  // Read here because the session is moved from in the return statement; the fingerprint ties the
  // tokens in memory to this stored grant.
  const GrantFingerprint grant = session->grant_fingerprint();
  return AuthenticatedSession{
      std::move(*session),
      token_memory(std::move(tokens->access_token), std::move(tokens->id_token), tokens->expires_in, start, grant)};
}

// A refused grant comes back as a successful result holding `RejectedGrant`, so the caller can
// tell it from a network or validation error. `stored` is left unchanged; the caller receives a
// new session to put in its place.
AccountResult<RefreshExchange> OidcSession::refresh(const StoredSession& stored) const {
  const ProviderMetadata metadata = TRY(discover());
  // Taken after discovery, so those two requests do not shorten the calculated lifetime.
  const auto start = Clock::now();
  auto request = form_post(metadata.token_endpoint, {{"grant_type", "refresh_token"},
                                                     {"refresh_token", stored.refresh_token.view()},
                                                     {"client_id", config_.client_id()}});
  auto response = TRY(send(request));
  auto tokens = read_token_response(response);
  if (!tokens) {
    if (tokens.error() == TokenFailure::Rejected) return RefreshExchange(RejectedGrant{});
    return invalid();
  }
  Profile profile{stored.email, std::nullopt};
  // A refresh answer may omit the ID token. If one is present it gets the checks of a sign-in
  // except the nonce, and it must name the same subject as the stored session.
  if (tokens->id_token) {
    const Identity identity = TRY(validate_identity(tokens->id_token->view(), metadata.keys, std::nullopt));
    if (identity.subject != stored.sub) return invalid();
    TRY(verify_access_hash(tokens->id_token->view(), metadata.keys, tokens->access_token.view()));
    if (identity.email) profile.email = identity.email;
    profile.name = identity.name;
  }
  // Userinfo is asked only when no name is known yet, and its failure is ignored because stored
  // values can fill in. Email falls back from userinfo to the ID token to the stored one, and the
  // name likewise.
  if (!profile.name) {
    if (auto info = profile_from_userinfo(metadata, tokens->access_token.view(), stored.sub)) {
      if (info->email) profile.email = info->email;
      if (info->name) profile.name = info->name;
    }
  }
  // A provider that rotates refresh tokens sends a new one, which must replace the old. Otherwise
  // the old one stays in use and is cloned, since `stored` is const.
  core::secret::SecretString refresh_token =
      tokens->refresh_token ? std::move(*tokens->refresh_token) : stored.refresh_token.clone();
  auto session = StoredSession::create(config_.issuer(), stored.sub, profile.email.value_or(std::string()),
                                       profile.name.value_or(stored.name), std::move(refresh_token));
  if (!session) return invalid();
  const GrantFingerprint grant = session->grant_fingerprint();
  return RefreshExchange(AuthenticatedSession{
      std::move(*session),
      token_memory(std::move(tokens->access_token), std::move(tokens->id_token), tokens->expires_in, start, grant)});
}

// A discovery error is passed on as it is, while any failure of the revocation request itself
// becomes `Unreachable`.
AccountResult<void> OidcSession::revoke(const StoredSession& stored) const {
  // The refresh token belongs to the issuer that granted it, so a session from another issuer is
  // refused before any request is made.
  if (stored.issuer != config_.issuer()) return invalid();
  const ProviderMetadata metadata = TRY(discover());
  auto request = form_post(metadata.revocation_endpoint, {{"token", stored.refresh_token.view()},
                                                          {"token_type_hint", "refresh_token"},
                                                          {"client_id", config_.client_id()}});
  auto response = send(request);
  if (!response || response->status != 200) return fail(AccountErrorKind::Unreachable);
  return {};
}

}  // namespace talvorin::security::account
