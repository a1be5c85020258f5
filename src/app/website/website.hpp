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

namespace talvorin::app::website {

inline constexpr std::string_view kOnlyFromWorkspace = "Links open only from the workspace window.";
inline constexpr std::string_view kNotAvailable = "This link is not available.";
inline constexpr std::string_view kCouldNotOpen = "The link could not be opened.";

// The allowed links: the product's sites, the identity service's pages, the support and
// contact addresses and the microphone privacy settings.
std::span<const std::string_view> allowed_links();

// The platform seam: hands a link to the desktop's default handler and reports whether
// the handler command started and ended successfully.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual bool open(const std::string& link) = 0;
};

// The handler the desktop chose for the link's scheme, as the user's other applications use.
class DesktopLinkOpener : public LinkOpener {
 public:
  bool open(const std::string& link) override;
};

// Runs `program` (a path, or a name looked up on PATH) with the link as its one argument,
// standard streams on /dev/null, and waits for it; success only for exit status 0.
class CommandLinkOpener : public LinkOpener {
 public:
  explicit CommandLinkOpener(std::string program) : program_(std::move(program)) {}
  bool open(const std::string& link) override;

 private:
  std::string program_;
};

Status open_website(std::string_view window_label, const std::string& url, LinkOpener& opener);

}  // namespace talvorin::app::website
