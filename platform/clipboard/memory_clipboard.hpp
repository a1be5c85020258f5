// An in-memory clipboard for tests: keeps the last item written, or refuses when told to.
#pragma once

#include <mutex>

#include "clipboard.hpp"

namespace talvorin::platform::clipboard {

// Records writes under one mutex, so a test can check what was copied and how often, from another
// thread if need be. A refused write changes neither the held contents nor the count; a successful
// one replaces the whole item, so html from an earlier write does not linger.
class MemoryClipboard final : public ClipboardWriter {
 public:
  std::expected<void, std::string> write(ClipboardContents contents) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(std::string("clipboard refused"));
    held_ = std::move(contents);
    ++writes_;
    return {};
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::optional<std::string> plain_text() const {
    std::lock_guard lock(mutex_);
    if (!held_) return std::nullopt;
    // Copied out under the lock, since a later write may replace the contents the view points
    // into.
    return std::string(held_->plain_text.view());
  }
  std::optional<std::string> html() const {
    std::lock_guard lock(mutex_);
    if (!held_ || !held_->html) return std::nullopt;
    return std::string(held_->html->view());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ClipboardContents> held_;
  bool refuse_ = false;
  int writes_ = 0;
};

}  // namespace talvorin::platform::clipboard
