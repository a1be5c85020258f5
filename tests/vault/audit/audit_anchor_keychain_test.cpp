// The activity-log anchor record in the keyring: its shape, owner binding, size bound and
// compare-and-store, on the in-memory keyring and on the real keyring daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/keychain/keychain_memory.hpp"
#include "platform/keychain/keychain_secret.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"

namespace talvorin::vault {
namespace {

namespace da = domain::audit;
using Error = da::AuditAnchorError;

// The issuer is fixed, so two owners made here differ by subject alone: "clinician-1" and
// "clinician-2" stand for two people signed in through one provider.
VaultOwner owner(const std::string& subject) { return VaultOwner::create("https://id.example.org", subject).value(); }

// The hash is the low byte of the sequence repeated, so head_at(1) has a hash of 0x01 bytes and
// head_at(3) of 0x03 bytes. No log produces these heads; the store under test keeps anchors and
// has no log to check them against.
da::AuditHead head_at(std::uint64_t sequence) {
  da::AuditHead head{sequence, {}};
  head.hash.fill(static_cast<std::uint8_t>(sequence));
  return head;
}

// Builds the JSON array by hand, so the test does not depend on the store's own writer.
// std::to_string widens a byte to int, so a byte of 7 is written as the number 7 and not as a
// character.
std::string owner_array(const SecurityIdentity& identity) {
  std::string out = "[";
  for (std::size_t i = 0; i < identity.owner_digest().size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(identity.owner_digest()[i]);
  }
  return out + "]";
}

TEST(KeychainAuditAnchorStore, StoresComparesAndRefusesForeignOrMalformedRecords) {
  auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  const auto identity = SecurityIdentity::for_owner("org.example.talvorin", owner("clinician-1")).value();
  const auto address = identity.address({SecurityItemKind::AuditAnchor, {}});
  // The store and the test share one keychain object. That lets the test replace the record behind
  // the store's back and switch the keychain's mode.
  audit::KeychainAuditAnchorStore store(keychain, identity);

  // An absent item is a successful load without an anchor, which is a different answer from the
  // errors further down.
  EXPECT_EQ(store.load().value(), std::nullopt);
  const auto genesis = da::AuditAnchor::committed(da::AuditHead::empty());
  ASSERT_TRUE(store.compare_and_store(std::nullopt, genesis).has_value());
  EXPECT_EQ(store.load().value(), genesis);
  // An expected value of nullopt means that nothing may be stored yet. The second call fails
  // although the anchor it brings equals the stored one, because the comparison is with the
  // expected value.
  EXPECT_EQ(store.compare_and_store(std::nullopt, genesis).error(), Error::Changed);
  const auto pending = da::AuditAnchor::pending(da::AuditHead::empty(), head_at(1));
  ASSERT_TRUE(store.compare_and_store(genesis, pending).has_value());
  EXPECT_EQ(store.load().value(), pending);
  // The expected anchor matches what is stored, so the refusal comes from the new one: it would
  // lead from sequence 2 back to sequence 1.
  EXPECT_EQ(store.compare_and_store(pending, da::AuditAnchor::pending(head_at(2), head_at(1))).error(), Error::Invalid);

  // The same item read by another owner's store is not its anchor.
  const auto other = SecurityIdentity::for_owner("org.example.talvorin", owner("clinician-2")).value();
  const auto other_address = other.address({SecurityItemKind::AuditAnchor, {}});
  // The text is copied within this one expression, while the temporary result of the read is still
  // alive.
  const std::string record = std::string(keychain->read(address.service, address.account).value()->view());
  ASSERT_TRUE(keychain->write(other_address.service, other_address.account, record).has_value());
  // The record is whole and lies at the address this store reads. What makes it invalid is the
  // owner digest inside, which belongs to the first identity.
  EXPECT_EQ(audit::KeychainAuditAnchorStore(keychain, other).load().error(), Error::Invalid);

  const std::string digest = owner_array(identity);
  struct Case {
    const char* name;
    std::string stored;
  };
  // Each record departs from the accepted form in one respect. The oversized one ends in 2048
  // spaces, which JSON permits as whitespace, so its length is the sole ground for refusing it.
  const Case cases[] = {
      {"not JSON", "anchor"},
      {"version 2", R"({"version":2,"owner":)" + digest + R"(,"anchor":)" + genesis.to_json().dump() + "}"},
      {"extra key", R"({"version":1,"owner":)" + digest + R"(,"anchor":)" + genesis.to_json().dump() + R"(,"x":1})"},
      {"short owner", R"({"version":1,"owner":[1,2],"anchor":)" + genesis.to_json().dump() + "}"},
      {"malformed anchor", R"({"version":1,"owner":)" + digest + R"(,"anchor":{"committed":1}})"},
      {"over 2048 bytes",
       R"({"version":1,"owner":)" + digest + R"(,"anchor":)" + genesis.to_json().dump() + "}" + std::string(2048, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain->write(address.service, address.account, c.stored).has_value());
    EXPECT_EQ(store.load().error(), Error::Invalid);
    // A record that cannot be read does not count as absent. Otherwise a store expecting nullopt
    // would replace a damaged anchor with a fresh genesis.
    EXPECT_EQ(store.compare_and_store(std::nullopt, genesis).error(), Error::Invalid);
  }
  // A well-formed record written by hand reads back.
  ASSERT_TRUE(keychain
                  ->write(address.service, address.account,
                          R"({"version":1,"owner":)" + digest + R"(,"anchor":)" + genesis.to_json().dump() + "}")
                  .has_value());
  // The hand-built text is accepted once it has no defect, so the refusals above are due to the
  // defects. Genesis is now stored, which the mode checks below expect.
  EXPECT_EQ(store.load().value(), genesis);

  for (auto mode :
       {platform::keychain::MemoryKeychain::Mode::Unavailable, platform::keychain::MemoryKeychain::Mode::Locked}) {
    keychain->set_mode(mode);
    // A keyring that cannot be reached gives neither nullopt nor Invalid, so a caller can tell it
    // from a missing or damaged anchor.
    EXPECT_EQ(store.load().error(), Error::Unavailable);
    EXPECT_EQ(store.compare_and_store(genesis, pending).error(), Error::Unavailable);
  }
  keychain->set_mode(platform::keychain::MemoryKeychain::Mode::RefuseWrites);
  // The expected anchor is the stored one, so the comparison would pass and it is the write that
  // fails. The load after reopening shows that genesis was left in place.
  EXPECT_EQ(store.compare_and_store(genesis, pending).error(), Error::Unavailable);
  keychain->set_mode(platform::keychain::MemoryKeychain::Mode::Open);
  EXPECT_EQ(store.load().value(), genesis);
}

TEST(KeychainAuditAnchorStore, KeepsTheAnchorInTheRealKeyring) {
  const char* flag = std::getenv("TALVORIN_TEST_KEYRING");
  // The null check has to come first, since building a std::string from a null pointer is
  // undefined.
  if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "no keyring daemon in this session";
  auto keychain = std::make_shared<platform::keychain::SecretServiceKeychain>();
  // The process id in the application name keeps this run's item apart from those of other runs,
  // so the first load finds nothing.
  const auto identity =
      SecurityIdentity::for_owner("org.example.anchor-" + std::to_string(::getpid()), owner("clinician-1")).value();
  audit::KeychainAuditAnchorStore store(keychain, identity);
  EXPECT_EQ(store.load().value(), std::nullopt);
  const auto genesis = da::AuditAnchor::committed(da::AuditHead::empty());
  ASSERT_TRUE(store.compare_and_store(std::nullopt, genesis).has_value());
  const auto next = da::AuditAnchor::committed(head_at(3));
  ASSERT_TRUE(store.compare_and_store(genesis, next).has_value());
  // A second store object reads the anchor back, so the value comes from the keyring and not from
  // something the first object remembered.
  EXPECT_EQ(audit::KeychainAuditAnchorStore(keychain, identity).load().value(), next);
  EXPECT_EQ(store.compare_and_store(genesis, genesis).error(), Error::Changed);
  // The daemon's items outlive the process, so the test takes its own away.
  const auto address = identity.address({SecurityItemKind::AuditAnchor, {}});
  (void)keychain->remove(address.service, address.account);
}

}  // namespace
}  // namespace talvorin::vault
