// Where the maker's feedback and partner services are, which extra CA a development server
// needs, and the release channel: settings of the build. Test builds also read them from the
// environment (TALVORIN_FEEDBACK_ORIGIN, TALVORIN_PARTNER_ORIGIN, TALVORIN_SERVICES_CA_FILE,
// falling back to the identity provider's TALVORIN_OIDC_ISSUER and TALVORIN_OIDC_CA_FILE, since
// the development server serves all three). Values only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::services::feedback {

inline constexpr std::string_view kDevelopmentChannel = "development";

struct OnlineSettings {
  std::string feedback_origin;
  std::string partner_origin;
  // The PEM anchors the clients trust instead of the system store; empty: the system store.
  std::string trust_anchors_pem;
  std::string channel;

  static OnlineSettings from_build();
};

// True for an https origin on 127.0.0.1, [::1] or localhost: a development server, which a
// development build may talk to.
bool is_loopback_origin(std::string_view origin);

// The operating-system text of this installation ("Debian GNU/Linux 12"), from os-release.
std::optional<std::string> os_text_from(std::string_view os_release);
std::optional<std::string> os_text();

}  // namespace talvorin::services::feedback
