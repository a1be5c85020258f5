// The activity-log screen's commands: a page of the log with a check of the whole chain, the
// check alone, and the export as CSV to a file the clinician chooses in a save dialog.
// Listing and verifying hold the caller's share of the workspace access while they read.
// Exports run one at a time per command table: a second one is refused while the first one's
// dialog is open or its file is being written. The export holds no workspace access while the
// dialog is open; a lock, sign-out or restore meanwhile (seen by the vault's close generation)
// turns it into "cancelled" without writing anything.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/commands/command_table.hpp"
#include "domain/audit/audit_anchor_store.hpp"
#include "vault/vault.hpp"

namespace talvorin::app::commands::account {

Status register_activity_log_commands(CommandTable& table);

// Writes the verified log as CSV to `path` through a private staged file: either the complete
// file is published there or nothing changes at that name. The vault's refusal (an altered
// log among them) is the result; any file failure is "could not be saved".
Status write_activity_log_file(vault::Vault& vault, domain::audit::AuditAnchorStore& anchors,
                               const std::filesystem::path& path);

}  // namespace talvorin::app::commands::account
