// Opening one of the product's fixed links in the desktop's default handler. The link must
// equal an allowed text byte for byte; nothing is parsed or normalised. Stateless; `open`
// blocks until the handler command has ended.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "platform/links/link_opener.hpp"

namespace talvorin::app::website {

inline constexpr std::string_view kOnlyFromWorkspace = "Links open only from the workspace window.";
inline constexpr std::string_view kNotAvailable = "This link is not available.";
inline constexpr std::string_view kCouldNotOpen = "The link could not be opened.";

// The allowed links: the product's sites, the identity service's pages, the support and
// contact addresses and the microphone privacy settings.
std::span<const std::string_view> allowed_links();

// The platform seam that opens a link.
using platform::links::CommandLinkOpener;
using platform::links::DesktopLinkOpener;
using platform::links::LinkOpener;

Status open_website(std::string_view window_label, const std::string& url, LinkOpener& opener);

}  // namespace talvorin::app::website
