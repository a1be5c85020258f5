// The identity provider's configuration: the issuer (exact text and its origin), the client
// id, the extra trust anchor of a development issuer and the browser command of test builds,
// and the one rule every identity URL must pass. Immutable values; share freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/account/account_error.hpp"

namespace talvorin::security::account {

// Scheme and host in lower case; the port with the scheme's default filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// None for a URL that does not parse, has no host (an opaque origin) or is not http(s).
std::optional<Origin> origin_of(std::string_view url);

class AccountConfig {
 public:
  // The issuer must be an https URL without path (http only for a loopback host).
  static AccountResult<AccountConfig> parse(std::string_view issuer, std::string client_id);

  const std::string& issuer() const { return issuer_; }
  const Origin& origin() const { return origin_; }
  const std::string& client_id() const { return client_id_; }

  // Same origin as the issuer, no user name or password, no fragment.
  bool allows_url(std::string_view url) const;

 private:
  AccountConfig(std::string issuer, Origin origin, std::string client_id)
      : issuer_(std::move(issuer)), origin_(std::move(origin)), client_id_(std::move(client_id)) {}
  std::string issuer_;
  Origin origin_;
  std::string client_id_;
};

// What the build says about the provider. `from_build` reads the build settings only; in a
// test build configured to allow it, TALVORIN_OIDC_ISSUER, TALVORIN_OIDC_CA_FILE and
// TALVORIN_TEST_BROWSER in the environment replace them.
struct ProviderSettings {
  std::string issuer;
  std::string client_id;
  std::string ca_file;          // empty: the system store only
  std::string browser_command;  // empty: xdg-open

  static ProviderSettings from_build();
};

// The trust anchors of the identity client: empty (the system store) when no CA file is
// set, else the system's bundle followed by the file's certificates; none when the file
// cannot be read.
std::optional<std::string> read_trust_anchor(const std::string& ca_file);

}  // namespace talvorin::security::account
