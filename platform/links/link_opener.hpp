// Handing a link to a program that opens it: the seam the sign-in's browser and the page's links
// share. Stateless; `open` blocks until the handler command has ended.
#pragma once

#include <string>

namespace talvorin::platform::links {

// Hands a link to a handler and reports whether the handler command started and ended successfully.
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

}  // namespace talvorin::platform::links
