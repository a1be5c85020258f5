/*
 * Runs the journal store over an in-memory keychain, from a missing journal through an empty one
 * to a batch of records and back to empty. A reservation hands out its receipt ahead of the
 * commit; committing adds the record, while dropping the reservation leaves the journal empty, and
 * its receipt can still be applied afterwards. Store and test share one keychain object, so a test
 * can also plant stored text directly.
 */
#include "security/app_lock/pending_lifecycle_store.hpp"

#include <gtest/gtest.h>

#include "platform/keychain/keychain_memory.hpp"

namespace talvorin::security::app_lock {
namespace {

using domain::app_lock::LifecycleKind;

// Members initialize in declaration order, so the keychain and the identity must stay above the
// store that is built from them.
struct Fixture {
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  vault::SecurityIdentity identity = *vault::SecurityIdentity::for_owner(
      "com.example.app", *vault::VaultOwner::create("https://id.example.test", "alex"));
  std::shared_ptr<PendingLifecycleStore> store = std::make_shared<PendingLifecycleStore>(keychain, identity);
};

TEST(PendingLifecycleStore, SignInReservationCommitsOnceAndReceiptsApplyIdempotently) {
  Fixture f;
  EXPECT_EQ(f.store->pending().error(), LifecycleStoreError::Missing);
  ASSERT_TRUE(f.store->initialize_empty().has_value());
  EXPECT_EQ(f.store->initialize_empty().error(), LifecycleStoreError::Changed);
  EXPECT_FALSE(f.store->pending()->has_value());

  auto reserved = f.store->reserve_sign_in(1000);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->receipt().sequence, 1u);
  // While the reservation is open an append is refused with Changed; the same kind of append goes
  // through after the commit.
  EXPECT_EQ(f.store->append(LifecycleKind::SignedOut, 1).error(), LifecycleStoreError::Changed);
  // Copied out first, because commit is called on an rvalue and uses the reservation up.
  const auto receipt = reserved->receipt();
  ASSERT_TRUE(std::move(*reserved).commit().has_value());
  auto batch = **f.store->pending();
  ASSERT_EQ(batch.records.size(), 1u);
  EXPECT_EQ(batch.id, receipt.batch_id);
  EXPECT_TRUE(f.store->ensure_sign_in_receipt(receipt).has_value());  // already there
  EXPECT_EQ((**f.store->pending()).records.size(), 1u);

  ASSERT_TRUE(f.store->append(LifecycleKind::SignedOut, 2000).has_value());
  ASSERT_TRUE(f.store->append(LifecycleKind::SignedOut, 3000).has_value());  // same kind twice: one record
  EXPECT_EQ((**f.store->pending()).records.size(), 2u);

  ASSERT_TRUE(f.store->clear_flushed(**f.store->pending()).has_value());
  EXPECT_FALSE(f.store->pending()->has_value());
}

TEST(PendingLifecycleStore, DroppedReservationFreesTheStoreAndAReceiptStartsABatch) {
  Fixture f;
  ASSERT_TRUE(f.store->initialize_empty().has_value());
  domain::audit::PendingSignInReceipt receipt;
  {
    // The inner scope ends the reservation without a commit; the receipt alone outlives it.
    auto reserved = f.store->reserve_sign_in(5);
    receipt = reserved->receipt();
  }
  EXPECT_FALSE(f.store->pending()->has_value());
  // With no batch stored, the receipt creates one. The second call finds its record there, so the
  // count stays at 1.
  ASSERT_TRUE(f.store->ensure_sign_in_receipt(receipt).has_value());
  ASSERT_TRUE(f.store->ensure_sign_in_receipt(receipt).has_value());
  EXPECT_EQ((**f.store->pending()).records.size(), 1u);
}

TEST(PendingLifecycleStore, AnotherOwnersJournalIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.store->initialize_empty().has_value());
  auto other_identity = *vault::SecurityIdentity::for_owner(
      "com.example.app", *vault::VaultOwner::create("https://id.example.test", "sam"));
  // Sam's journal lives at another address; copying Alex's record there reads as another owner's.
  const auto alex = f.identity.address({vault::SecurityItemKind::Lifecycle, {}});
  const auto sam = other_identity.address({vault::SecurityItemKind::Lifecycle, {}});
  auto text = *f.keychain->read(alex.service, alex.account);
  ASSERT_TRUE(f.keychain->write(sam.service, sam.account, text->view()).has_value());
  // This store reads Sam's own address, so the refusal has to come from what the record says, not
  // from where it lies.
  PendingLifecycleStore sams(f.keychain, other_identity);
  EXPECT_EQ(sams.pending().error(), LifecycleStoreError::DifferentAccount);
}

}  // namespace
}  // namespace talvorin::security::app_lock
