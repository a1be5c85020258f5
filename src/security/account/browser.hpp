// Opens the authorisation URL in the system browser. `SystemBrowser` hands it to the
// desktop's link opener (xdg-open, or the command a test build names) and waits for the
// launcher to return. Stateless; callable from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/links/link_opener.hpp"
#include "security/account/account_error.hpp"

namespace talvorin::security::account {

class Browser {
 public:
  virtual ~Browser() = default;
  virtual AccountResult<void> open(const std::string& url) = 0;
};

class SystemBrowser final : public Browser {
 public:
  explicit SystemBrowser(std::shared_ptr<platform::links::LinkOpener> opener) : opener_(std::move(opener)) {}
  AccountResult<void> open(const std::string& url) override {
    if (!opener_ || !opener_->open(url)) return fail(AccountErrorKind::BrowserUnavailable);
    return {};
  }

 private:
  std::shared_ptr<platform::links::LinkOpener> opener_;
};

}  // namespace talvorin::security::account
