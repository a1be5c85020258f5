// The app-lock credential in the keyring: first write, optimistic revisions, owner binding and
// counters that outlive the store, on the real keyring daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/keychain/keychain_memory.hpp"
#include "platform/keychain/keychain_secret.hpp"
#include "vault/app_lock/keychain_credential_store.hpp"

namespace talvorin::vault {
namespace {

namespace al = domain::app_lock;
using Error = app_lock::CredentialStoreError;
using domain::app_lock::AppLockMethod;

// The issuer is fixed, so two owners in these tests differ by subject alone.
VaultOwner owner(const std::string& subject) { return VaultOwner::create("https://id.example.org", subject).value(); }

// A fresh application identifier per run so that runs never share keyring items.
SecurityIdentity identity_for(const std::string& subject) {
  // The process id is constant within a run, so TearDown can rebuild the same identities from the
  // subject and find the items a test wrote.
  const std::string app = "org.example.talvorin.credential" + std::to_string(getpid());
  return SecurityIdentity::for_owner(app, owner(subject)).value();
}

// Runs against the session's keyring daemon. Tests write through the store, or straight through
// `keychain` when they need a record the store would not produce; TearDown removes the verifier
// items of both subjects used here.
class CredentialStoreOnKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("TALVORIN_TEST_KEYRING");
    // Opt-in: unset or other than "1" skips the test body. TearDown still runs after a skip.
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "no keyring daemon in this session";
  }
  void TearDown() override {
    for (const auto& identity : {identity_for("clinician-1"), identity_for("clinician-2")}) {
      // The result is dropped on purpose: a test may have left no item at this address, and a
      // skipped test has no daemon to ask.
      const auto address = identity.address({SecurityItemKind::Verifier, {}});
      (void)keychain->remove(address.service, address.account);
    }
  }
  std::shared_ptr<platform::keychain::Keychain> keychain =
      std::make_shared<platform::keychain::SecretServiceKeychain>();
};

TEST_F(CredentialStoreOnKeyring, FailedAttemptsSurviveANewStore) {
  const auto identity = identity_for("clinician-1");
  app_lock::KeychainCredentialStore store(keychain, identity);
  // An absent item is reported as Missing, apart from the Corrupt used for unreadable ones.
  EXPECT_EQ(store.load().error(), Error::Missing);
  ASSERT_TRUE(store.initialize_disabled());
  // Initialising is a first write and does not replace an existing item, so a repeat cannot reset
  // a credential.
  EXPECT_EQ(store.initialize_disabled().error(), Error::Changed);

  auto credential = store.load().value();
  EXPECT_EQ(credential.revision, 1u);
  EXPECT_EQ(credential.method, AppLockMethod::Off);
  auto verifier = al::SecretVerifier::create(AppLockMethod::Pin, core::secret::SecretString::copy_of("24681357"));
  ASSERT_TRUE(verifier);
  ASSERT_TRUE(credential.replace_verifier(AppLockMethod::Pin, std::move(*verifier), false, al::IdleMinutes::One));
  // A save raises the revision in the caller's object too: 1 becomes 2 here and 3 after the second
  // save, so the same object can be saved again without a reload.
  ASSERT_TRUE(store.save(credential));
  EXPECT_EQ(credential.revision, 2u);
  // The failures change the object in memory; the save below is what makes them last.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(credential.failed_secret(1'000'000));
  ASSERT_TRUE(store.save(credential));

  // As after a restart: a new store reads the same throttle.
  app_lock::KeychainCredentialStore reopened(std::make_shared<platform::keychain::SecretServiceKeychain>(), identity);
  // This store also has its own keychain object, so what it reads can come from the keyring alone.
  auto back = reopened.load().value();
  EXPECT_EQ(back.revision, 3u);
  EXPECT_EQ(back.attempts.failures, 5);
  // Asked at the very instant of the fifth failure, the gate still has its full wait of 30.
  EXPECT_EQ(back.gate(1'000'000), (al::UnlockGate{al::UnlockGate::Kind::Wait, 30}));
  ASSERT_TRUE(back.pending);
  EXPECT_EQ(back.pending->count, 5u);

  // Two holders of revision 3: the first write wins, the other must load again.
  ASSERT_TRUE(reopened.save(back));
  EXPECT_EQ(back.revision, 4u);
  // `credential` still carries revision 3 while the keyring holds 4, so the write is refused. The
  // refusal leaves the object's own revision at 3.
  EXPECT_EQ(store.save(credential).error(), Error::Changed);
  EXPECT_EQ(credential.revision, 3u);
}

TEST_F(CredentialStoreOnKeyring, ForeignOrDamagedItemsAreReportedAsSuch) {
  const auto first = identity_for("clinician-1");
  const auto second = identity_for("clinician-2");
  app_lock::KeychainCredentialStore store(keychain, first);
  ASSERT_TRUE(store.initialize_disabled());
  const auto address = first.address({SecurityItemKind::Verifier, {}});
  // Copied into a string because the view points into a temporary that ends with this statement.
  const std::string record(keychain->read(address.service, address.account).value()->view());

  const auto other_address = second.address({SecurityItemKind::Verifier, {}});
  // A well-formed record of the first owner placed at the second owner's address: it must fail on
  // its owner and not on its format.
  ASSERT_TRUE(keychain->write(other_address.service, other_address.account, record));
  app_lock::KeychainCredentialStore other(keychain, second);
  EXPECT_EQ(other.load().error(), Error::DifferentAccount);
  auto mine = store.load().value();
  // Saving checks the owner as well, so a credential loaded through one identity cannot be stored
  // through another.
  EXPECT_EQ(other.save(mine).error(), Error::DifferentAccount);

  struct Case {
    const char* name;
    std::string text;
  };
  // JSON allows trailing blanks, so the third case is refused for its length: the valid record is
  // followed by 4096 spaces.
  const Case cases[] = {{"not json", "{"}, {"empty", ""}, {"too long", record + std::string(4096, ' ')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain->write(address.service, address.account, c.text));
    EXPECT_EQ(store.load().error(), Error::Corrupt);
  }
}

// Recovery writes the disabled credential only over the very state seen before the prompt.
TEST_F(CredentialStoreOnKeyring, RecoveryWritesOnlyOverTheStateItSaw) {
  const auto first = identity_for("clinician-1");
  app_lock::KeychainCredentialStore store(keychain, first);
  const auto address = first.address({SecurityItemKind::Verifier, {}});
  ASSERT_TRUE(store.initialize_disabled());
  EXPECT_EQ(store.recovery_snapshot().error(), Error::Changed);  // readable: nothing to recover

  ASSERT_TRUE(keychain->write(address.service, address.account, "{damaged"));
  auto damaged = store.recovery_snapshot();
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->kind, app_lock::CredentialRecoverySnapshot::Kind::Corrupt);
  // Still damaged, but with different text. The snapshot is tied to the content it saw and not
  // merely to the Corrupt kind, so recovery is refused.
  ASSERT_TRUE(keychain->write(address.service, address.account, "{damaged otherwise"));
  EXPECT_EQ(store.recover_disabled(std::move(*damaged)).error(), Error::Changed);

  // The earlier snapshot was moved into the refused call; trying again takes a new look at the
  // item.
  auto again = store.recovery_snapshot();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(store.recover_disabled(std::move(*again)).has_value());
  EXPECT_EQ(store.load()->method, AppLockMethod::Off);

  // With the item gone the snapshot's kind is Missing, and recovery then depends on the item still
  // being absent.
  ASSERT_TRUE(keychain->remove(address.service, address.account).value());
  auto missing = store.recovery_snapshot();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, app_lock::CredentialRecoverySnapshot::Kind::Missing);
  ASSERT_TRUE(store.initialize_disabled());  // written by another path meanwhile
  EXPECT_EQ(store.recover_disabled(std::move(*missing)).error(), Error::Changed);

  // The item is the workspace's, whoever owns it: a snapshot of another owner is refused.
  ASSERT_TRUE(keychain->remove(address.service, address.account).value());
  // The item was just removed, so the second owner gets a valid snapshot; what fails below is
  // handing it to the first owner's store.
  app_lock::KeychainCredentialStore other(keychain, identity_for("clinician-2"));
  auto foreign = other.recovery_snapshot();
  ASSERT_TRUE(foreign.has_value()) << debug_name(foreign.error());
  EXPECT_EQ(store.recover_disabled(std::move(*foreign)).error(), Error::DifferentAccount);
}

}  // namespace
}  // namespace talvorin::vault
