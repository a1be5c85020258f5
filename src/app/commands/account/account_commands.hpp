// The page's account commands (status, sign-in, cancel, reopen, sign-out) and the two that
// open the workspace (bootstrap and retry). Each checks the calling window first; the long
// ones run inside the account workspace on a thread of their own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::account {

// What the bootstrap reply reads besides the vault, registered in managed state by the setup.
struct BootstrapSources {
  std::function<nlohmann::ordered_json()> model_status;
  std::function<nlohmann::ordered_json()> jobs;
  std::function<void()> ensure_provisioned;
  std::function<void()> reset_transcript_edits;  // may be empty
};

Status register_account_commands(CommandTable& table);

}  // namespace talvorin::app::commands::account
