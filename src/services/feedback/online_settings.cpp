/*
 * Assembles the addresses, channel and extra trust anchors of the online services, and derives the
 * system name from os-release text. `from_build` starts from build constants, lets environment
 * variables replace them where the build allows it, and only then reads the CA file that resulted.
 * `os_text` does the file reading and leaves the parsing to `os_text_from`, which like
 * `is_loopback_origin` works on its argument alone.
 */
#include "services/feedback/online_settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "domain/feedback/feedback.hpp"
#include "services/feedback/online_build_settings.hpp"

namespace talvorin::services::feedback {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// An os-release value: unquoted, or in double quotes without escapes.
std::string os_release_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The key must open the line and be followed directly by "=", so "NAME" matches neither
    // "PRETTY_NAME=x" nor "NAMES=x". The length test also keeps the index `key.size()` inside the
    // line.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // A pair of equal quotes is removed, single or double; the size test keeps a lone quote from
    // counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

OnlineSettings OnlineSettings::from_build() {
  OnlineSettings settings{
      std::string(build::kFeedbackOrigin), std::string(build::kPartnerOrigin), {}, std::string(build::kChannel)};
  std::string ca_file(build::kCaFile);
  if constexpr (build::kEnvironmentOverrides) {
    const std::string issuer = environment("TALVORIN_OIDC_ISSUER");
    const std::string feedback = environment("TALVORIN_FEEDBACK_ORIGIN");
    const std::string partner = environment("TALVORIN_PARTNER_ORIGIN");
    // The service's own variable wins, then the issuer, then the build's value; a variable set to
    // nothing counts as unset.
    if (!feedback.empty() || !issuer.empty()) settings.feedback_origin = !feedback.empty() ? feedback : issuer;
    if (!partner.empty() || !issuer.empty()) settings.partner_origin = !partner.empty() ? partner : issuer;
    const std::string ca = environment("TALVORIN_SERVICES_CA_FILE");
    const std::string oidc_ca = environment("TALVORIN_OIDC_CA_FILE");
    if (!ca.empty() || !oidc_ca.empty()) ca_file = !ca.empty() ? ca : oidc_ca;
  }
  if (!ca_file.empty()) {
    // The clients' anchors replace the system store, so the extra one joins the system's own;
    // an unreadable file leaves the system store alone.
    if (auto extra = read_text(ca_file)) {
      std::string anchors = read_text(kSystemBundle).value_or(std::string());
      // Without the newline the first PEM header of the extra file would join the last line of the
      // bundle.
      if (!anchors.empty() && anchors.back() != '\n') anchors.push_back('\n');
      settings.trust_anchors_pem = anchors + *extra;
    }
  }
  return settings;
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view host : {"https://127.0.0.1", "https://[::1]", "https://localhost"}) {
    if (!origin.starts_with(host)) continue;
    // The host itself, or it followed by a port and nothing else.
    const std::string_view rest = origin.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

std::optional<std::string> os_text_from(std::string_view os_release) {
  std::string name = os_release_value(os_release, "NAME");
  if (name.empty()) name = "Linux";
  auto label = domain::feedback::os_label(name, os_release_value(os_release, "VERSION_ID"));
  // A longer label is dropped whole, never cut.
  if (!label || label->size() > 32) return std::nullopt;
  return label;
}

std::optional<std::string> os_text() {
  auto text = read_text("/etc/os-release");
  if (!text) text = read_text("/usr/lib/os-release");
  if (!text) return std::nullopt;
  return os_text_from(*text);
}

}  // namespace talvorin::services::feedback
