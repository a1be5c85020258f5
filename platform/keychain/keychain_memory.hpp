// An in-memory Keychain for unit tests: items live in a map under a mutex. A test can make
// the store unavailable or locked to see how callers report it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keychain/keychain.hpp"

namespace talvorin::platform::keychain {

// Answers the Keychain calls from a map, after asking refusal whether the current mode lets the
// call through. The public methods take the mutex once and then use key and refusal, which do not
// lock, because one thread must not lock a std::mutex twice. Changing the mode leaves the items
// alone, so those written while Open can be read again once the mode is back to Open.
class MemoryKeychain final : public Keychain {
 public:
  enum class Mode { Open, Unavailable, Locked, RefuseWrites };

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }

  std::expected<std::optional<WipingString>, KeychainError> read(std::string_view service,
                                                                 std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto failure = refusal(false)) return std::unexpected(*failure);
    auto it = items_.find(key(service, account));
    // A missing item is a success holding an empty optional; the error side is kept for a refusing
    // store.
    if (it == items_.end()) return std::optional<WipingString>{};
    return std::optional<WipingString>{WipingString(it->second)};
  }

  std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (auto failure = refusal(true)) return std::unexpected(*failure);
    items_[key(service, account)] = std::string(secret);
    return {};
  }

  std::expected<bool, KeychainError> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto failure = refusal(true)) return std::unexpected(*failure);
    return items_.erase(key(service, account)) > 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // The pair keeps the two names apart: ("ab", "c") and ("a", "bc") are different keys, where
  // joined text would be the same.
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }
  std::optional<KeychainError> refusal(bool writing) const {
    switch (mode_) {
      case Mode::Open:
        return std::nullopt;
      case Mode::Unavailable:
        return KeychainError{KeychainFailure::Unavailable, "store unavailable"};
      case Mode::Locked:
        return KeychainError{KeychainFailure::Locked, "store locked"};
      case Mode::RefuseWrites:
        // Reads pass in this mode, so a test can have an item found and then fail to replace or
        // remove it.
        if (writing) return KeychainError{KeychainFailure::AccessFailed, "write refused"};
        return std::nullopt;
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  Mode mode_ = Mode::Open;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace talvorin::platform::keychain
