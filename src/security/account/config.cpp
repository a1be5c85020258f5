/*
 * Turns provider settings into an issuer origin and holds identity URLs against it.
 * `AccountConfig::parse` puts the issuer through `origin_of` and keeps both its exact text and its
 * normalised origin; `allows_url` later sends a candidate through the same `origin_of`, so both
 * sides of the comparison are normalised alike. Parsing rests on libcurl's URL API behind
 * `parse_url` and `part`. The rest gathers the build settings, with environment overrides where
 * the build allows them, and assembles the PEM text for a development issuer.
 */
#include "security/account/config.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "security/account/build_settings.hpp"

namespace talvorin::security::account {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// ASCII only, so the result does not depend on the process locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// libcurl reports an absent component as an error code, which becomes nullopt here. A present one
// is copied so that libcurl's buffer can be freed before returning.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

UrlHandle parse_url(std::string_view text) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return url;
  const std::string owned(text);
  // `c_str()` would end at an embedded NUL, and libcurl would judge a shorter text than the caller
  // holds. CURLU_NON_SUPPORT_SCHEME lets unfamiliar schemes parse; `origin_of` then narrows them
  // to http and https.
  if (owned.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    url.reset();
  }
  return url;
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Expects the lower-case host from `origin_of`; libcurl keeps the brackets around an IPv6 address.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

}  // namespace

std::optional<Origin> origin_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  // With the default filled in, an https URL without a port and one with :443 give equal origins.
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  const std::string s = lower(*scheme);
  if (s != "https" && s != "http") return std::nullopt;
  char* end = nullptr;
  const unsigned long number = std::strtoul(port->c_str(), &end, 10);
  if (end == port->c_str() || *end != '\0' || number == 0 || number > 65535) return std::nullopt;
  return Origin{s, lower(*host), static_cast<std::uint32_t>(number)};
}

AccountResult<AccountConfig> AccountConfig::parse(std::string_view issuer, std::string client_id) {
  if (issuer.empty() || client_id.empty()) return fail(AccountErrorKind::InvalidConfiguration);
  auto origin = origin_of(issuer);
  if (!origin) return fail(AccountErrorKind::InvalidConfiguration);
  if (origin->scheme != "https" && !is_loopback_host(origin->host)) return fail(AccountErrorKind::InvalidConfiguration);
  auto url = parse_url(issuer);
  const auto path = part(url.get(), CURLUPART_PATH);
  // libcurl reports "/" for a URL without a path, so an issuer passes with or without a final
  // slash.
  if (path && !path->empty() && *path != "/") return fail(AccountErrorKind::InvalidConfiguration);
  // Searches the raw text, so even a bare trailing '?' is refused.
  if (issuer.find_first_of("?#@") != std::string_view::npos) return fail(AccountErrorKind::InvalidConfiguration);
  // The exact text is kept because the discovery document and the `iss` claim are compared with it
  // character for character.
  return AccountConfig(std::string(issuer), std::move(*origin), std::move(client_id));
}

bool AccountConfig::allows_url(std::string_view text) const {
  // A '#' cannot stand unencoded anywhere else, so any one means a fragment, even an empty one.
  if (text.find('#') != std::string_view::npos) return false;
  auto url = parse_url(text);
  if (!url) return false;
  const auto user = part(url.get(), CURLUPART_USER);
  if (user && !user->empty()) return false;
  if (part(url.get(), CURLUPART_PASSWORD)) return false;
  const auto origin = origin_of(text);
  return origin && *origin == origin_;
}

ProviderSettings ProviderSettings::from_build() {
  ProviderSettings settings{
      std::string(build::kIssuer), std::string(build::kClientId), std::string(build::kCaFile), {}};
  if constexpr (build::kEnvironmentOverrides) {
    // Set but empty, it stands for a build configured without a provider.
    if (const char* issuer = std::getenv("TALVORIN_OIDC_ISSUER"); issuer != nullptr) settings.issuer = issuer;
    // Unlike the issuer above, an empty value leaves the build's setting in place.
    if (const char* ca = std::getenv("TALVORIN_OIDC_CA_FILE"); ca != nullptr && *ca != '\0') settings.ca_file = ca;
    if (const char* browser = std::getenv("TALVORIN_TEST_BROWSER"); browser != nullptr && *browser != '\0') {
      settings.browser_command = browser;
    }
  }
  return settings;
}

std::optional<std::string> read_trust_anchor(const std::string& ca_file) {
  if (ca_file.empty()) return std::string();
  const auto read = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  auto extra = read(ca_file.c_str());
  if (!extra) return std::nullopt;
  // The client's anchors replace the system store, so the extra one joins the system's own.
  std::string anchors = read(kSystemBundle).value_or(std::string());
  // Keeps the bundle's last END line and the file's first BEGIN line apart, as PEM needs. An
  // unreadable bundle counts as empty, leaving the file's certificates alone.
  if (!anchors.empty() && anchors.back() != '\n') anchors.push_back('\n');
  anchors += *extra;
  return anchors;
}

}  // namespace talvorin::security::account
