// Choosing a backup and proving its recovery key on real files: the preview and the prepared
// workspace beside the vault folder, the refused files that change nothing, and the selection
// that stops being usable once the file, the time or the step changed.
#include <future>
#include <mutex>

#include <sys/stat.h>

#include "domain/backup/backup_inputs.hpp"
#include "domain/errors/restore_error.hpp"
#include "services/backup/restore_selection.hpp"
#include "tests/services/backup/backup_fixture.hpp"
#include "vault/backup/backup_restore.hpp"
#include "vault/open.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::backup::testing {
namespace {

using domain::backup::VerifyBackupInput;

// Runs the real service on real files but with a clock the test controls, so expiry needs no
// waiting and a check can be held half-way.
class RestoreSelectionTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    ASSERT_TRUE(back_up().has_value());
    backup_ = published().at(0);
    // The hook runs before the time is returned, on the thread that asked for it, which is how a
    // test can stop a check while it is in progress. Otherwise the time moves only when a test
    // changes now_.
    restores_ = std::make_shared<RestoreService>(vault_, nullptr, [this] {
      if (on_clock_) on_clock_();
      return now_;
    });
  }
  // Makes a new secret for each call, because verify takes the key over by move.
  core::secret::SecretString typed() { return key_->encode_for_reveal().value(); }
  // Hides the base fixture's function of the same name, which checks a backup file directly. That
  // one has to be called as BackupTest::verify.
  Result<domain::backup::RestorePreview> verify(const std::string& id, core::secret::SecretString key) {
    return restores_->verify(VerifyBackupInput{id, std::move(key)});
  }
  std::vector<fs::path> prepared_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with(".talvorin-restore-")) out.push_back(entry.path());
    return out;
  }
  // Rewrites the backup's own records under its key, as another account's or schema's file would read.
  void rewrite_backup(const fs::path& file, const std::string& sql) {
    auto literal = backup_key().sqlcipher_pragma_literal().value();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    vault::Connection db(raw);
    // SQLCipher needs the key before anything is read from the file, and the compatibility setting
    // after the key but before the first page is used. In another order the statements below would
    // fail to decrypt the backup.
    ASSERT_EQ(sqlite3_key(raw, literal.view().data(), static_cast<int>(literal.view().size())), SQLITE_OK);
    ASSERT_EQ(db.exec("PRAGMA cipher_compatibility=4"), SQLITE_OK);
    ASSERT_EQ(db.exec(sql), SQLITE_OK) << sqlite3_errmsg(raw);
  }

  fs::path backup_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  // When set, a check that reads the clock waits here until it is released.
  std::function<void()> on_clock_;
  std::shared_ptr<RestoreService> restores_;
};

TEST_F(RestoreSelectionTest, TheKeyIsProvedByAPreparedWorkspaceThatOpensOnlyWithItsNewKey) {
  // The second client is added after the backup was made, so a preview of 1 must have been counted
  // in the backup and not in the open workspace.
  ASSERT_TRUE(
      exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at)"
           " SELECT '00000000-0000-4000-8000-0000000000c2',name||' 2',reference||'-2',pronouns,email,phone,focus,"
           "notes,color,created_at,updated_at FROM clients")
          .has_value());
  const auto id = restores_->select(backup_);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto preview = verify(*id, typed());
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_EQ(preview->id, *id);
  EXPECT_EQ(preview->clients, 1u);  // the backup's, not the workspace's two
  // Only clients changed since the backup, so the sessions and notes of the open workspace are
  // still the right numbers to expect.
  EXPECT_EQ(preview->sessions, static_cast<std::uint64_t>(count("SELECT count(*) FROM sessions")));
  EXPECT_EQ(preview->notes, static_cast<std::uint64_t>(count("SELECT count(*) FROM note_versions")));
  EXPECT_EQ(preview->created_at_ms, BackupTest::verify(backup_)->metadata.created_at_ms);
  const auto folders = prepared_folders();
  ASSERT_EQ(folders.size(), 1u);
  // Only the owner may enter the folder, since it holds a whole workspace. The mask keeps just the
  // nine permission bits for the comparison.
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second check discards the first folder before it prepares its own.
  ASSERT_TRUE(verify(*id, typed()).has_value());
  ASSERT_EQ(prepared_folders().size(), 1u);
  EXPECT_NE(prepared_folders()[0], folders[0]);

  auto taken = restores_->take_verified(*id);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  // Held in an optional so that the test can destroy it at a chosen moment and see that its folder
  // goes with it.
  std::optional<vb::PreparedRestore> prepared;
  prepared.emplace(std::move(*taken));
  const fs::path database = prepared->directory() / "talvorin.db";
  EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    // The inner scope closes this connection before the prepared restore is destroyed and its
    // folder removed.
    auto restored = vault::open_keyed_connection(database.string(), prepared->key(), vault::kOpenExisting);
    ASSERT_TRUE(restored.has_value());
    auto rows = (*restored)->prepare("SELECT (SELECT count(*) FROM clients),(SELECT count(*) FROM backup_manifest)");
    ASSERT_TRUE(rows && rows->step() == SQLITE_ROW);
    EXPECT_EQ(rows->integer(0), 1);
    EXPECT_EQ(rows->integer(1), 1);
    auto literal = backup_key().sqlcipher_pragma_literal().value();
    // The prepared database was given a new key, so the backup's own key must no longer open it.
    EXPECT_FALSE(vb::open_keyed_file(database, literal.view()).has_value());
  }
  // Taken: the selection is gone.
  EXPECT_EQ(restores_->take_verified(*id).error().message(), restore_selection::kChanged);
  // The path is copied first, because the object that knows it is gone after the reset.
  const fs::path folder = prepared->directory();
  prepared.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RestoreSelectionTest, RefusedFilesAndKeysLeaveTheWorkspaceAndTheFileAsTheyWere) {
  const std::string original = bytes_of(backup_);
  const auto clients = count("SELECT count(*) FROM clients");
  const auto events = count("SELECT count(*) FROM audit_events");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool other_key;
    std::string sentence;
  };
  // A cut file, a flipped bit and a wrong key share one sentence, since in each of them the data
  // just fails to decrypt or verify. The other two cases can be read and so get a reason of their
  // own.
  const std::string unverified =
      "The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose another "
      "backup file; to back up, try again or choose another backup folder.";
  const Case cases[] = {
      {"truncated", [&](const fs::path& f) { write_bytes(f, original.substr(0, original.size() / 2)); }, false,
       unverified},
      {"one bit flipped",
       [&](const fs::path& f) {
         // 0x10 has a single bit set, so exactly one bit near the middle of the file changes and
         // its size stays the same.
         std::string b = original;
         b[b.size() / 2 + 17] ^= 0x10;
         write_bytes(f, b);
       },
       false, unverified},
      {"another recovery key", [&](const fs::path& f) { write_bytes(f, original); }, true, unverified},
      {"another account",
       [&](const fs::path& f) {
         write_bytes(f, original);
         // The account is changed in both places where the backup records it. The file then agrees
         // with itself, and the refusal comes from comparing it with the workspace's account.
         rewrite_backup(f,
                        "UPDATE meta SET value='clinician-2' WHERE key='owner_subject';"
                        "UPDATE backup_manifest SET owner_subject='clinician-2'");
       },
       false, std::string(domain::backup::message(BackupError::DifferentAccount))},
      {"another schema",
       [&](const fs::path& f) {
         write_bytes(f, original);
         // The schema number is changed in both tables for the same reason: only the comparison
         // with this program's schema is left to refuse it.
         rewrite_backup(f,
                        "UPDATE meta SET value='27' WHERE key='schema_version';"
                        "UPDATE backup_manifest SET schema_version=27");
       },
       false, "This backup uses a different workspace schema. Use the matching Talvorin version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "chosen.talvorinbackup";
    c.change(file);
    const std::string chosen = bytes_of(file);
    const auto id = restores_->select(file);
    // Choosing succeeds even for the damaged files. Their contents are judged only once a key is
    // given.
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // The other key is freshly generated and well formed, so it passes the format check and fails
    // only against the backup. A badly typed key is tried after the loop.
    auto typed_key = c.other_key ? RecoveryKey::generate().value().encode_for_reveal().value() : typed();
    auto refused = verify(*id, std::move(typed_key));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.sentence);
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Validation);
    EXPECT_TRUE(prepared_folders().empty());
    EXPECT_EQ(bytes_of(file), chosen);
    EXPECT_EQ(count("SELECT count(*) FROM clients"), clients);
    // A refused check adds no event to the activity log either, so the count has to stay exactly
    // as it was.
    EXPECT_EQ(count("SELECT count(*) FROM audit_events"), events);
    // The choice stays, and nothing was prepared to take: the refusal asks for the key, as the
    // file did not change.
    const auto unproved = restores_->take_verified(*id);
    ASSERT_FALSE(unproved.has_value());
    EXPECT_EQ(unproved.error().message(),
              "This backup has not been verified. Enter its recovery key to verify it, then restore it.");
    EXPECT_EQ(unproved.error().code(), WorkspaceErrorCode::Conflict);
    fs::remove(file);
  }
  EXPECT_EQ(bytes_of(backup_), original);
  // A mistyped key is answered with the key's own sentence.
  const auto id = restores_->select(backup_).value();
  // This text is not in the form of a recovery key, so the answer is about the typing and not
  // about the backup, unlike the well-formed wrong key above.
  auto mistyped = verify(id, core::secret::SecretString::copy_of("not a key"));
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().code(), WorkspaceErrorCode::Validation);
  EXPECT_EQ(mistyped.error().message(),
            domain::backup::recovery_key::message(domain::backup::recovery_key::RecoveryKeyError::Format));
}

TEST_F(RestoreSelectionTest, OneCheckRunsAtATimeAndTheOthersAreRefusedAtOnce) {
  const auto id = restores_->select(backup_).value();
  // The first promise tells the test that the check has reached the clock, and the second keeps it
  // there until the other calls have been tried.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first reading of the clock waits for the release, but another thread that reached
  // call_once meanwhile would wait too. The refusals below must therefore come before any look at
  // the clock, or the test would hang. The flag sits in a shared pointer because std::function
  // needs something it can copy.
  on_clock_ = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      entered.set_value();
      released.wait();
    });
  };
  // The async policy forces a separate thread. A deferred task would not start until get(), and
  // the wait on the next line would never end.
  auto running = std::async(std::launch::async, [&] { return verify(id, typed()); });
  entered.get_future().wait();
  const auto busy = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), restore_selection::kCheckBusy);
    EXPECT_EQ(result.error().code(), WorkspaceErrorCode::Conflict);
  };
  busy(verify(id, typed()));
  busy(restores_->select(backup_));
  busy(restores_->take_verified(id));
  release.set_value();
  auto first = running.get();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The hook refers to variables of this test. It is removed only after get() has returned, when
  // no other thread can be reading it.
  on_clock_ = nullptr;
  // The three refused calls did not disturb the running check, so its prepared workspace can still
  // be taken.
  EXPECT_TRUE(restores_->take_verified(id).has_value());
}

TEST_F(RestoreSelectionTest, AChoiceStopsBeingUsableWhenItsFileTimeOrStepChanged) {
  const auto conflict = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), restore_selection::kChanged);
    EXPECT_EQ(result.error().code(), WorkspaceErrorCode::Conflict);
  };
  {
    // A link, a pipe or a folder is not a backup file, whatever its name says.
    const fs::path link = dir_ / "link.talvorinbackup";
    // The link leads to a perfectly good backup, so it is refused for being a link and not for
    // what it contains.
    fs::create_symlink(backup_, link);
    const fs::path pipe = dir_ / "pipe.talvorinbackup";
    // Opening a pipe for reading normally waits until something writes to it, so select has to
    // turn it down without getting stuck there.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path folder = dir_ / "folder.talvorinbackup";
    fs::create_directory(folder);
    for (const auto& picked : {link, pipe, folder}) {
      SCOPED_TRACE(picked.filename().string());
      const auto refused = restores_->select(picked);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), domain::message(domain::RestoreError::NotABackupFile));
      EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Validation);
    }
  }
  {
    SCOPED_TRACE("the file touched after the choice");
    const auto id = restores_->select(backup_).value();
    // Only the modification time moves and the bytes stay the same. That is enough to refuse,
    // since the file can no longer be shown to be the one chosen.
    fs::last_write_time(backup_, fs::last_write_time(backup_) + std::chrono::seconds(3));
    conflict(verify(id, typed()));
    EXPECT_TRUE(prepared_folders().empty());
  }
  {
    SCOPED_TRACE("thirty minutes after the choice");
    const auto id = restores_->select(backup_).value();
    // Thirty minutes are 1800 seconds, so 1801 is just past the limit and the 1799 used below just
    // within it. Choosing again starts the time afresh.
    now_ += std::chrono::seconds(1801);
    conflict(verify(id, typed()));
    const auto again = restores_->select(backup_).value();
    now_ += std::chrono::seconds(1799);
    EXPECT_TRUE(verify(again, typed()).has_value());
  }
  {
    SCOPED_TRACE("the vault locked since the choice");
    const auto id = restores_->select(backup_).value();
    // The vault is open again by the time of the check and the file is untouched. The choice
    // belonged to the earlier unlock and ended with the lock.
    ASSERT_TRUE(vault_->lock().has_value());
    ASSERT_TRUE(open().has_value());
    conflict(verify(id, typed()));
  }
  {
    SCOPED_TRACE("unknown, malformed and closed ids");
    const auto id = restores_->select(backup_).value();
    // An id that cannot be parsed and one that was never given out get the same answer as an
    // expired choice.
    conflict(verify("not-an-id", typed()));
    conflict(verify(vault::random_uuid_v4(), typed()));
    // Not verified yet: nothing changed, and the refusal asks for the key.
    const auto unproved = restores_->take_verified(id);
    ASSERT_FALSE(unproved.has_value());
    EXPECT_EQ(unproved.error().message(), domain::message(domain::RestoreError::NotVerified));
    EXPECT_EQ(unproved.error().code(), WorkspaceErrorCode::Conflict);
    ASSERT_TRUE(verify(id, typed()).has_value());
    // Closing an id that is not the current choice succeeds and does nothing, so a late close
    // cannot discard a newer choice. The prepared folder is still there afterwards.
    EXPECT_TRUE(restores_->close(domain::Uuid::parse(vault::random_uuid_v4()).value()).has_value());
    EXPECT_EQ(prepared_folders().size(), 1u);
    EXPECT_TRUE(restores_->close(domain::Uuid::parse(id).value()).has_value());
    EXPECT_TRUE(prepared_folders().empty());
    // Once closed, the id counts as changed and no longer as unverified: entering a key would not
    // help, and the file has to be chosen again.
    conflict(restores_->take_verified(id));
  }
}

}  // namespace
}  // namespace talvorin::services::backup::testing
