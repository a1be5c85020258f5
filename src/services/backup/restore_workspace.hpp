// The account workspace's side of a restore: the confirmed cut-over of a verified backup over
// the open workspace, and the "pending restore" stage of an unlock, which rolls back a restore
// that a crash left unfinished. Both build the owner's restore journal over the keyring and a
// VaultRestoreAdmission over the vault.
// Stateless; both block and run inside the account workspace's exclusive hold.
#pragma once

#include <functional>
#include <memory>

#include "platform/keychain/keychain.hpp"
#include "security/account_workspace/account_workspace.hpp"
#include "services/backup/restore_cutover.hpp"
#include "vault/backup/backup_restore.hpp"

namespace talvorin::services::backup {

inline constexpr std::string_view kSavedRestoreUnverified =
    "The saved restore could not be verified. Reopen Talvorin to recover the saved workspace copies.";

inline constexpr std::string_view kWorkspaceChanged = "The workspace changed. Verify the backup again.";
inline constexpr std::string_view kOtherAccountBackup =
    "This backup belongs to a different Talvorin account. Sign in with the account that made it, or choose a backup of "
    "this account.";

// Replaces the workspace with the prepared restore and opens it again; a cut-over failure is
// `vault_unreadable` with the cut-over's sentence. `generation` is the vault's close generation
// the backup was verified under: a workspace closed or reopened since is refused before any
// work stops, and so is a backup of another owner than the bound one.
Status restore_verified(security::account_workspace::AccountWorkspace& workspace,
                        std::shared_ptr<platform::keychain::Keychain> keychain, vault::backup::PreparedRestore prepared,
                        std::uint64_t generation, const CutoverProbe& probe = {});

// Nothing when no restore is pending (false); otherwise locks the vault and rolls the restore
// back (true). `authority` is asked at every step, as the cut-over asks its own: once it answers
// false the roll-back stops where it is, and the journal stays for the next attempt.
Result<bool> recover_pending_restore(const std::shared_ptr<vault::Vault>& vault,
                                     std::shared_ptr<platform::keychain::Keychain> keychain,
                                     const vault::VaultOwner& owner, const vault::SecurityIdentity& identity,
                                     std::function<bool()> authority);

}  // namespace talvorin::services::backup
