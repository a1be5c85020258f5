// The restore journal's records and the cut-over on real folders, keys in a file-backed keyring
// shared with child processes: a committed restore, a failed one rolled back, and a process
// killed at every step of the cut-over, after which the next unlock finds either the previous
// workspace or the restored one, whole, its activity log verifying and no key lost.
#include <sys/wait.h>
#include <unistd.h>

#include "services/backup/restore_cutover.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "services/backup/restore_journal.hpp"
#include "services/backup/restore_selection.hpp"
#include "services/backup/restore_workspace.hpp"
#include "tests/services/backup/backup_fixture.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/backup/backup_activation.hpp"
#include "vault/open.hpp"

namespace talvorin::services::backup::testing {
namespace {

using domain::backup::VerifyBackupInput;

// Equal seeds give equal keys, so key_of(1) and key_of(2) are two different keys and key_of(1)
// passed twice is the same key twice. The plan checks and the key comparisons below depend on
// this.
vault::VaultKey key_of(std::uint8_t seed) { return fixed_key(seed); }

// Sequence 0 forces an all-zero hash whatever the fill, because RestorePlan::create refuses an
// empty log that carries a hash. head_of(3, 9) gives sequence 3 with every hash byte 9.
AuditHead head_of(std::uint64_t sequence, std::uint8_t fill) {
  AuditHead head;
  head.sequence = sequence;
  head.hash.fill(sequence == 0 ? 0 : fill);
  return head;
}

// The value() call throws if create refuses the arguments, so the defaults have to stay valid. Two
// calls without an argument build the same plan, which lets a test begin the same restore twice.
RestorePlan plan_of(std::string leaf = ".talvorin-restore-one-abcdef") {
  return RestorePlan::create(uuid_of(7), uuid_of(8), std::move(leaf), key_of(1), key_of(2), head_of(3, 9)).value();
}

// Runs the journal store against the real keyring of the base fixture. The helpers read and write
// the raw keyring text behind the store's back, so a test can see exactly what was saved and
// damage it.
class RestoreJournalTest : public BackupTest {
 protected:
  void SetUp() override {
    // The keyring and the identity belong to the base fixture, so its set-up comes before the
    // store that is built from them.
    BackupTest::SetUp();
    journal_ = std::make_unique<RestoreJournalStore>(keyring_, *identity_);
  }
  // The address carries no operation id, so an identity has one journal record and every restore
  // shares it. That is why a second begin has to be refused while one is pending.
  vault::KeychainAddress journal_address() const {
    return identity_->address({vault::SecurityItemKind::RestoreJournal, {}});
  }
  // The archive address includes the operation id, so each restore has its own record and a later
  // one does not overwrite the keys saved by an earlier one.
  vault::KeychainAddress archive_address(const PendingRestore& pending) const {
    return identity_->address({vault::SecurityItemKind::RestoreArchive, pending.plan.operation_id.to_string()});
  }
  // An absent record and an empty one both come back as an empty string, so a non-empty result
  // proves that the record exists. A keyring failure throws from value().
  std::string stored(const vault::KeychainAddress& address) {
    auto read = keyring_->read(address.service, address.account).value();
    return read ? std::string(read->view()) : std::string();
  }
  // The assertion returns from this helper only. The calling test carries on after a failed write,
  // though it is still marked as failed.
  void store(const vault::KeychainAddress& address, const std::string& text) {
    ASSERT_TRUE(keyring_->write(address.service, address.account, text).has_value());
  }
  std::unique_ptr<RestoreJournalStore> journal_;
};

TEST_F(RestoreJournalTest, AJournalRunsItsPhasesInOrderAndEndsCleared) {
  EXPECT_FALSE(journal_->load().value().has_value());
  // advance takes this object by reference and brings it up to date, so the same variable can be
  // passed to each later step. A separate copy falls behind, as the next test shows.
  auto pending = journal_->begin(plan_of()).value();
  EXPECT_EQ(pending.revision, 1u);
  EXPECT_EQ(journal_->begin(plan_of()).error(), RestoreJournalError::AlreadyPending);
  // No archive yet: no step forward, but a roll-back would be allowed.
  EXPECT_EQ(journal_->advance(pending, RestorePhase::CurrentArchived).error(), RestoreJournalError::ArchiveMismatch);
  // The archive has to exist before the first step forward: the advance just refused for want of
  // it is accepted in the loop below.
  ASSERT_TRUE(journal_->archive_vault_keys(pending).has_value());
  ASSERT_TRUE(journal_->archive_vault_keys(pending).has_value());  // the same record again: harmless
  // Phases cannot be skipped. The journal is still in its first phase, so a jump straight to the
  // last one is refused even though the archive is now in place.
  EXPECT_EQ(journal_->advance(pending, RestorePhase::Verified).error(), RestoreJournalError::Invalid);
  for (const auto phase : {RestorePhase::CurrentArchived, RestorePhase::RestoredInstalled, RestorePhase::NewKeyStored})
    ASSERT_TRUE(journal_->advance(pending, phase).has_value()) << as_str(phase);
  // clear is only for a finished restore. At NewKeyStored the journal is still needed to undo the
  // work, so removing it here would strand a half-done cut-over.
  EXPECT_EQ(journal_->clear(pending).error(), RestoreJournalError::Invalid);
  ASSERT_TRUE(journal_->advance(pending, RestorePhase::Verified).has_value());
  EXPECT_EQ(journal_->advance(pending, RestorePhase::Verified).error(), RestoreJournalError::Invalid);
  const auto loaded = journal_->load().value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(matches_plan(pending.plan, *loaded));
  EXPECT_EQ(loaded->phase, RestorePhase::Verified);
  // begin wrote revision 1 and each of the four accepted advances added one: 1 + 4 = 5. The
  // refused calls and the two archive writes did not count.
  EXPECT_EQ(loaded->revision, 5u);
  ASSERT_TRUE(journal_->clear(pending).has_value());
  EXPECT_FALSE(journal_->load().value().has_value());
  // Clearing rewrites the record instead of deleting it. The revision goes on from 5 to 6 and
  // pending becomes null, which load reports as no restore at all.
  EXPECT_NE(stored(journal_address()).find("\"revision\":6,\"pending\":null"), std::string::npos);
  EXPECT_FALSE(stored(archive_address(pending)).empty());  // archives are never removed

  // A second restore: an archive of its own, rolled back from any phase without it.
  auto second = journal_->begin(
      RestorePlan::create(uuid_of(9), uuid_of(8), ".talvorin-restore-two", key_of(3), key_of(4), head_of(0, 0))
          .value());
  ASSERT_TRUE(second.has_value());
  // Rolling back is allowed from the first phase and without an archive, unlike any step forward,
  // so a restore that stopped right after begin can still be undone.
  ASSERT_TRUE(journal_->advance(*second, RestorePhase::RolledBack).has_value());
  EXPECT_EQ(journal_->advance(*second, RestorePhase::RolledBack).error(), RestoreJournalError::Invalid);
  // The phase is now a finished one, so the refusal comes from the missing archive. clear insists
  // on the saved keys after a roll-back too.
  EXPECT_EQ(journal_->clear(*second).error(), RestoreJournalError::ArchiveMismatch);
}

TEST_F(RestoreJournalTest, ACallerWithAnOlderCopyOrAChangedArchiveIsRefused) {
  auto pending = journal_->begin(plan_of()).value();
  ASSERT_TRUE(journal_->archive_vault_keys(pending).has_value());
  // An independent copy taken at revision 1. The advance below moves the stored record and
  // `pending` to revision 2 and leaves this copy behind, as if a second caller had loaded the
  // journal earlier.
  PendingRestore stale{pending.plan.clone(), pending.revision, pending.phase};
  ASSERT_TRUE(journal_->advance(pending, RestorePhase::CurrentArchived).has_value());
  EXPECT_EQ(journal_->advance(stale, RestorePhase::CurrentArchived).error(), RestoreJournalError::Changed);
  const auto archive = archive_address(pending);
  std::string changed = stored(archive);
  // The marker \"key\":\" is seven characters long, so adding 7 lands on the first character of
  // the key text. Swapping two characters for two keeps the record's length and shape and changes
  // only the key.
  changed.replace(changed.find("\"key\":\"") + 7, 2, "ff");
  store(archive, changed);
  // Writing the archive again is harmless only while the stored record is identical. A different
  // one is reported and left in place, because overwriting it could lose the only copy of a key.
  EXPECT_EQ(journal_->archive_vault_keys(pending).error(), RestoreJournalError::Changed);
  // The archive is compared again at this later step and not only at the first one, so a record
  // that changed half-way through stops the cut-over.
  EXPECT_EQ(journal_->advance(pending, RestorePhase::RestoredInstalled).error(), RestoreJournalError::ArchiveMismatch);
  store(archive, std::string(1025, ' '));
  EXPECT_EQ(journal_->advance(pending, RestorePhase::RestoredInstalled).error(), RestoreJournalError::ArchiveMismatch);
}

TEST_F(RestoreJournalTest, UntrustworthyRecordsAndPlansAreRefused) {
  auto pending = journal_->begin(plan_of()).value();
  const std::string good = stored(journal_address());
  // Changes the first match in a valid record and leaves the rest alone. If the text is not found,
  // replace throws, so a change in the journal's format fails here instead of quietly testing an
  // unedited record.
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each record differs from a good one in a single respect. A repeated key or an added space
  // would pass many JSON readers, so the store accepts only its own exact spelling. The last
  // record is padded by 4097 minus its size, one byte over the limit.
  const std::pair<const char*, std::string> records[] = {
      {"revision 0", edited("\"revision\":1", "\"revision\":0")},
      {"version 2", edited("\"version\":1", "\"version\":2")},
      {"another owner", edited("\"owner\":[", "\"owner\":[1,")},
      {"an extra key", edited("{\"version\":1", "{\"extra\":0,\"version\":1")},
      {"a repeated key", edited("\"revision\":1", "\"revision\":1,\"revision\":1")},
      {"white space", edited("\"revision\":1", "\"revision\": 1")},
      {"an unknown phase", edited("\"prepared\"", "\"done\"")},
      {"more than 4096 bytes", good + std::string(4097 - good.size(), ' ')},
  };
  for (const auto& [name, text] : records) {
    SCOPED_TRACE(name);
    store(journal_address(), text);
    EXPECT_EQ(journal_->load().error(), RestoreJournalError::Corrupt);
    // begin refuses as well, although no readable restore is pending. Treating a damaged record as
    // an empty one would overwrite the evidence of an unfinished cut-over.
    EXPECT_EQ(journal_->begin(plan_of()).error(), RestoreJournalError::Corrupt);
    EXPECT_EQ(journal_->advance(pending, RestorePhase::RolledBack).error(), RestoreJournalError::Corrupt);
  }
  // The prefix has 18 characters, so 111 more make 129, one too many, while the 110 accepted below
  // make exactly 128. The others have a space, a slash, nothing after the prefix, or no leading
  // dot.
  const std::string leaves[] = {".talvorin-restore-" + std::string(111, 'a'), ".talvorin-restore-a b",
                                ".talvorin-restore-a/b", ".talvorin-restore-", "talvorin-restore-a"};
  for (const auto& leaf : leaves) {
    SCOPED_TRACE(leaf);
    EXPECT_EQ(RestorePlan::create(uuid_of(7), uuid_of(8), leaf, key_of(1), key_of(2), head_of(1, 1)).error(),
              RestoreJournalError::Invalid);
  }
  EXPECT_TRUE(valid_staging_leaf(".talvorin-restore-" + std::string(110, 'a')));
  // The old and the new key must differ. If they were equal, the key in the keyring could not tell
  // the previous workspace from the restored one.
  EXPECT_EQ(
      RestorePlan::create(uuid_of(7), uuid_of(8), ".talvorin-restore-a", key_of(1), key_of(1), head_of(1, 1)).error(),
      RestoreJournalError::Invalid);
  // The sequence keeps its default while one hash byte is set, so the head contradicts itself.
  // head_of(0, 0), with no hash, was accepted in the first test.
  AuditHead empty_with_hash;
  empty_with_hash.hash[0] = 1;
  EXPECT_EQ(
      RestorePlan::create(uuid_of(7), uuid_of(8), ".talvorin-restore-a", key_of(1), key_of(2), empty_with_hash).error(),
      RestoreJournalError::Invalid);
  EXPECT_EQ(RestorePlan::create(domain::Uuid{}, uuid_of(8), ".talvorin-restore-a", key_of(1), key_of(2), head_of(1, 1))
                .error(),
            RestoreJournalError::Invalid);
}

// A workspace whose vault key, activity-log anchor, recovery key and restore journal all live in
// the file-backed keyring, with a backup of one client and two clients since.
class RestoreCutoverTest : public RestoreJournalTest {
 protected:
  void SetUp() override {
    RestoreJournalTest::SetUp();
    // The backup is made before the second client is added. From then on the count tells the
    // workspaces apart: 1 means the restored one and 2 the previous one.
    ASSERT_TRUE(back_up().has_value());
    backup_ = published().at(0);
    // Copies the existing row under a new id and adds a suffix to the name and reference, so the
    // two clients stay distinct.
    ASSERT_TRUE(exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                     "updated_at) SELECT '00000000-0000-4000-8000-0000000000c2',name||' 2',reference||'-2',pronouns,"
                     "email,phone,focus,notes,color,created_at,updated_at FROM clients")
                    .has_value());
    // Closes the database before rebuild opens the same folder through a new vault object.
    ASSERT_TRUE(vault_->lock().has_value());
    ASSERT_TRUE(vault_->key_provider()->store_new_key(fixed_key(1)).has_value());
    rebuild();
  }
  // The process's own handle on the shared folder and keyring, as a restart builds it.
  void rebuild() {
    vault_ = std::make_shared<vault::Vault>(
        dir_ / "vault", std::make_shared<vault::KeychainKeyProvider>(keyring_, "org.example.talvorin.vault",
                                                                     vault::KeychainKeyProvider::kAccount));
    ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
    // A key is stored only when the keyring has none. A key already there, perhaps one put in by a
    // restore, is left alone, since replacing it would make the workspace unreadable.
    if (!vault_->key_provider()->load_existing_key().value()) {
      ASSERT_TRUE(vault_->key_provider()->store_new_key(fixed_key(1)).has_value());
    }
    // The workspace is opened before the services are made. They are built anew because the
    // earlier ones still hold the vault object that was just replaced.
    ASSERT_TRUE(reopen().has_value());
    keys_ = std::make_shared<RecoveryKeyService>(vault_, keyring_);
    restores_ = std::make_shared<RestoreService>(vault_, nullptr);
    journal_ = std::make_unique<RestoreJournalStore>(keyring_, *identity_);
  }
  // Takes the key from the keyring each time and not from a constant, so a successful open also
  // proves that the stored key fits the folder now in place.
  Status reopen() {
    auto key = vault_->key_provider()->load_existing_key();
    if (!key || !*key) return std::unexpected(WorkspaceError::internal("no vault key"));
    return open_audited(*vault_, **key, test_owner(), anchors_);
  }
  // Takes a restore from choosing the file to the commit, and passes the probe on so a test can
  // act at a named step. Preparation failures are noted with EXPECT, because ASSERT needs a
  // function that returns void.
  Cutover restore_now(const CutoverProbe& probe = {}) {
    const auto id = restores_->select(backup_).value();
    auto preview = restores_->verify(VerifyBackupInput{id, key_->encode_for_reveal().value()});
    EXPECT_TRUE(preview.has_value());
    auto prepared = restores_->take_verified(id);
    EXPECT_TRUE(prepared.has_value());
    // The current key and the head of the activity log are read while the vault is still open. The
    // vault is locked next, since its folder is about to be moved.
    auto material = vault::backup::restore_current_material(*vault_, test_owner());
    EXPECT_TRUE(material.has_value());
    EXPECT_TRUE(vault_->lock().has_value());
    VaultRestoreAdmission admission(vault_, test_owner(), std::move(material->first), material->second);
    return commit_restore(admission, std::move(*prepared), *journal_, probe);
  }
  // What the next unlock does before it opens the workspace.
  Cutover recover() {
    auto pending = journal_->load();
    EXPECT_TRUE(pending.has_value());
    // With no journal there is nothing to undo, and the empty result counts as success. That is
    // the case after a restore that ran to its end.
    if (!*pending) return {};
    // The old key and log head come from the journal's plan, not from the keyring: if the process
    // died after the key was replaced, the keyring already holds the new key.
    VaultRestoreAdmission admission(vault_, test_owner(), vault::VaultKey((*pending)->plan.old_key.bytes()),
                                    (*pending)->plan.old_audit_head);
    return recover_restore(admission, **pending, *journal_);
  }
  // Opens the workspace from disk and checks it as a user would find it. It also expects an empty
  // journal, so it belongs after a commit, a finished recovery or a refusal that began nothing.
  void expect_whole(std::int64_t clients) {
    ASSERT_TRUE(reopen().has_value());
    auto log =
        vault::audit::activity_log::verify_activity_log(*vault_, *anchors_, static_cast<std::uint64_t>(now_ms()));
    ASSERT_TRUE(log.has_value()) << log.error().message();
    EXPECT_TRUE(log->verified.has_value());
    EXPECT_EQ(count("SELECT count(*) FROM clients"), clients);
    EXPECT_TRUE(context().store->load().value().has_value());  // the recovery key is still saved
    EXPECT_FALSE(journal_->load().value().has_value());
  }
  std::vector<fs::path> beside(std::string_view prefix) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
  }

  fs::path backup_;
  std::shared_ptr<RestoreService> restores_;
};

TEST_F(RestoreCutoverTest, ACommittedRestoreInstallsTheBackupAndKeepsThePreviousWorkspaceBeside) {
  ASSERT_EQ(count("SELECT count(*) FROM clients"), 2);
  auto done = restore_now();
  ASSERT_TRUE(done.has_value()) << message(done.error());
  expect_whole(1);
  // The backup was made before any restore, so this one event was added to the restored log by the
  // cut-over itself.
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE kind='backup_restored'"), 1);
  const auto key = vault_->key_provider()->load_existing_key().value();
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(key->bytes(), fixed_key(1).bytes());
  const auto sides = beside(kArchivePrefix);
  ASSERT_EQ(sides.size(), 1u);
  // The side copy still opens with the key it had before the restore, and its two clients show
  // that it is the workspace as it stood just before the cut-over.
  auto previous = vault::open_keyed_connection((sides[0] / "talvorin.db").string(), fixed_key(1), vault::kOpenExisting);
  ASSERT_TRUE(previous.has_value());
  auto rows = (*previous)->prepare("SELECT count(*) FROM clients");
  ASSERT_TRUE(rows && rows->step() == SQLITE_ROW);
  EXPECT_EQ(rows->integer(0), 2);
  EXPECT_TRUE(beside(".talvorin-restore-").empty());
}

TEST_F(RestoreCutoverTest, ARestoredWorkspaceThatFailsItsCheckIsRolledBack) {
  // The probe is called with the name of each step as it is reached. Here the database path
  // already leads to the restored file, so the damage hits that one and not the previous
  // workspace.
  auto done = restore_now([&](std::string_view step) {
    if (step != "restored-installed") return;
    std::string bytes = bytes_of(vault_->database_path());
    // Changes one byte at 8192, 12288, 16384 and so on, and leaves the first 8192 bytes alone. XOR
    // with a non-zero value always alters the byte, so the check of the restored workspace has to
    // fail.
    for (std::size_t i = 8192; i < bytes.size(); i += 4096) bytes[i] ^= 0x5A;
    write_bytes(vault_->database_path(), bytes);
  });
  ASSERT_FALSE(done.has_value());
  // A finished roll-back is still reported as an error: the restore did not happen, even though
  // the workspace is ready for use.
  EXPECT_EQ(done.error(), RestoreCutoverError::RolledBack);
  EXPECT_EQ(message(done.error()), "The restore did not finish. Your previous workspace is ready.");
  expect_whole(2);
  EXPECT_EQ(vault_->key_provider()->load_existing_key().value()->bytes(), fixed_key(1).bytes());
  EXPECT_TRUE(beside(kArchivePrefix).empty());
  EXPECT_EQ(beside(".talvorin-restore-").size(), 1u);  // the damaged copy stays under its staging name
}

// A plan whose folders are not as the preparation left them is refused before the journal
// begins: nothing moves and the keyring keeps the workspace's key.
TEST_F(RestoreCutoverTest, AChangedPlanIsRefusedBeforeAnythingMoves) {
  // Each change is made after the prepared restore is taken and before it is committed, the gap in
  // which the folders on disk could stop matching the plan.
  struct Case {
    const char* name;
    std::function<void(const fs::path& staging, const domain::Uuid& operation)> change;
    RestoreCutoverError refusal;
  };
  const Case cases[] = {
      {"the restored folder is a symbolic link",
       [&](const fs::path& staging, const domain::Uuid&) {
         // The link leads to the real prepared folder with its contents intact, so a check that
         // followed it would find nothing wrong. The refusal has to come from looking at the link
         // itself.
         const fs::path moved = dir_ / "elsewhere";
         fs::rename(staging, moved);
         fs::create_directory_symlink(moved, staging);
       },
       RestoreCutoverError::PlanChanged},
      {"a side copy of that name exists",
       [&](const fs::path&, const domain::Uuid& operation) {
         // This is the name the current workspace would be moved to, made from the archive prefix
         // and the operation id. A folder already there must not be merged with or replaced.
         fs::create_directory(dir_ / (std::string(kArchivePrefix) + operation.to_string()));
       },
       RestoreCutoverError::PlanChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = restores_->select(backup_).value();
    ASSERT_TRUE(restores_->verify(VerifyBackupInput{id, key_->encode_for_reveal().value()}).has_value());
    auto prepared = restores_->take_verified(id);
    ASSERT_TRUE(prepared.has_value());
    c.change(prepared->directory(), prepared->operation_id());
    auto material = vault::backup::restore_current_material(*vault_, test_owner());
    ASSERT_TRUE(material.has_value());
    ASSERT_TRUE(vault_->lock().has_value());
    VaultRestoreAdmission admission(vault_, test_owner(), std::move(material->first), material->second);
    auto refused = commit_restore(admission, std::move(*prepared), *journal_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.refusal);
    EXPECT_FALSE(journal_->load().value().has_value());
    EXPECT_EQ(vault_->key_provider()->load_existing_key().value()->bytes(), fixed_key(1).bytes());
    // Besides checking the result, this reopens the vault that was locked above, which the next
    // case needs in order to choose and verify the backup again.
    expect_whole(2);
  }
}

// A journal left with the workspace, the restored folder and the side copy all present cannot be
// read as any one layout: recovery moves nothing and leaves the journal for another attempt.
TEST_F(RestoreCutoverTest, RecoveryThatFindsAllThreeFoldersMovesNothing) {
  // The parent closes its database before the fork, so the child does not inherit an open
  // connection to it. The child builds its own in rebuild.
  ASSERT_TRUE(vault_->lock().has_value());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rebuild();
    (void)restore_now([&](std::string_view at) {
      // _exit ends the process at once, without destructors or exit handlers, so nothing gets a
      // chance to tidy up, much as with a kill.
      if (at == "restored-installed") _exit(42);
    });
    // Reached only if the restore returned without meeting the named step. The parent expects 42,
    // so the 2 makes the test fail.
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  journal_ = std::make_unique<RestoreJournalStore>(keyring_, *identity_);
  const auto pending = journal_->load().value();
  ASSERT_TRUE(pending.has_value());
  const fs::path staging = dir_ / pending->plan.staging_leaf;
  // At this step the restored folder has already left its staging name for the vault's place.
  // Creating the name again gives the layout with all three folders present.
  fs::create_directory(staging);
  // Builds the vault without opening it. rebuild would not do here, because it opens the
  // workspace, and recovery has to come first.
  vault_ = std::make_shared<vault::Vault>(
      dir_ / "vault", std::make_shared<vault::KeychainKeyProvider>(keyring_, "org.example.talvorin.vault",
                                                                   vault::KeychainKeyProvider::kAccount));
  ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
  auto refused = recover();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RestoreCutoverError::RecoveryRequired);
  EXPECT_TRUE(journal_->load().value().has_value());
  EXPECT_EQ(beside(kArchivePrefix).size(), 1u);
  // With the stray folder gone the next attempt rolls back.
  fs::remove(staging);
  ASSERT_TRUE(recover().has_value());
  expect_whole(2);
}

// The roll-back at the next unlock holds the authority the cut-over held: withdrawn before any
// step, or between two, it stops there and leaves the journal, from which a later unlock that
// still holds it rolls back whole.
TEST_F(RestoreCutoverTest, ARollBackWhoseAuthorityIsWithdrawnStopsAndALaterOneFinishes) {
  ASSERT_TRUE(vault_->lock().has_value());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rebuild();
    (void)restore_now([&](std::string_view at) {
      if (at == "restored-installed") _exit(42);
    });
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  vault_ = std::make_shared<vault::Vault>(
      dir_ / "vault", std::make_shared<vault::KeychainKeyProvider>(keyring_, "org.example.talvorin.vault",
                                                                   vault::KeychainKeyProvider::kAccount));
  ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
  journal_ = std::make_unique<RestoreJournalStore>(keyring_, *identity_);

  int withdrawn_mid_way = 0;
  // Each round grants one more yes than the last and starts from whatever journal and folders the
  // previous round left, so the roll-back is resumed again and again. The bound of 20 keeps a
  // recovery that never finishes from looping for ever.
  for (int granted = 0;; ++granted) {
    SCOPED_TRACE(granted);
    ASSERT_LT(granted, 20);
    int asked = 0;
    // With granted at 2 the answers are yes, yes, no, and asked ends at 3. The equality checked
    // below therefore shows that recovery stopped at the first no and did not ask again.
    auto recovered =
        recover_pending_restore(vault_, keyring_, test_owner(), *identity_, [&] { return asked++ < granted; });
    if (recovered) {
      EXPECT_TRUE(*recovered);
      EXPECT_GT(asked, 1);
      break;
    }
    // Refused before the first step nothing was touched; between two, the roll-back could not finish.
    EXPECT_EQ(recovered.error().message(),
              message(granted == 0 ? RestoreCutoverError::NoLongerAvailable : RestoreCutoverError::RecoveryRequired));
    EXPECT_EQ(asked, granted + 1);
    EXPECT_TRUE(journal_->load().value().has_value());
    if (granted > 0) ++withdrawn_mid_way;
  }
  // Shows that at least one round was stopped between two steps. Without it the test could pass
  // with the authority checked only at the start.
  EXPECT_GT(withdrawn_mid_way, 0);
  expect_whole(2);
  EXPECT_EQ(vault_->key_provider()->load_existing_key().value()->bytes(), fixed_key(1).bytes());
  EXPECT_TRUE(beside(kArchivePrefix).empty());
}

// A child process runs the restore and ends itself at one step; the parent is the next start.
TEST_F(RestoreCutoverTest, AProcessKilledAtAnyStepLeavesTheOldOrTheRestoredWorkspaceWhole) {
  constexpr int kDied = 42;
  // The steps are in the order the cut-over reaches them. The last one has to stay last: it leaves
  // the restored workspace in place, while every round before it expects to begin from the
  // previous one with two clients.
  for (const char* step :
       {"begun", "keys-archived", "current-moved", "current-archived", "restored-moved", "restored-installed",
        "key-replaced", "new-key-stored", "restored-verified", "verified", "cleared"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(vault_->lock().has_value());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rebuild();
      (void)restore_now([&](std::string_view at) {
        if (at == step) _exit(kDied);
      });
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A step name that the cut-over no longer reports shows up here as exit code 2, so a renamed
    // step cannot drop out of the test unnoticed.
    ASSERT_EQ(WEXITSTATUS(status), kDied);

    vault_ = std::make_shared<vault::Vault>(
        dir_ / "vault", std::make_shared<vault::KeychainKeyProvider>(keyring_, "org.example.talvorin.vault",
                                                                     vault::KeychainKeyProvider::kAccount));
    ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
    journal_ = std::make_unique<RestoreJournalStore>(keyring_, *identity_);
    // Clearing the journal is the point of no return. Even a process that dies at \"verified\",
    // with the new key stored and the check passed, is rolled back to two clients.
    const bool restored = std::string_view(step) == "cleared";
    EXPECT_EQ(journal_->load().value().has_value(), !restored);  // the next start has something to roll back
    auto recovered = recover();
    ASSERT_TRUE(recovered.has_value()) << message(recovered.error());
    expect_whole(restored ? 1 : 2);
    // Both sides are booleans: the keyring must hold the old key exactly when the restore was
    // undone. A key that did not match its folder would already have failed in expect_whole.
    EXPECT_EQ(vault_->key_provider()->load_existing_key().value()->bytes() == fixed_key(1).bytes(), !restored);
    // A roll-back moves the side copy back into place, so none is left for the next round. Only
    // the finished restore keeps one.
    EXPECT_EQ(beside(kArchivePrefix).size(), restored ? 1u : 0u);
  }
}

}  // namespace
}  // namespace talvorin::services::backup::testing
