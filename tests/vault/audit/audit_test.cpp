// The activity log on real encrypted files: chain and anchor, audited writes that fail
// closed, tampering found at open, a process that dies inside an anchored commit, and writes
// that a power cut kept from the disk.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/vault/audit/audit_fixture.hpp"
#include "tests/vault/audit/dying_anchor_store.hpp"
#include "vault/audit/activity_log.hpp"

namespace talvorin::vault::testing {
namespace {

using E = audit::AuditPersistenceError;
using K = da::AuditEventKind;

// The one sentence shown for many kinds of mismatch. The tests compare it in full, so rewording it
// means changing it here too.
constexpr const char* kAltered = "This activity log has been altered.";

// Changes one stored hash by a single bit and keeps its length, so the damage has to be found by
// comparing content. A column name cannot be a bound parameter, so it is joined into the SQL;
// callers pass literals.
void flip_blob_byte(Connection& conn, std::int64_t seq, const char* column, int index) {
  auto read = conn.prepare(std::string("SELECT ") + column + " FROM audit_events WHERE seq = ?1").value();
  read.bind(1, seq);
  ASSERT_EQ(read.step(), SQLITE_ROW);
  // The bytes are copied at once, because SQLite's blob pointer lasts only until the statement
  // moves on or is finalized.
  std::string bytes(static_cast<const char*>(sqlite3_column_blob(read.handle(), 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(read.handle(), 0)));
  // XOR with 1 changes the byte whatever its value, which writing a fixed value would not ensure.
  bytes[static_cast<std::size_t>(index)] = static_cast<char>(bytes[static_cast<std::size_t>(index)] ^ 0x01);
  auto write = conn.prepare(std::string("UPDATE audit_events SET ") + column + " = ?1 WHERE seq = ?2").value();
  sqlite3_bind_blob(write.handle(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  write.bind(2, seq);
  ASSERT_EQ(write.step(), SQLITE_DONE);
}

TEST_F(AuditVaultTest, FreshVaultStoresTheGenesisAnchorAndAnEmptyLog) {
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(admitted_head(), da::AuditHead::empty());
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(da::AuditHead::empty()));
  auto conn = raw();
  auto key_row = conn->prepare("SELECT value FROM meta WHERE key = 'audit_key_v1'").value();
  ASSERT_EQ(key_row.step(), SQLITE_ROW);
  const std::string hex = key_row.text(0);
  // 64 hex digits encode a key of 32 bytes.
  EXPECT_EQ(hex.size(), 64U);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(audit::verify_chain(*conn).value(), da::AuditHead::empty());
}

TEST_F(AuditVaultTest, AFreshVaultRefusesAnAnchorThatAlreadyExists) {
  // The anchor exists before the database file does. Even though it equals the genesis anchor that
  // a first open stores, it is refused, since a new vault expects to find none.
  ASSERT_TRUE(
      anchors_->compare_and_store(std::nullopt, da::AuditAnchor::committed(da::AuditHead::empty())).has_value());
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "The activity log anchor changed. Open the workspace again.");
  EXPECT_EQ(opened.error().code(), WorkspaceErrorCode::VaultUnreadable);
}

TEST_F(AuditVaultTest, RecordedEventsChainAndReopenCleanly) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(record(K::ClientCreated, uuid_of(7)).has_value());
  const da::AuditHead head = admitted_head();
  // The empty log has sequence 0 and each event adds one, so two events end at 2.
  EXPECT_EQ(head.sequence, 2U);
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(head));
  ASSERT_TRUE(vault_->lock().has_value());
  ASSERT_TRUE(open().has_value());
  // Locking and opening add no events of their own here; the head is the same in both sequence and
  // hash.
  EXPECT_EQ(admitted_head(), head);
  auto conn = raw();
  auto page = audit::list_recent(*conn, std::nullopt, 200).value();
  ASSERT_EQ(page.size(), 2U);
  // Pages run from the newest event to the oldest, so the second event recorded comes first.
  EXPECT_EQ(page[0].kind, K::ClientCreated);
  EXPECT_EQ(page[0].object, uuid_of(7));
  // The `before` bound is exclusive: nothing lies before sequence 1, and that is an empty page,
  // not an error.
  EXPECT_TRUE(audit::list_recent(*conn, 1, 10).value().empty());
  // A limit must lie from 1 to 200 and `before` must be at least 1. The 200 used above is the
  // largest limit accepted.
  for (auto [before, limit] :
       {std::pair<std::optional<std::int64_t>, std::uint16_t>{std::nullopt, 0}, {std::nullopt, 201}, {0, 10}}) {
    EXPECT_EQ(audit::list_recent(*conn, before, limit).error(), E::InvalidPage);
  }
}

TEST_F(AuditVaultTest, KeyRowMustHoldSixtyFourHexDigits) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  auto conn = raw();
  const std::string good(64, 'a');
  struct Case {
    std::string value;
    bool accepted;
  };
  // Both length limits are tried one digit off, then a full-length value with one letter outside
  // the hex range. Upper case is accepted on reading, although a new vault writes lower case.
  const Case cases[] = {
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(64, 'A'), true},
      {good, true},
  };
  for (const auto& c : cases) {
    auto stmt = conn->prepare("UPDATE meta SET value = ?1 WHERE key = 'audit_key_v1'").value();
    stmt.bind(1, c.value);
    ASSERT_EQ(stmt.step(), SQLITE_DONE);
    auto key = audit::read_key(*conn);
    EXPECT_EQ(key.has_value(), c.accepted) << c.value;
    if (!c.accepted) {
      EXPECT_EQ(key.error(), E::KeyUnavailable);
    }
  }
}

TEST_F(AuditVaultTest, AppendAfterTheWrongHeadInsertsNothing) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  auto conn = raw();
  // BEGIN IMMEDIATE takes the write lock at once, so no other writer can change the head between
  // the check and the insert.
  ASSERT_EQ(conn->exec("BEGIN IMMEDIATE"), SQLITE_OK);
  // The log stands at sequence 1 while the caller claims it is empty. The append compares that
  // claim with the stored log and refuses.
  EXPECT_EQ(audit::append(*conn, da::AuditHead::empty(), {now_ms(), std::nullopt, K::Locked}).error(), E::Altered);
  conn->rollback_if_open();
  EXPECT_EQ(audit::list_recent(*conn, std::nullopt, 10).value().size(), 1U);
}

TEST_F(AuditVaultTest, ACommitWhileAnEarlierOneIsUnresolvedCommitsNothing) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  auto conn = raw();
  const da::AuditHead empty = da::AuditHead::empty();
  ASSERT_EQ(conn->exec("BEGIN IMMEDIATE"), SQLITE_OK);
  // This event exists only inside the open transaction; nothing is committed until
  // commit_with_anchor succeeds.
  const auto next = audit::append(*conn, empty, {now_ms(), std::nullopt, K::Unlocked}).value();
  // A different unfinished commit: the keyring will say that a step from 0 to 5 is under way,
  // while this connection is about to take the step from 0 to 1.
  const da::AuditHead other{5, next.hash};
  ASSERT_TRUE(anchors_->compare_and_store(da::AuditAnchor::committed(empty), da::AuditAnchor::pending(empty, other))
                  .has_value());
  // The anchor has to be moved before the database commits. It cannot be moved here, since the
  // stored one is pending and not the committed empty head.
  EXPECT_EQ(audit::commit_with_anchor(*conn, empty, next, *anchors_).error(), E::UncertainCommit);
  // Autocommit being back on shows that the failed call ended the transaction itself, so the
  // caller has none left to roll back.
  EXPECT_TRUE(conn->autocommit());
  EXPECT_EQ(audit::read_head(*conn).value(), empty);
}

// Each case changes the stored log or its anchor after four recorded events; the next open
// must refuse with the altered sentence.
TEST_F(AuditVaultTest, TamperingIsFoundAtOpen) {
  struct Case {
    const char* name;
    std::function<void(AuditVaultTest&, Connection&, const da::AuditHead& earlier)> tamper;
  };
  // The first cases edit a record and leave its stored hash alone. Deleting the newest event
  // leaves three records that still link up, and there it is the anchor at sequence 4 that
  // disagrees. The last case is the reverse: four records, with the anchor moved back to 2.
  const Case cases[] = {
      {"time changed",
       [](auto&, Connection& c, auto&) {
         ASSERT_EQ(c.exec("UPDATE audit_events SET at = at + 1 WHERE seq = 2"), SQLITE_OK);
       }},
      {"kind swapped",
       [](auto&, Connection& c, auto&) {
         ASSERT_EQ(c.exec("UPDATE audit_events SET kind = 'signed_in' WHERE seq = 1"), SQLITE_OK);
       }},
      {"object in upper case",
       [](auto&, Connection& c, auto&) {
         // Event 2 was recorded with uuid_of(0xab), whose text consists of letters, so upper()
         // does change it. It still names the same UUID, yet the change is refused.
         ASSERT_EQ(c.exec("UPDATE audit_events SET object_id = upper(object_id) WHERE seq = 2"), SQLITE_OK);
       }},
      {"object changed",
       [](auto&, Connection& c, auto&) {
         ASSERT_EQ(c.exec("UPDATE audit_events SET object_id = '07070707-0707-0707-0707-070707070708' WHERE seq = 2"),
                   SQLITE_OK);
       }},
      {"byte of a previous hash", [](auto&, Connection& c, auto&) { flip_blob_byte(c, 3, "prev_hash", 31); }},
      {"byte of a middle hash", [](auto&, Connection& c, auto&) { flip_blob_byte(c, 2, "hash", 0); }},
      {"byte of the newest hash", [](auto&, Connection& c, auto&) { flip_blob_byte(c, 4, "hash", 17); }},
      {"middle event deleted",
       [](auto&, Connection& c, auto&) { ASSERT_EQ(c.exec("DELETE FROM audit_events WHERE seq = 2"), SQLITE_OK); }},
      {"newest event deleted",
       [](auto&, Connection& c, auto&) { ASSERT_EQ(c.exec("DELETE FROM audit_events WHERE seq = 4"), SQLITE_OK); }},
      {"events moved",
       [](auto&, Connection& c, auto&) {
         // Swaps records 2 and 3. The detour through 100 means that two rows never carry the same
         // seq along the way.
         ASSERT_EQ(
             c.exec("UPDATE audit_events SET seq = 100 WHERE seq = 2; UPDATE audit_events SET seq = 2 WHERE seq = 3;"
                    "UPDATE audit_events SET seq = 3 WHERE seq = 100"),
             SQLITE_OK);
       }},
      {"anchor rolled back",
       [](AuditVaultTest& t, Connection&, const da::AuditHead& earlier) {
         // The store permits a move to a lower sequence as long as the expected anchor matches.
         // Noticing the rollback is therefore left to the open.
         ASSERT_TRUE(t.anchors_->compare_and_store(t.stored_anchor(), da::AuditAnchor::committed(earlier)).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new vault, directory and keyring, so damage from one cannot explain
    // the refusal in the next. The vault goes first, while its directory still exists.
    vault_.reset();
    fs::remove_all(dir_);
    SetUp();
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(record(K::Unlocked).has_value());
    ASSERT_TRUE(record(K::ClientCreated, uuid_of(0xab)).has_value());
    const da::AuditHead earlier = admitted_head();
    ASSERT_TRUE(record(K::SessionCreated, uuid_of(9)).has_value());
    ASSERT_TRUE(record(K::Locked).has_value());
    ASSERT_TRUE(vault_->lock().has_value());
    {
      // The block closes this connection before the vault is opened again.
      auto conn = raw();
      c.tamper(*this, *conn, earlier);
    }
    auto opened = open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), kAltered);
    EXPECT_EQ(opened.error().code(), WorkspaceErrorCode::VaultUnreadable);
  }
}

TEST_F(AuditVaultTest, AnOlderCopyOfTheDatabaseIsRefused) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  // The copy holds one event and the keyring will end at two. The copy is a consistent database
  // with an unbroken chain, so nothing inside it shows its age.
  const fs::path copy = dir_ / "older.db";
  fs::copy_file(vault_->database_path(), copy);
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Locked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  // The newer write-ahead log must go, or SQLite could apply its pages to the older file put in
  // its place.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(vault_->database_path().string() + suffix);
  fs::copy_file(copy, vault_->database_path(), fs::copy_options::overwrite_existing);
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), kAltered);
}

TEST_F(AuditVaultTest, AWriteAfterTheLogChangedUnderneathFailsClosedOnce) {
  int calls = 0;
  // Attached before the open, so that the handler is there when the write fails. It counts its
  // calls to show that one failure is reported once.
  vault_->attach_audit_failure_handler(std::make_shared<std::function<void()>>([&] { ++calls; }));
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(record(K::Locked).has_value());
  {
    auto conn = raw();
    // The vault still holds head 2 while the newest stored record is now 1, so the next append
    // finds a log that does not end where it should.
    ASSERT_EQ(conn->exec("DELETE FROM audit_events WHERE seq = 2"), SQLITE_OK);
  }
  auto written = record(K::Unlocked);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), kAltered);
  EXPECT_EQ(calls, 1);
  // The failed write also closes the vault, so nothing more can be written on top of a log that no
  // longer matches.
  EXPECT_FALSE(vault_->ready());
  EXPECT_TRUE(vault_->is_cryptographically_closed());
  auto again = record(K::Unlocked);
  ASSERT_FALSE(again.has_value());
  // The closed vault repeats the original reason, and the handler is not called a second time.
  EXPECT_EQ(again.error().message(), kAltered);
  EXPECT_EQ(calls, 1);
}

TEST_F(AuditVaultTest, AnAnchorMovedByAnotherProcessFailsTheNextWrite) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  const da::AuditHead head = admitted_head();
  // The database is untouched; only the keyring moves, to a pending step from 1 to 2. The vault
  // still expects the committed head 1.
  ASSERT_TRUE(
      anchors_->compare_and_store(da::AuditAnchor::committed(head), da::AuditAnchor::pending(head, {2, head.hash}))
          .has_value());
  auto written = record(K::Locked);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "The activity log anchor changed. Open the workspace again.");
}

TEST_F(AuditVaultTest, AuditedWritesCheckTheirEventsAndObjects) {
  ASSERT_TRUE(open().has_value());
  struct Case {
    const char* name;
    std::function<Result<da::AuditHead>(Connection&, const da::AuditHead&)> append;
    const char* refusal;  // none: accepted
  };
  // A kind either requires an object or forbids one, and the nil UUID does not count as one. Text
  // that is no UUID is refused with a sentence of its own, while upper case is accepted.
  const Case cases[] = {
      {"client kind without object",
       [](auto& tx, auto& h) { return append_audit_event(tx, h, K::ClientUpdated, std::nullopt); },
       "The activity log event is invalid."},
      {"workspace kind with object",
       [](auto& tx, auto& h) { return append_audit_event(tx, h, K::Unlocked, uuid_of(1)); },
       "The activity log event is invalid."},
      {"nil object", [](auto& tx, auto& h) { return append_audit_event(tx, h, K::ClientUpdated, domain::Uuid{}); },
       "The activity log event is invalid."},
      {"object not a UUID", [](auto& tx, auto& h) { return append_audit_object(tx, h, K::ClientUpdated, "client-1"); },
       "The activity log object is invalid."},
      {"upper-case object",
       [](auto& tx, auto& h) {
         return append_audit_object(tx, h, K::ClientUpdated, "ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const da::AuditHead before = admitted_head();
    auto outcome = with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) -> Status {
      // Assigning to `head` tells the surrounding transaction which head to anchor. On a refusal
      // TRY returns before the assignment, so the old head stays.
      head = TRY(c.append(tx, head));
      return {};
    });
    if (c.refusal != nullptr) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.refusal);
      EXPECT_EQ(admitted_head(), before);
    } else {
      ASSERT_TRUE(outcome.has_value());
      auto conn = raw();
      auto stored = conn->prepare("SELECT object_id FROM audit_events ORDER BY seq DESC LIMIT 1").value();
      ASSERT_EQ(stored.step(), SQLITE_ROW);
      // The object is stored in lower case. This matters because a stored row in upper case is
      // taken for tampering at the next open.
      EXPECT_EQ(stored.text(0), "abcdefab-cdef-abcd-efab-cdefabcdefab");
    }
  }
  // A refused event is the caller's mistake and not a damaged log, so the vault stays open through
  // all five cases.
  EXPECT_TRUE(vault_->ready());
}

TEST_F(AuditVaultTest, TheAnchorStoreIsInstalledOnlyWhileClosedOrForTheSameStore) {
  // It reads the same keyring item as `anchors_`, but it is another object, and that is enough for
  // an open vault to refuse it.
  auto other = std::make_shared<audit::KeychainAuditAnchorStore>(keyring_, *identity_);
  ASSERT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
  ASSERT_TRUE(open().has_value());
  EXPECT_TRUE(vault_->install_audit_store(test_owner(), anchors_).has_value());
  auto refused = vault_->install_audit_store(test_owner(), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Lock the workspace before changing its activity log.");
  EXPECT_EQ(vault_->audit_anchor_store().value().get(), anchors_.get());
}

TEST_F(AuditVaultTest, AProcessThatDiesInsideAnAnchoredCommitIsRecoveredOrRefusedAtTheNextOpen) {
  struct Case {
    const char* name;
    int call;                // 1: the pending anchor, 2: the committed anchor
    bool after;              // dies after the call took effect
    const char* plain_open;  // none: the open succeeds
    // Read only where the plain open succeeds, so the 0 in the refused case is not checked.
    std::uint64_t head;      // the admitted head after a successful open
  };
  // The child tries to take the log from 1 to 2: pending anchor, database commit, committed
  // anchor. Dying before the first step leaves 1 on both sides. Dying after it leaves a database
  // at 1 and a keyring that announces 2, which needs authentication. Once the database has
  // committed, both sides know 2 and a plain open completes the step.
  const Case cases[] = {
      {"before the pending anchor", 1, false, nullptr, 1},
      {"after the pending anchor, before the database commit", 1, true,
       "The activity log needs authenticated recovery.", 0},
      {"after the database commit, before the committed anchor", 2, false, nullptr, 2},
      {"after the committed anchor", 2, true, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault_.reset();
    fs::remove_all(dir_);
    SetUp();
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(record(K::Unlocked).has_value());
    const da::AuditHead previous = admitted_head();
    ASSERT_TRUE(vault_->lock().has_value());

    // The vault is locked before the fork, because an open SQLite connection must not be carried
    // into a child process. The child builds a vault of its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto vault = make_vault();
      auto dying = std::make_shared<DyingAnchorStore>(anchors_, c.call, c.after);
      if (!open_audited(*vault, fixed_key(1), test_owner(), dying)) _exit(1);
      (void)audit::activity_log::record_activity(*vault, {now_ms(), uuid_of(3), K::ClientCreated});
      // _exit skips the destructors and the test framework's own ending, so the child neither
      // cleans up the shared directory nor reports results. Codes 1 and 2 mean that the planned
      // death did not happen.
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Without this check a child that failed early would leave the log at 1 and could pass for the
    // first case.
    ASSERT_EQ(WEXITSTATUS(status), DyingAnchorStore::kDied);

    // Uses the ordinary store on the same keyring file, so it sees what the child managed to
    // write.
    auto opened = open();
    if (c.plain_open == nullptr) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(admitted_head().sequence, c.head);
      EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(admitted_head()));
      if (c.head == 1) {
        // Compares the hash as well: nothing of the child's event has remained.
        EXPECT_EQ(admitted_head(), previous);
      }
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.plain_open);
    // Without an event to record, authentication alone does not settle it.
    auto unrecorded = open(nullptr, true, std::nullopt);
    ASSERT_FALSE(unrecorded.has_value());
    EXPECT_EQ(unrecorded.error().message(), kAltered);
    // The recovery event follows the last committed head, so it takes sequence 2, the place of the
    // event that was never committed.
    ASSERT_TRUE(open(nullptr, true, da::AuditEvent{now_ms(), std::nullopt, K::AuditRecovered}).has_value());
    EXPECT_EQ(admitted_head().sequence, previous.sequence + 1);
    EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(admitted_head()));
    auto conn = raw();
    EXPECT_EQ(audit::list_recent(*conn, std::nullopt, 1).value().at(0).kind, K::AuditRecovered);
    ASSERT_TRUE(vault_->lock().has_value());
    // After recovery the anchor is committed again, so a plain open suffices.
    EXPECT_TRUE(open().has_value());
  }
}

// The first open of a new vault dies before or after storing its genesis anchor: the next open
// anchors the empty log, or finds it anchored. A log with records whose anchor is gone is refused.
TEST_F(AuditVaultTest, AFirstOpenThatDiesAtItsGenesisAnchorOpensAtTheNextStart) {
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "after the genesis anchor" : "before the genesis anchor");
    vault_.reset();
    fs::remove_all(dir_);
    SetUp();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto vault = make_vault();
      (void)open_audited(*vault, fixed_key(1), test_owner(), std::make_shared<DyingAnchorStore>(anchors_, 1, after));
      // Reached only if the store did not end the process, and then the exit code check in the
      // parent fails.
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), DyingAnchorStore::kDied);
    // The file was created before the anchor was attempted, so the next open does not count as
    // fresh. That is why a genesis anchor already present is accepted here.
    ASSERT_TRUE(fs::exists(vault_->database_path()));
    EXPECT_EQ(stored_anchor().has_value(), after);

    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(da::AuditHead::empty()));
    // Also prepares the check after the loop, which needs a log with at least one record.
    ASSERT_TRUE(record(K::Unlocked).has_value());
  }
  ASSERT_TRUE(vault_->lock().has_value());
  const auto address = identity_->address({SecurityItemKind::AuditAnchor, {}});
  // The inner value confirms that there was an item to remove, so the refusal below is due to its
  // absence.
  ASSERT_TRUE(keyring_->remove(address.service, address.account).value());
  auto refused = open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The activity log anchor is missing.");
}

// A power cut loses what was written but not yet on the disk: the database's newest commits, or
// the keyring's newest write. Each side is put back to a copy taken earlier, as the cut leaves it.
class LostWritesTest : public AuditVaultTest {
 public:
  // The database's files as they are now, with the vault locked.
  void save_database(const fs::path& to) {
    fs::create_directories(to);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = vault_->database_path().string() + suffix;
      // An older copy is removed even when the file no longer exists, so the directory holds
      // exactly the files of this moment.
      fs::remove(to / file.filename());
      if (fs::exists(file)) fs::copy_file(file, to / file.filename());
    }
  }
  void put_back_database(const fs::path& from) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path file = vault_->database_path().string() + suffix;
      // Removed before asking whether the copy has one. A newer -wal or -shm left beside an older
      // database would mix two states.
      fs::remove(file);
      if (fs::exists(from / file.filename())) fs::copy_file(from / file.filename(), file);
    }
  }
  // The keyring as if its writes since `anchor` never reached the disk.
  void put_back_anchor(const da::AuditAnchor& anchor) {
    // The current anchor is passed as the expected one, so the exchange goes through whichever way
    // the sequence moves.
    ASSERT_TRUE(anchors_->compare_and_store(stored_anchor(), anchor).has_value());
  }
  // What the caller offers for recording. Admission may store another kind in its place: when
  // commits were lost, the new record is an AuditTailLost.
  da::AuditEvent unlock_event() const { return {now_ms(), std::nullopt, K::AuditRecovered}; }
  std::uint64_t lost_entries() {
    auto locked = VaultLocks::state(*vault_).lock();
    // Describes the latest open and not the log's whole history: an open that finds nothing
    // missing gives 0.
    return std::get<VaultOpen>(*locked.guard).audit.lost_entries;
  }
  da::AuditRecord newest_record() {
    auto conn = raw();
    return audit::list_recent(*conn, std::nullopt, 1).value().at(0);
  }
};

TEST_F(LostWritesTest, ADatabaseThatLostItsNewestCommitsOpensAfterAuthenticationWithTheLossRecorded) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(record(K::ClientCreated, uuid_of(7)).has_value());
  const da::AuditHead survived = admitted_head();
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "before");

  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::ClientUpdated, uuid_of(7)).has_value());
  ASSERT_TRUE(record(K::Locked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  // Shows that the keyring holds a finished commit at 4, so going back to the copy at 2 is a real
  // loss and not an interrupted commit.
  ASSERT_EQ(std::get<da::CommittedAnchor>(stored_anchor().value().state).head.sequence, 4U);
  put_back_database(dir_ / "before");

  // Without authentication, and without an event to record it, the loss is not taken.
  auto plain = open();
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), kAltered);
  auto unrecorded = open(nullptr, true, std::nullopt);
  ASSERT_FALSE(unrecorded.has_value());
  EXPECT_EQ(unrecorded.error().message(), kAltered);

  ASSERT_TRUE(open(nullptr, true, unlock_event()).has_value());
  // The log continues from what survived: the new record takes sequence 3, which one of the lost
  // events had before.
  EXPECT_EQ(admitted_head().sequence, survived.sequence + 1);
  // The anchor stood at 4 and the database at 2, so two entries are missing.
  EXPECT_EQ(lost_entries(), 2U);
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(admitted_head()));
  const da::AuditRecord lost = newest_record();
  EXPECT_EQ(lost.kind, K::AuditTailLost);
  // The new record links to the surviving head, so the chain has no gap although two events are
  // gone.
  EXPECT_EQ(lost.prev_hash, survived.hash);
  {
    auto conn = raw();
    // The range names the first and last lost sequences. It includes 3, the number this record now
    // bears itself.
    EXPECT_EQ(audit::read_lost_tail(*conn, lost.sequence).value(), (audit::LostTail{3, 4}));
    EXPECT_EQ(audit::activity_log::display_row(*conn, lost).value().object_name, "Entries 3 to 4");
  }

  // The log goes on from there and opens as usual afterwards.
  ASSERT_TRUE(record(K::ClientUpdated, uuid_of(7)).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(admitted_head().sequence, survived.sequence + 2);
  // The loss was settled and anchored by the earlier open, so this one finds nothing missing and
  // counts none.
  EXPECT_EQ(lost_entries(), 0U);
}

TEST_F(LostWritesTest, AChainThatIsNotAnEarlierPointOfTheAnchoredOneStaysRefused) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(record(K::ClientCreated, uuid_of(7)).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "two");
  // Anchors are kept along with the copies, since a database opens normally only beside an anchor
  // that matches it.
  const da::AuditAnchor at_two = stored_anchor().value();
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::ClientUpdated, uuid_of(7)).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "three");
  const da::AuditAnchor at_three = stored_anchor().value();

  // A second line from the copy at two: records 3 and 4 that the anchor never held.
  put_back_database(dir_ / "two");
  // With both sides back at 2 the plain open succeeds, and the history can branch from there.
  put_back_anchor(at_two);
  ASSERT_TRUE(open().has_value());
  // A different kind from the first line's third record, so the two chains share records 1 and 2
  // and part at 3.
  ASSERT_TRUE(record(K::ClientArchived, uuid_of(7)).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "other three");
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Locked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "other four");

  struct Case {
    const char* name;
    const char* database;
    std::function<void(Connection&)> change;  // applied to the database after it is put back
  };
  // The anchor is at 3 throughout. The first two databases are unbroken chains, one as long as the
  // anchored one and one longer, but their third record is another. The last two are shorter, as
  // after a real loss, but their own chain is damaged.
  const Case cases[] = {
      {"another record at the anchor's place", "other three", nullptr},
      {"a chain that runs past the anchor on another line", "other four", nullptr},
      {"an earlier record changed", "two",
       [](Connection& db) { ASSERT_EQ(db.exec("UPDATE audit_events SET at = at + 1 WHERE seq = 1"), SQLITE_OK); }},
      {"an earlier record removed", "two",
       [](Connection& db) { ASSERT_EQ(db.exec("DELETE FROM audit_events WHERE seq = 1"), SQLITE_OK); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back_database(dir_ / c.database);
    put_back_anchor(at_three);
    // A std::function made from nullptr is empty and tests false, so the first two databases are
    // used as copied.
    if (c.change) {
      auto db = raw();
      c.change(*db);
    }
    auto refused = open(nullptr, true, unlock_event());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), kAltered);
    // A refused open leaves the keyring as it found it, so the evidence of the mismatch is not
    // overwritten.
    EXPECT_EQ(stored_anchor(), at_three);
  }

  // Another owner's database, under the same key, is refused before its log is read.
  put_back_database(dir_ / "two");
  auto other = raw();
  ASSERT_EQ(other->exec("UPDATE meta SET value = 'someone else' WHERE key = 'owner_subject'"), SQLITE_OK);
  // Closes the extra connection before the vault opens the same files.
  other.reset();
  ASSERT_FALSE(open(nullptr, true, unlock_event()).has_value());
  EXPECT_EQ(stored_anchor(), at_three);
  put_back_database(dir_ / "three");
  // The matching copy opens without authentication, so none of the refusals above harmed the
  // anchor.
  ASSERT_TRUE(open().has_value());
}

// The two sides of one anchored commit, each losing its newest write or keeping it: the
// database's commit of `next`, and the keyring's writes of the pending and committed anchors.
TEST_F(LostWritesTest, EitherSideLosingItsNewestWriteIsSettledByTheTwoPhaseAnchor) {
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::Unlocked).has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  // Three copies are taken, at sequence 1 ("older"), 2 ("previous") and 3 ("next"). The commit
  // under test is the step from 2 to 3.
  save_database(dir_ / "older");
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::ClientCreated, uuid_of(7)).has_value());
  const da::AuditHead previous = admitted_head();
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "previous");
  ASSERT_TRUE(open().has_value());
  ASSERT_TRUE(record(K::ClientUpdated, uuid_of(7)).has_value());
  const da::AuditHead next = admitted_head();
  ASSERT_TRUE(vault_->lock().has_value());
  save_database(dir_ / "next");

  struct Case {
    const char* name;
    const char* database;
    da::AuditAnchor anchor;
    const char* plain_open;     // none: opens as it is
    std::optional<K> recorded;  // after authentication: the event that settles it; none: refused
    std::uint64_t lost;
  };
  // Read each row as database against keyring. 3 against pending 2 to 3 is finished by a plain
  // open. 2 against the same pending anchor lost nothing confirmed, so it counts 0. 2 against
  // committed 3 lost one, and 1 against pending 2 to 3 lost two. 3 against committed 2 runs past
  // the anchor, and even authentication does not settle that.
  const Case cases[] = {
      {"the keyring lost the committed anchor", "next", da::AuditAnchor::pending(previous, next), nullptr, std::nullopt,
       0},
      {"the database lost the commit, the keyring kept the pending anchor", "previous",
       da::AuditAnchor::pending(previous, next), "The activity log needs authenticated recovery.", K::AuditRecovered,
       0},
      {"the database lost the commit, the keyring kept the committed anchor", "previous",
       da::AuditAnchor::committed(next), kAltered, K::AuditTailLost, 1},
      {"the database lost two commits, the keyring kept the pending anchor", "older",
       da::AuditAnchor::pending(previous, next), kAltered, K::AuditTailLost, 2},
      {"the keyring lost both writes of a commit the database kept", "next", da::AuditAnchor::committed(previous),
       kAltered, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back_database(dir_ / c.database);
    put_back_anchor(c.anchor);
    auto plain = open();
    if (c.plain_open == nullptr) {
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      EXPECT_EQ(admitted_head(), next);
      // The plain open completes the second phase itself and replaces the pending anchor with the
      // committed one.
      EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(next));
      ASSERT_TRUE(vault_->lock().has_value());
      continue;
    }
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), c.plain_open);
    // Runs on the state the refused plain open left behind, so this also shows that the refusal
    // did not spoil a later recovery.
    auto authenticated = open(nullptr, true, unlock_event());
    if (!c.recorded) {
      ASSERT_FALSE(authenticated.has_value());
      EXPECT_EQ(authenticated.error().message(), kAltered);
      // The anchor is still the one put in place for this case; a refusal does not move it forward
      // to the database's head.
      EXPECT_EQ(stored_anchor(), c.anchor);
      continue;
    }
    ASSERT_TRUE(authenticated.has_value()) << authenticated.error().message();
    EXPECT_EQ(newest_record().kind, *c.recorded);
    EXPECT_EQ(lost_entries(), c.lost);
    EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(admitted_head()));
    // The vault must be closed before the next round exchanges its database files.
    ASSERT_TRUE(vault_->lock().has_value());
  }
}

}  // namespace
}  // namespace talvorin::vault::testing
