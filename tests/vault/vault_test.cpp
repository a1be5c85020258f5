// The vault handle's gate, locks and closing rules on a real database.
#include <fstream>
#include <future>
#include <thread>

#include "vault_fixture.hpp"

namespace talvorin::vault::testing {
namespace {

// session_insert writes 'c1' as the client of each session, so a test that stores sessions runs
// this statement first. The rollback test also reads the name 'A' back to see that a failed change
// left no trace.
const char* kClient =
    "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
    "VALUES ('c1','A','CL-001','','','','','','','t','t');";

// The two extra strings are spliced directly behind the last column and the last value, so each
// has to begin with its own comma and both must list the same number of entries. With
// ",mood_active" and ",1" the row gains one more column. Nothing is escaped, so a quote inside an
// argument would break the statement.
std::string session_insert(const std::string& id, const std::string& status, const std::string& extra_cols = "",
                           const std::string& extra_vals = "") {
  return "INSERT INTO sessions(id,client_id,capture_mode,session_type,session_date,duration_seconds,status,"
         "source_name,created_at,updated_at" +
         extra_cols + ") VALUES ('" + id +
         "','c1','notes','Follow-up',"
         "'2026-01-01',0,'" +
         status + "','','t','t'" + extra_vals + ");";
}

class VaultHandleTest : public VaultTest {
 protected:
  // Runs the SQL inside the vault's write transaction and hands back either the statement's own
  // error or the one with which the vault refused the connection. Tests therefore use it both to
  // set up rows and to probe whether writing is possible.
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
};

// No open() here: the fixture hands the vault over closed. Each kind of access has to give the
// same error, and locking a vault that is already closed succeeds instead of failing.
TEST_F(VaultHandleTest, ClosedVaultRefusesEveryAccess) {
  auto access = vault_->try_access();
  ASSERT_FALSE(access.has_value());
  EXPECT_EQ(access.error(), WorkspaceError::vault_locked("The workspace is locked."));
  EXPECT_EQ(exec("SELECT 1").error(), WorkspaceError::vault_locked("The workspace is locked."));
  EXPECT_EQ(vault_->try_update_access().error(), WorkspaceError::vault_locked("The workspace is locked."));
  EXPECT_TRUE(vault_->is_cryptographically_closed());
  EXPECT_TRUE(vault_->lock().has_value());
}

TEST_F(VaultHandleTest, WaitingWriterTurnsNewWorkAwayAndGetsTheGateWhenWorkEnds) {
  open();
  auto held = vault_->try_access();
  ASSERT_TRUE(held.has_value());
  std::promise<void> acquired;
  auto acquired_future = acquired.get_future();
  // The guard has to outlive the callback, because destroying it would give the gate back at once.
  // The optional keeps it until the test resets it.
  std::optional<Vault::WriteGuard> writer;
  vault_->exclusive_access([&](Vault::WriteGuard guard) {
    // The guard is stored before the promise is fulfilled, so once get() returns the test can read
    // `writer` whichever thread ran the callback.
    writer.emplace(std::move(guard));
    acquired.set_value();
  });
  // A zero wait only polls. The timeout shows that the callback has not run while `held` still
  // keeps the gate in use.
  EXPECT_EQ(acquired_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Only shared work holds the gate now, yet new work is refused because a writer is queued. If it
  // were let in, a steady flow of short accesses could keep the writer waiting without end.
  auto refused = vault_->try_access();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The workspace is locked.");
  // The result has two layers: an error when the vault is closed, as in the test above, and a
  // success holding an empty optional when the gate is merely taken. Calling value() checks that
  // this is the second case.
  EXPECT_FALSE(vault_->try_update_access().value().has_value());
  { auto done = std::move(*held); }
  // Moving the access into a scoped local ended it at the closing brace, which lets the queued
  // writer in. This blocks until the callback has delivered the guard.
  acquired_future.get();
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE(vault_->try_access().has_value());
  writer.reset();
  EXPECT_TRUE(vault_->try_access().has_value());
  auto update = vault_->try_update_access();
  ASSERT_TRUE(update.has_value() && update->has_value());
}

TEST_F(VaultHandleTest, FailedVaultReportsItsOwnErrorAndLockClearsIt) {
  {
    // The state lock is taken in its own scope so that it is released before the calls below. Were
    // it still held, they would report a busy workspace instead of the recorded failure.
    auto locked = VaultLocks::state(*vault_).lock();
    VaultLocks::record_failure(*locked.guard, WorkspaceError::key_missing("The key is missing."));
    const auto& failed = std::get<VaultFailed>(*locked.guard);
    EXPECT_EQ(failed.status.state, VaultStateKind::KeyMissing);
    EXPECT_EQ(failed.status.message, "The key is missing.");
  }
  EXPECT_EQ(vault_->try_access().error(), WorkspaceError::key_missing("The key is missing."));
  EXPECT_EQ(exec("SELECT 1").error(), WorkspaceError::key_missing("The key is missing."));
  // Locking replaces the failed state with the ordinary locked one, so the next refusal carries
  // the plain sentence and no longer the missing key.
  ASSERT_TRUE(vault_->lock().has_value());
  EXPECT_EQ(vault_->try_access().error().message(), "The workspace is locked.");
}

TEST_F(VaultHandleTest, BusyOrPoisonedStateLockRefusesWithItsSentence) {
  auto locked = VaultLocks::state(*vault_).lock();
  // The calls come from a second thread because this one holds the state lock. They must return at
  // once: a call that waited for the lock would keep join() from returning.
  std::thread([&] {
    EXPECT_EQ(vault_->try_access().error(), WorkspaceError::conflict("The workspace is busy. Try again."));
    // The vault was not opened in this test, yet the answer is false while its state cannot be
    // read. So false means "not known to be closed", not "open".
    EXPECT_FALSE(vault_->is_cryptographically_closed());
    EXPECT_EQ(vault_->lock().error(), WorkspaceError::conflict("The workspace is busy. Try again."));
  }).join();
  // The mark is set while the lock is still held and the release follows, so the next caller finds
  // the lock free but poisoned. It gets an internal error rather than the one that invites another
  // try.
  VaultLocks::state(*vault_).poison_held(locked.guard);
  { auto released = std::move(locked); }
  EXPECT_EQ(vault_->try_access().error(), WorkspaceError::internal("Vault lock poisoned."));
  EXPECT_EQ(exec("SELECT 1").error(), WorkspaceError::internal("Vault lock poisoned."));
  // A holder that fails by an exception poisons the lock too.
  auto write = VaultLocks::write(*vault_).lock();
  VaultLocks::write(*vault_).poison_held(write.guard);
  { auto released = std::move(write); }
  // Both locks are poisoned by now and the write lock's sentence is the one returned, so a write
  // meets the write lock before it looks at the state.
  EXPECT_EQ(exec("SELECT 1").error(), WorkspaceError::internal("Vault write lock poisoned."));
  // Closing still works on poisoned locks.
  vault_->close_for_security_boundary();
  EXPECT_TRUE(vault_->is_cryptographically_closed());
}

TEST_F(VaultHandleTest, LockRefusesWhileWorkRunsAndTheSecurityCloseDoesNot) {
  open();
  ASSERT_TRUE(exec(kClient).has_value());
  struct Case {
    const char* name;
    std::string sql;
    // The sentence with which lock() must refuse, or null for a row where no refusal is expected.
    const char* refusal;
  };
  const Case cases[] = {
      {"recording", session_insert("s1", "Recording"), "Finish the recording before signing out."},
      {"transcribing", session_insert("s2", "Transcribing"),
       "Wait for workspace processing to finish before signing out."},
      {"mood analysis", session_insert("s3", "Ready", ",mood_active", ",1"),
       "Wait for workspace processing to finish before signing out."},
      {"deleted recording", session_insert("s4", "Recording", ",deleted_at", ",'t'"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so the refusal can come from its own row alone and not
    // from one left by the case before.
    ASSERT_TRUE(exec("DELETE FROM sessions").has_value());
    ASSERT_TRUE(exec(c.sql).has_value());
    // With no refusal to compare, the vault is left open for the steps after the loop.
    if (c.refusal == nullptr) continue;
    auto refused = vault_->lock();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), WorkspaceError::conflict(c.refusal));
    // A refused lock must leave the vault as it was: still ready, and with the gate open to new
    // work.
    EXPECT_TRUE(vault_->ready());
    EXPECT_TRUE(vault_->try_access().has_value());
  }
  // A running recording is stored again so that the close below meets the very condition that made
  // lock() refuse.
  ASSERT_TRUE(exec(session_insert("s1", "Recording")).has_value());
  // Read before closing, because the check is relative: one close moves the generation by exactly
  // one.
  const auto generation = vault_->close_generation();
  vault_->close_for_security_boundary();
  EXPECT_FALSE(vault_->ready());
  EXPECT_EQ(vault_->close_generation(), generation + 1);
  EXPECT_TRUE(vault_->is_cryptographically_closed());
  EXPECT_EQ(vault_->try_access().error().message(), "The workspace is locked.");
}

TEST_F(VaultHandleTest, CloseEmptiesCachesAndDropsDecodedAudio) {
  struct Playback : PlaybackCache {
    int clears = 0;
    void clear() override { ++clears; }
  };
  vault_->clear_playback();  // nothing attached: nothing happens
  auto playback = std::make_shared<Playback>();
  vault_->attach_playback_cache(playback);
  open();
  // The cache only has to hold something that is not null. The pointer shares ownership of a plain
  // int, which is what gets deleted, while its address is borrowed from the test object. It must
  // not be dereferenced, as no vocabulary lives there.
  vault_->vocabulary_cache()->set(std::shared_ptr<const domain::vocabulary::ApprovedVocabulary>(
      std::shared_ptr<int>(new int(1)), reinterpret_cast<const domain::vocabulary::ApprovedVocabulary*>(this)));
  ASSERT_TRUE(vault_->lock().has_value());
  // The cache was attached before open(), so a count of one also shows that neither attaching nor
  // opening cleared it.
  EXPECT_EQ(playback->clears, 1);
  EXPECT_TRUE(vault_->vocabulary_cache()->empty());
  playback.reset();
  vault_->clear_playback();  // the cache is gone: nothing happens
}

// Closing for access turns new commands and runs away and moves the close generation, while the
// connection stays open for the work already under way, and drops the decoded audio.
TEST_F(VaultHandleTest, ClosingForAccessRefusesNewWorkButKeepsTheConnection) {
  struct Playback : PlaybackCache {
    int clears = 0;
    void clear() override { ++clears; }
  };
  auto playback = std::make_shared<Playback>();
  vault_->attach_playback_cache(playback);
  open();
  {
    auto running = vault_->try_access();
    ASSERT_TRUE(running.has_value());
    const auto generation = vault_->close_generation();
    vault_->close_for_access();
    EXPECT_FALSE(vault_->ready());
    EXPECT_EQ(vault_->close_generation(), generation + 1);
    EXPECT_EQ(playback->clears, 1);
    EXPECT_EQ(vault_->try_access().error(), WorkspaceError::vault_locked("The workspace is locked."));
    EXPECT_FALSE(vault_->is_cryptographically_closed());
    // The gate refuses new accesses by now, but a write still goes through: it depends on the open
    // connection, not on being let through the gate.
    EXPECT_TRUE(exec(kClient).has_value());
  }
  // The second stage, after the running access has ended with its scope: this is the call that
  // gives up the connection.
  vault_->close_for_security_boundary();
  EXPECT_TRUE(vault_->is_cryptographically_closed());
}

TEST_F(VaultHandleTest, WriteTransactionRollsBackOnFailure) {
  open();
  ASSERT_TRUE(exec(kClient).has_value());
  auto failed = vault_->with_write_connection([](Connection& db) -> Status {
    // The update has to succeed first. Had it failed, TRY_VOID would have returned its error
    // instead of "stop", and the rollback would have had nothing to undo.
    TRY_VOID(db.exec_or_error("UPDATE clients SET name='changed'"));
    return std::unexpected(WorkspaceError::conflict("stop"));
  });
  EXPECT_EQ(failed.error(), WorkspaceError::conflict("stop"));
  auto name = vault_->with_connection([](Connection& db) -> Result<std::string> {
    auto stmt = TRY(db.prepare_or_error("SELECT name FROM clients"));
    TRY(stmt.next_row());
    return stmt.text(0);
  });
  EXPECT_EQ(name.value(), "A");
}

TEST_F(VaultHandleTest, CanInitializeSecurityOnlyWithoutFilesAnchorOrKey) {
  // The callback answers whether an activity log anchor exists. It is varied on its own first,
  // while the vault has neither files nor a key.
  const auto no_anchor = []() -> Result<bool> { return false; };
  EXPECT_EQ(vault_->can_initialize_security(no_anchor).value(), true);
  EXPECT_EQ(vault_->can_initialize_security([]() -> Result<bool> { return true; }).value(), false);
  EXPECT_EQ(
      vault_->can_initialize_security([]() -> Result<bool> { return std::unexpected(WorkspaceError::internal("x")); })
          .error(),
      WorkspaceError::vault_locked("The activity log anchor is unavailable."));
  // A keychain that cannot be read is an error, not a "no key". Taking it for an absent key could
  // let a new setup begin over an existing one.
  keychain_->set_mode(platform::keychain::MemoryKeychain::Mode::Locked);
  EXPECT_EQ(vault_->can_initialize_security(no_anchor).error().code(), WorkspaceErrorCode::VaultLocked);
  keychain_->set_mode(platform::keychain::MemoryKeychain::Mode::Open);
  ASSERT_TRUE(vault_->key_provider()->store_new_key(fixed_key(1)).has_value());
  EXPECT_EQ(vault_->can_initialize_security(no_anchor).value(), false);
  // The key is taken out again so that the file written next is the one remaining reason for a
  // false answer.
  ASSERT_TRUE(keychain_->remove("org.example.talvorin.vault", "vault-key-v1").value());
  fs::create_directories(vault_->directory());
  // The write-ahead file alone is enough, even with no database file beside it.
  std::ofstream(vault_->database_path().string() + "-wal") << "x";
  EXPECT_EQ(vault_->can_initialize_security(no_anchor).value(), false);
}

TEST_F(VaultHandleTest, ImportWaitsForRecordingWritesAndCancels) {
  open();
  // While a recording write is open, an import has to wait before its body runs. Each begin is
  // paired with an end, here and in the second half.
  vault_->begin_recording_write();
  std::stop_source cancel;
  auto import = std::async(std::launch::async, [&] {
    return vault_->with_import_connection(cancel.get_token(), [](Connection& db) -> Result<int> {
      TRY_VOID(db.exec_or_error("SELECT 1"));
      return 7;
    });
  });
  EXPECT_EQ(import.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  vault_->end_recording_write();
  EXPECT_EQ(import.get().value(), 7);

  vault_->begin_recording_write();
  auto cancelled = std::async(std::launch::async, [&] {
    return vault_->with_import_connection(cancel.get_token(), [](Connection&) -> Result<int> { return 1; });
  });
  // The stop is requested before the waiters are woken. A waiter woken first would find nothing
  // changed and could go back to sleep with no later notice to wake it.
  cancel.request_stop();
  VaultLocks::notify_import_waiters(*vault_);
  EXPECT_EQ(cancelled.get().error(), WorkspaceError::cancelled("Audio import cancelled."));
  vault_->end_recording_write();
}

}  // namespace
}  // namespace talvorin::vault::testing
