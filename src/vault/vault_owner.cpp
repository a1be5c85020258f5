/*
 * Decides which issuer and subject may name a workspace's owner. VaultOwner::create checks lengths
 * and subject characters, then has is_serialised_origin split the issuer into scheme, host and
 * port for canonical_port and canonical_host. Text is refused or kept as given, never rewritten,
 * so owners can be compared byte for byte. A refusal in create gives the same AccountUnconfirmed
 * error whatever its cause.
 */
#include "vault/vault_owner.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "domain/errors/workspace_storage_error.hpp"

namespace talvorin::vault {
namespace {

bool is_lower_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A dotted-quad host must already be in its canonical form; other forms (1.2.3, 0x7f.1) would
// be rewritten by a URL parser and so never equal their serialisation.
bool canonical_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    // A dotted tail is refused because URL serialisation writes IPv6 hosts in hexadecimal groups
    // alone.
    if (inner.find('.') != std::string::npos) return false;
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
    char canonical[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &addr, canonical, sizeof canonical) == nullptr) return false;
    // Printing the parsed address back exposes longer spellings: 0:0:0:0:0:0:0:1 comes back as ::1
    // and is refused.
    return inner == canonical;
  }
  if (!std::all_of(host.begin(), host.end(), is_lower_host_char)) return false;
  if (host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  const auto last_dot = host.rfind('.');
  // A URL parser reads a host whose last label is numeric as IPv4, so a name such as a.b.42 is
  // held to the full dotted-quad form and fails.
  const std::string_view last_label = host.substr(last_dot == std::string_view::npos ? 0 : last_dot + 1);
  const bool numeric_tail = !last_label.empty() && std::all_of(last_label.begin(), last_label.end(),
                                                               [](char c) { return c >= '0' && c <= '9'; });
  if (numeric_tail) {
    const std::string text(host);
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    char canonical[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &addr, canonical, sizeof canonical) == nullptr) return false;
    return text == canonical;
  }
  return true;
}

// A serialised origin omits its scheme's default port, so 443 is refused for https but accepted
// for http; 0443 is refused for its leading zero.
bool canonical_port(std::string_view port, std::string_view scheme) {
  if (port.empty() || port.size() > 5) return false;
  if (port.size() > 1 && port.front() == '0') return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
  const unsigned default_port = scheme == "https" ? 443 : 80;
  return value != default_port;
}

}  // namespace

bool is_serialised_origin(std::string_view issuer) {
  std::string_view scheme;
  if (issuer.starts_with("https://")) {
    scheme = "https";
  } else if (issuer.starts_with("http://")) {
    scheme = "http";
  } else {
    return false;
  }
  std::string_view rest = issuer.substr(scheme.size() + 3);
  std::string_view host = rest;
  std::string_view port;
  const auto bracket = rest.find(']');
  // Searching from the closing bracket skips the colons of an IPv6 host: in [::1]:8443 the bracket
  // is at 4 and the colon found is at 5.
  const auto colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!canonical_port(port, scheme)) return false;
  }
  return canonical_host(host);
}

Result<VaultOwner> VaultOwner::create(std::string_view issuer, std::string_view subject) {
  const auto refuse = [] { return domain::fail(domain::WorkspaceStorageError::AccountUnconfirmed); };
  if (issuer.size() > 2048 || subject.size() >= 256) return refuse();
  // True for an empty subject too, since all_of holds on an empty range.
  const bool blank = std::all_of(subject.begin(), subject.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  if (blank) return refuse();
  for (unsigned char c : subject) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) return refuse();
  }
  if (!is_serialised_origin(issuer)) return refuse();
  return VaultOwner(std::string(issuer), std::string(subject));
}

WorkspaceError account_mismatch() {
  return WorkspaceError(WorkspaceErrorCode::AccountMismatch,
                        "This computer's workspace belongs to a different Talvorin account. Sign in with that "
                        "account to open it.");
}

}  // namespace talvorin::vault
