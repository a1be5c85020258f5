// Checks the current user's account password through PAM. Blocks for as long as PAM and the
// password prompt take, or until `stop` (then cancelled by the system); called from an
// evaluation thread, never from the GTK main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "bridge/local-authentication/context_state.hpp"

namespace local_authentication {

struct PlatformOutcome {
  bool success = false;
  int32_t code = 0;  // a platform error code when not successful
  std::string description;
};

PlatformOutcome check_account_password(const std::shared_ptr<ContextState>& state, std::stop_token stop = {});

// Asks for the password in a modal dialog on the GTK main thread; empty when cancelled, when
// no display is open, or once `stop` is requested (the dialog stays the main loop's).
struct PromptAnswer {
  bool answered = false;
  std::vector<char> password;
};
PromptAnswer ask_password_in_dialog(const std::string& reason, const std::optional<std::string>& cancel_title,
                                    std::stop_token stop = {});

}  // namespace local_authentication
