// The window that asks for a finger while a verification runs: the reason, a line saying to touch
// the reader and a cancel button. Shown on the GTK main thread without blocking the caller;
// closed when the object goes. Without a display nothing is shown and it can't be cancelled.
// Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace local_authentication {

class FingerprintPrompt {
 public:
  FingerprintPrompt(const std::string& reason, const std::optional<std::string>& cancel_title);
  ~FingerprintPrompt();
  FingerprintPrompt(const FingerprintPrompt&) = delete;
  FingerprintPrompt& operator=(const FingerprintPrompt&) = delete;

  // Whether the person pressed cancel or closed the window.
  bool cancelled() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace local_authentication
