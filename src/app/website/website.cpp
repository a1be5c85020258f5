/*
 * Opens a link for the page after two checks in order: the calling window must be main, then the
 * text must match an entry of the fixed list. The opener runs last, so a refused request never
 * reaches it, and its failure comes back as an internal error.
 */
#include "app/website/website.hpp"

#include <algorithm>
#include <array>

namespace talvorin::app::website {
namespace {

constexpr std::array<std::string_view, 11> kAllowedLinks{
    "https://www.talvorin-health.com/",
    "https://talvorin.app/",
    "https://talvorin.app/partners",
    "https://talvorin.app/download",
    "https://partners.talvorin.app/",
    "https://id.talvorin.app/terms",
    "https://id.talvorin.app/privacy",
    "https://id.talvorin.app/account",
    "mailto:support@talvorin.app",
    "mailto:hello@talvorin.app",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
};

}  // namespace

std::span<const std::string_view> allowed_links() { return kAllowedLinks; }

Status open_website(std::string_view window_label, const std::string& url, LinkOpener& opener) {
  if (window_label != "main") {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kOnlyFromWorkspace)));
  }
  const auto links = allowed_links();
  // The comparison is exact, so a listed address written without its final slash or in other
  // letter case is refused.
  if (std::find(links.begin(), links.end(), url) == links.end()) {
    return std::unexpected(WorkspaceError::validation(std::string(kNotAvailable)));
  }
  if (!opener.open(url)) return std::unexpected(WorkspaceError::internal(std::string(kCouldNotOpen)));
  return {};
}

}  // namespace talvorin::app::website
