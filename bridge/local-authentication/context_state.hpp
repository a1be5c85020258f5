// The state behind one context handle, shared with the evaluations it starts so that a released
// handle stays valid until they end. Every field is guarded by `mutex`; no call out holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace local_authentication {

struct ContextState {
  std::mutex mutex;
  bool invalidated = false;
  bool interaction_not_allowed = false;
  double reuse_duration = 0.0;
  std::optional<std::string> fallback_title;
  std::optional<std::string> cancel_title;
  std::string localized_reason;
  std::optional<std::vector<char>> password;  // wiped on every replacement and on destruction
  std::optional<std::vector<char>> smart_card_pin;
  std::string pam_config_dir;  // empty: the system's PAM configuration

  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState();
};

// Wipes the bytes before the storage goes.
void wipe(std::optional<std::vector<char>>& secret);

}  // namespace local_authentication

struct LAContextHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::ContextState> state = std::make_shared<local_authentication::ContextState>();
};
