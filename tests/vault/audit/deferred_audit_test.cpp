// Events kept while the workspace was locked reach the activity log exactly once, however
// often the same or a grown batch is presented.
#include "domain/app_lock/app_lock_batches.hpp"
#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/audit/deferred_audit.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dl = domain::app_lock;
using domain::Uuid;

// The two times lie 50,000 ms apart, so an event stamped with the last attempt cannot be mistaken
// for one stamped with the first.
constexpr std::int64_t kFirst = 1'700'000'000'000;
constexpr std::int64_t kLast = 1'700'000'050'000;

// Derives time and kind from the sequence, so expected events can be worked out by hand: 5 gives a
// sign-in at kFirst + 5, 6 a sign-out at kFirst + 6. The sequences are not checked, which lets
// tests build batches with gaps or none at all.
dl::LifecycleBatch lifecycle(std::uint8_t id, std::vector<std::uint32_t> sequences) {
  dl::LifecycleBatch batch{uuid_of(id), {}};
  for (auto sequence : sequences) {
    batch.records.push_back(
        {sequence, kFirst + sequence, sequence % 2 == 1 ? dl::LifecycleKind::SignedIn : dl::LifecycleKind::SignedOut});
  }
  return batch;
}

// Flushes take one of two routes: flushed() goes through the vault's audited transaction and
// commits on success, while refused() uses a raw connection and always rolls back. Results are
// read back with plain SQL rather than through the code under test.
class DeferredAuditTest : public AuditVaultTest {
 public:
  void SetUp() override {
    AuditVaultTest::SetUp();
    ASSERT_TRUE(open().has_value());
  }
  // One audited write that flushes, the way the workspace does at unlock.
  template <class Flush>
  Status flushed(Flush&& flush) {
    return with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) -> Status {
      auto next = flush(tx, head);
      if (!next) return std::unexpected(audit::to_workspace_error(next.error()));
      // The flush sees the head as const and returns the advanced one, so it has to be handed back
      // through the reference. On an error the head stays as it was.
      head = *next;
      return {};
    });
  }
  Status failures(const dl::FailureBatch& batch) {
    return flushed([&](Connection& tx, const da::AuditHead& head) {
      return audit::app_lock_audit::flush_failures(tx, batch, head);
    });
  }
  Status lifecycle_flush(const dl::LifecycleBatch& batch) {
    return flushed(
        [&](Connection& tx, const da::AuditHead& head) { return audit::lifecycle_audit::flush(tx, batch, head); });
  }
  std::string scalar(const std::string& sql) {
    auto db = raw();
    auto stmt = db->prepare(sql).value();
    // A missing row and a NULL both read as an empty string. So receipt() gives "" when no receipt
    // is stored, and events() gives "" for an empty log, where group_concat yields NULL.
    return stmt.step() == SQLITE_ROW && !stmt.is_null(0) ? stmt.text(0) : "";
  }
  std::string events() {
    // The subquery sorts by seq so that the events are joined in the order they were appended.
    return scalar("SELECT group_concat(kind||'@'||at, ',') FROM (SELECT kind, at FROM audit_events ORDER BY seq)");
  }
  std::string receipt(std::string_view key) {
    return scalar("SELECT value FROM meta WHERE key='" + std::string(key) + "'");
  }
  // Writes the receipt directly and outside any flush, so its text may be malformed. The upsert
  // replaces a receipt that an earlier step left under the same key.
  void set_receipt(std::string_view key, const std::string& value) {
    auto db = raw();
    auto stmt =
        db->prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
            .value();
    stmt.bind(1, key).bind(2, value);
    ASSERT_EQ(stmt.step(), SQLITE_DONE);
  }
  // A refused flush, run on a connection of its own and rolled back: its error, nothing stored.
  template <class Flush>
  audit::AuditPersistenceError refused(Flush&& flush) {
    auto db = raw();
    EXPECT_EQ(db->exec("BEGIN IMMEDIATE"), SQLITE_OK);
    // The head is read after the write lock is taken, so no other writer can move it before the
    // flush uses it.
    auto head = audit::read_head(*db).value();
    auto result = flush(*db, head);
    db->rollback_if_open();
    EXPECT_FALSE(result.has_value());
    // If the flush wrongly succeeds there is no error to return. Storage stands in because the
    // callers expect Altered, so their own comparison fails as well.
    return result ? audit::AuditPersistenceError::Storage : result.error();
  }
};

TEST_F(DeferredAuditTest, FailedAttemptsAreAppendedOnceAndOnlyTheNewOnesAfterTheBatchGrew) {
  dl::FailureBatch batch{uuid_of(7), 3, kFirst, kLast};
  ASSERT_TRUE(failures(batch).has_value());
  const std::string at = std::to_string(kLast);
  // A failure batch carries a count and two times, not a time per attempt, so all three events
  // bear the time of the last one.
  EXPECT_EQ(events(), "unlock_failed@" + at + ",unlock_failed@" + at + ",unlock_failed@" + at);
  EXPECT_EQ(receipt(audit::app_lock_audit::kReceiptKey),
            R"({"batchId":")" + uuid_of(7).to_string() + R"(","flushedCount":3})");

  // The same batch again: 3 attempts less the 3 in the receipt leaves nothing to append.
  ASSERT_TRUE(failures(batch).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "3");
  // The batch keeps its id and grows from 3 to 5, so only the 2 attempts beyond the receipt are
  // added.
  batch.count = 5;
  ASSERT_TRUE(failures(batch).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "5");
  EXPECT_EQ(admitted_head().sequence, 5U);
  // The anchor has to keep step with the log: after the flushes it is committed at the same head,
  // sequence 5.
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(admitted_head()));

  // A new batch starts from zero and replaces the receipt.
  ASSERT_TRUE(failures(dl::FailureBatch{uuid_of(8), 1, kLast, kLast}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "6");
  EXPECT_EQ(receipt(audit::app_lock_audit::kReceiptKey),
            R"({"batchId":")" + uuid_of(8).to_string() + R"(","flushedCount":1})");
}

// The receipt moves only with the events: a transaction that did not commit flushed nothing.
TEST_F(DeferredAuditTest, ARolledBackFlushIsFlushedAgain) {
  const dl::FailureBatch batch{uuid_of(7), 2, kFirst, kLast};
  auto rolled_back = with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) -> Status {
    head = audit::app_lock_audit::flush_failures(tx, batch, head).value();
    // Returning an error after a successful flush is what makes the transaction roll back, taking
    // both events and the receipt with it.
    return std::unexpected(WorkspaceError::conflict("stop"));
  });
  ASSERT_FALSE(rolled_back.has_value());
  EXPECT_EQ(receipt(audit::app_lock_audit::kReceiptKey), "");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "0");
  // No receipt survived, so the batch counts as new and both attempts are appended.
  ASSERT_TRUE(failures(batch).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "2");
}

TEST_F(DeferredAuditTest, MalformedFailureBatchesAndReceiptsAreAltered) {
  struct Case {
    const char* name;
    dl::FailureBatch batch;
    std::string receipt;  // empty: none
  };
  // Receipts must name the batch's own id for their count to matter; one naming another valid
  // batch is ignored rather than refused.
  const std::string same = uuid_of(7).to_string();
  // Each row breaks one rule. In "receipt beyond the batch", for example, 3 attempts are said to
  // be flushed from a batch that holds 2.
  const Case cases[] = {
      {"no attempts", {uuid_of(7), 0, kFirst, kLast}, ""},
      {"1001 attempts", {uuid_of(7), 1001, kFirst, kLast}, ""},
      {"first after last", {uuid_of(7), 1, kLast, kFirst}, ""},
      {"nil batch", {Uuid{}, 1, kFirst, kLast}, ""},
      {"year 10000", {uuid_of(7), 1, kFirst, audit::kDeferredTimeBoundMs}, ""},
      {"negative time", {uuid_of(7), 1, -5, -1}, ""},
      {"receipt beyond the batch", {uuid_of(7), 2, kFirst, kLast}, R"({"batchId":")" + same + R"(","flushedCount":3})"},
      {"receipt with an extra key",
       {uuid_of(7), 2, kFirst, kLast},
       R"({"batchId":")" + same + R"(","flushedCount":1,"extra":0})"},
      {"receipt with a repeated key",
       {uuid_of(7), 2, kFirst, kLast},
       R"({"batchId":")" + same + R"(","flushedCount":1,"flushedCount":1})"},
      {"receipt counting zero", {uuid_of(7), 2, kFirst, kLast}, R"({"batchId":")" + same + R"(","flushedCount":0})"},
      {"receipt of the nil batch",
       {uuid_of(7), 2, kFirst, kLast},
       R"({"batchId":"00000000-0000-0000-0000-000000000000","flushedCount":1})"},
      {"receipt not JSON", {uuid_of(7), 2, kFirst, kLast}, "flushed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.receipt.empty()) set_receipt(audit::app_lock_audit::kReceiptKey, c.receipt);
    EXPECT_EQ(refused([&](Connection& tx, const da::AuditHead& head) {
                return audit::app_lock_audit::flush_failures(tx, c.batch, head);
              }),
              audit::AuditPersistenceError::Altered);
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "0");
    auto db = raw();
    // set_receipt() wrote its row outside the refused transaction, so the rollback leaves it
    // there. Without this delete it would carry over into the next case.
    ASSERT_EQ(db->exec("DELETE FROM meta WHERE key='app_lock_failure_flush_v1'"), SQLITE_OK);
  }
}

TEST_F(DeferredAuditTest, ReceiptsOfOtherBatchesOrTooLongAreStartedAfresh) {
  // Had this receipt been applied to batch 7, its count of 2 would have covered both attempts and
  // nothing would have been appended.
  set_receipt(audit::app_lock_audit::kReceiptKey,
              R"({"batchId":")" + uuid_of(9).to_string() + R"(","flushedCount":2})");
  ASSERT_TRUE(failures(dl::FailureBatch{uuid_of(7), 2, kFirst, kLast}).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "2");

  // Text of 257 characters is treated as no receipt at all, whereas the short non-JSON text in the
  // test above is refused as altered.
  set_receipt(audit::lifecycle_audit::kReceiptKey, std::string(257, ' '));
  ASSERT_TRUE(lifecycle_flush(lifecycle(3, {1})).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "3");
}

TEST_F(DeferredAuditTest, LifecycleRecordsAfterTheReceiptAreAppendedInOrder) {
  // Lifecycle receipts hold the last flushed sequence, not a count. With 4 stored, records 3 and 4
  // are skipped and only 5 is appended, although this log never held the other two. The batch may
  // also begin above 1.
  set_receipt(audit::lifecycle_audit::kReceiptKey,
              R"({"batchId":")" + uuid_of(3).to_string() + R"(","flushedThrough":4})");
  ASSERT_TRUE(lifecycle_flush(lifecycle(3, {3, 4, 5})).has_value());
  EXPECT_EQ(events(), "signed_in@" + std::to_string(kFirst + 5));
  EXPECT_EQ(receipt(audit::lifecycle_audit::kReceiptKey),
            R"({"batchId":")" + uuid_of(3).to_string() + R"(","flushedThrough":5})");

  // Record 6 is the only one past the receipt's 5. Presenting the same batch once more then adds
  // nothing, so the log stays at two events.
  ASSERT_TRUE(lifecycle_flush(lifecycle(3, {3, 4, 5, 6})).has_value());
  EXPECT_EQ(events(), "signed_in@" + std::to_string(kFirst + 5) + ",signed_out@" + std::to_string(kFirst + 6));
  ASSERT_TRUE(lifecycle_flush(lifecycle(3, {3, 4, 5, 6})).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "2");
}

TEST_F(DeferredAuditTest, MalformedLifecycleBatchesAreAltered) {
  std::vector<std::uint32_t> sixty_five;
  // The sequences run from 1 to 65 without a gap, so the number of records is the only thing
  // wrong.
  for (std::uint32_t i = 1; i <= 65; ++i) sixty_five.push_back(i);
  auto late = lifecycle(3, {1});
  // lifecycle() takes the time from the sequence, so an out-of-range time has to be set on an
  // otherwise valid batch.
  late.records[0].at_ms = audit::kDeferredTimeBoundMs;
  auto negative = lifecycle(3, {1});
  negative.records[0].at_ms = -1;
  struct Case {
    const char* name;
    dl::LifecycleBatch batch;
  };
  const Case cases[] = {
      {"a gap", lifecycle(3, {1, 3})},      {"65 records", lifecycle(3, sixty_five)}, {"no records", lifecycle(3, {})},
      {"sequence 0", lifecycle(3, {0, 1})}, {"nil batch", lifecycle(0, {1})},         {"year 10000", late},
      {"negative time", negative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused([&](Connection& tx, const da::AuditHead& head) {
                return audit::lifecycle_audit::flush(tx, c.batch, head);
              }),
              audit::AuditPersistenceError::Altered);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events"), "0");
}

// A malformed batch inside the workspace's audited write closes the vault with the sentence.
TEST_F(DeferredAuditTest, AnAlteredBatchFailsTheVaultClosed) {
  // This goes through the vault instead of refused(), so the persistence error arrives as a
  // workspace error. Unlike the conflict in the rollback test, after which the vault still
  // accepted a flush, this one leaves the vault not ready.
  auto refused = failures(dl::FailureBatch{uuid_of(7), 0, kFirst, kLast});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultUnreadable);
  EXPECT_EQ(refused.error().message(), "This activity log has been altered.");
  EXPECT_FALSE(vault_->ready());
}

}  // namespace
}  // namespace talvorin::vault::testing
