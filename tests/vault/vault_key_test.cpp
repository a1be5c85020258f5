// The vault key's stored and pragma forms, the keyring provider's refusals, the owner rule
// and the security identity's addresses and digest.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/keychain/keychain_memory.hpp"
#include "platform/keychain/keychain_secret.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault_key.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault {
namespace {

// Checks how a vault key is written, read back, moved and wiped, how the keyring provider reports
// its failures, and which owners and application identifiers are accepted. The key tests work on
// the object alone, while the provider tests pass a key through a keyring and back, in memory or,
// when asked for, in the real one. The owner and identity tests build on each other: a valid owner
// goes into a SecurityIdentity, which yields the keyring addresses and a digest. Most checks are
// tables of cases in which a refusal is compared by its exact message.
TEST(VaultKey, DecodesOnlyExactlySixtyFourLowercaseHexDigits) {
  struct Case {
    const char* name;
    std::string stored;
    bool accepted;
  };
  // Byte i has the value i, so a swapped or shifted digit would show up, and byte 10 can be
  // checked on its own below.
  const std::string good = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The two wrong lengths miss by one character on either side, and the non-hex case has the right
  // length with its one bad digit at the very end.
  const Case cases[] = {
      {"lowercase", good, true},
      {"uppercase", upper, false},
      {"63 characters", good.substr(1), false},
      {"65 characters", good + "0", false},
      {"non-hex", std::string(63, 'a') + "g", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = VaultKey::decode_from_storage(platform::keychain::WipingString(c.stored));
    ASSERT_EQ(key.has_value(), c.accepted);
    if (c.accepted) {
      // An accepted key must be written back exactly as it was stored.
      EXPECT_EQ(key->to_storage().view(), c.stored);
      EXPECT_EQ(key->bytes()[10], 10);
    } else {
      // The refusals share one kind and one message, so neither tells which rule the stored text
      // broke.
      EXPECT_EQ(key.error().kind, VaultKeyErrorKind::Invalid);
      EXPECT_EQ(key.error().message, "Stored vault key in OS credential store is invalid.");
    }
  }
}

TEST(VaultKey, PragmaLiteralIsTheRawKeyForm) {
  VaultKey zero(std::array<std::uint8_t, 32>{});
  auto literal = zero.sqlcipher_pragma_literal();
  EXPECT_EQ(literal.view(), "x'" + std::string(64, '0') + "'");
  // The literal is x and a quote, 64 digits and a closing quote: 2 + 64 + 1 = 67 characters.
  EXPECT_EQ(literal.size(), 67u);
  EXPECT_EQ(literal.capacity() >= 67u, true);

  auto a = VaultKey::generate();
  auto b = VaultKey::generate();
  // Generating can fail, so both results are checked before they are opened.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->to_storage().view(), b->to_storage().view());
  a->wipe();
  // A wiped key can still be read, and gives zeros in place of its old bytes.
  EXPECT_EQ(a->to_storage().view(), std::string(64, '0'));
}

TEST(VaultKey, RawKeyIsTheLiteralInTheKeysOwnPageAndMovesWithIt) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xab;
  bytes[31] = 0x01;
  VaultKey key(bytes);
  // This is a view into the key's own memory, not a copy, so it stays valid only as long as some
  // key object owns that memory.
  const std::span<const char> raw = key.sqlcipher_raw_key();
  EXPECT_EQ(std::string_view(raw.data(), raw.size()), key.sqlcipher_pragma_literal().view());
  // The first byte gives "ab", the last "01", and the 30 bytes between them 60 zeros, which
  // together make 64 digits.
  EXPECT_EQ(std::string_view(raw.data(), raw.size()), "x'ab" + std::string(60, '0') + "01'");

  VaultKey moved = std::move(key);
  // Moving hands the memory over without copying it: the address stays the same, so `raw` is still
  // good, and the source is left with an empty view and zeroed bytes.
  EXPECT_EQ(moved.sqlcipher_raw_key().data(), raw.data());
  EXPECT_TRUE(key.sqlcipher_raw_key().empty());
  EXPECT_EQ(key.bytes(), (std::array<std::uint8_t, 32>{}));
  moved.wipe();
  // Reading through the old view shows that wipe overwrites the digits in place, and that the
  // secret does not linger in that memory.
  EXPECT_EQ(std::string_view(raw.data(), raw.size()), "x'" + std::string(64, '0') + "'");
}

TEST(KeychainKeyProvider, StoresAndLoadsAndNamesTheKeyringInEveryRefusal) {
  auto keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  auto provider = KeychainKeyProvider::for_application(keychain, "org.example.talvorin");
  EXPECT_EQ(provider->service(), "org.example.talvorin.vault");
  EXPECT_EQ(provider->account(), "vault-key-v1");

  // The result has two levels: the outer one says whether the keyring could be read, the inner one
  // whether it holds a key. A keyring without a key is therefore a success with nothing inside.
  auto none = provider->load_existing_key();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto key = VaultKey::generate().value();
  ASSERT_TRUE(provider->store_new_key(key).has_value());
  auto loaded = provider->load_existing_key();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->bytes(), key.bytes());

  struct Case {
    const char* name;
    platform::keychain::MemoryKeychain::Mode mode;
    const char* load_error;  // null: the load succeeds
    const char* store_error;
  };
  // A locked keyring gives different messages for loading and storing, an unavailable one the same
  // for both. When only writes are refused, loading still works.
  const Case cases[] = {
      {"unavailable", platform::keychain::MemoryKeychain::Mode::Unavailable,
       "The operating system credential store is unavailable. Unlock the system keyring and retry.",
       "The operating system credential store is unavailable. Unlock the system keyring and retry."},
      {"locked", platform::keychain::MemoryKeychain::Mode::Locked,
       "The system keyring is locked or access to Talvorin's vault key was denied.",
       "Talvorin could not store its encryption key in the system keyring."},
      {"refuses writes", platform::keychain::MemoryKeychain::Mode::RefuseWrites, nullptr,
       "Talvorin could not store its encryption key in the system keyring."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain->set_mode(c.mode);
    auto load = provider->load_existing_key();
    if (c.load_error == nullptr) {
      EXPECT_TRUE(load.has_value());
    } else {
      ASSERT_FALSE(load.has_value());
      EXPECT_EQ(load.error().kind, VaultKeyErrorKind::Unavailable);
      EXPECT_EQ(load.error().message, c.load_error);
    }
    auto store = provider->store_new_key(key);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message, c.store_error);
  }
  // Loading needs the keyring open again, since the table's last mode may change when cases are
  // added.
  keychain->set_mode(platform::keychain::MemoryKeychain::Mode::Open);
  // The refused writes left the first key in place.
  EXPECT_EQ(provider->load_existing_key().value()->bytes(), key.bytes());
}

TEST(KeychainKeyProvider, KeepsTheKeyInTheRealKeyring) {
  const char* flag = std::getenv("TALVORIN_TEST_KEYRING");
  // The real keyring is used only when the variable is exactly "1". GTEST_SKIP returns from the
  // test, so nothing below it runs.
  if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "no keyring daemon in this session";
  auto keychain = std::make_shared<platform::keychain::SecretServiceKeychain>();
  // The process id keeps this run's entry apart from those of other runs and from a real
  // application's.
  const std::string identifier = "org.example.provider-" + std::to_string(::getpid());
  auto provider = KeychainKeyProvider::for_application(keychain, identifier);
  ASSERT_FALSE(provider->load_existing_key().value().has_value());
  auto key = VaultKey::generate().value();
  ASSERT_TRUE(provider->store_new_key(key).has_value());
  EXPECT_EQ(provider->load_existing_key().value()->bytes(), key.bytes());
  // Overwrites the entry behind the provider's back. Text that is not a key has to come back as
  // Invalid, which differs from a keyring that cannot be reached.
  ASSERT_TRUE(keychain->write(provider->service(), provider->account(), "not a key").has_value());
  EXPECT_EQ(provider->load_existing_key().error().kind, VaultKeyErrorKind::Invalid);
  // The entry would outlive the process in a real keyring, so the test removes it, and the result
  // confirms that there was one.
  EXPECT_TRUE(keychain->remove(provider->service(), provider->account()).value());
}

TEST(VaultOwner, AcceptsOnlyAnExactOriginAndAPlainSubject) {
  struct Case {
    const char* name;
    std::string issuer;
    std::string subject;
    bool accepted;
  };
  // An issuer has to be written in its one normal form, so a trailing slash, a default port,
  // capitals in the host or a shortened IPv4 address are refused even though they lead to the same
  // place. The long issuer is 8 + 2041 = 2049 bytes, and a subject may have 255 bytes but not 256.
  const Case cases[] = {
      {"bare https origin", "https://id.example.org", "abc", true},
      {"trailing slash", "https://id.example.org/", "abc", false},
      {"path", "https://id.example.org/tenant", "abc", false},
      {"query", "https://id.example.org?x=1", "abc", false},
      {"http with non-default port", "http://localhost:8080", "abc", true},
      {"default port written out", "https://id.example.org:443", "abc", false},
      {"http default port written out", "http://id.example.org:80", "abc", false},
      {"uppercase host", "https://ID.example.org", "abc", false},
      {"other scheme", "ftp://id.example.org", "abc", false},
      {"user info", "https://me@id.example.org", "abc", false},
      {"canonical ipv4", "http://127.0.0.1:9000", "abc", true},
      {"short ipv4", "http://127.1", "abc", false},
      {"ipv6", "http://[::1]:8080", "abc", true},
      {"issuer too long", "https://" + std::string(2041, 'a'), "abc", false},
      {"subject 255 bytes", "https://id.example.org", std::string(255, 's'), true},
      {"subject 256 bytes", "https://id.example.org", std::string(256, 's'), false},
      {"subject of spaces", "https://id.example.org", "   ", false},
      {"subject with tab", "https://id.example.org", "a\tb", false},
      {"subject with DEL", "https://id.example.org", "a\x7f", false},
      {"non-ASCII subject", "https://id.example.org", "caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = VaultOwner::create(c.issuer, c.subject);
    // Continues after a mismatch, so one run shows every case that is wrong.
    EXPECT_EQ(owner.has_value(), c.accepted);
    if (!owner) {
      EXPECT_EQ(owner.error().code(), WorkspaceErrorCode::Validation);
      EXPECT_EQ(owner.error().message(), "The signed-in account could not be confirmed.");
    }
  }
}

TEST(SecurityIdentity, DerivesAddressesAndAnOwnerDigest) {
  const auto owner = VaultOwner::create("https://id.example.org", "subject-a").value();
  // Between them these have no dot, an empty part at the start, middle or end, a hyphen at the
  // edge of a part, or an underscore.
  for (const char* bad : {"nodot", "a..b", "a.b.", "-a.b", "a-.b", "a.b_c", ".a"}) {
    SCOPED_TRACE(bad);
    auto identity = SecurityIdentity::for_owner(bad, owner);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().message(), "The local security identity is unavailable.");
  }
  auto identity = SecurityIdentity::for_owner("org.example.talvorin", owner).value();
  struct Case {
    SecurityItem item;
    const char* service;
    const char* account;
  };
  // Several items share a service, so the account name has to tell them apart. The restore archive
  // also puts its own id into the account, which lets several archives exist side by side.
  const Case cases[] = {
      {{SecurityItemKind::Verifier, ""}, "org.example.talvorin.applock", "verifier-v1"},
      {{SecurityItemKind::AuditAnchor, ""}, "org.example.talvorin.audit", "audit-anchor-v1"},
      {{SecurityItemKind::Lifecycle, ""}, "org.example.talvorin.applock", "lifecycle-v1"},
      {{SecurityItemKind::RecoveryKey, ""}, "org.example.talvorin.backup", "recovery-key-v1"},
      {{SecurityItemKind::RestoreJournal, ""}, "org.example.talvorin.backup", "restore-journal-v1"},
      {{SecurityItemKind::RestoreArchive, "0f8fad5b-d9cb-469f-a165-70867728950e"},
       "org.example.talvorin.backup",
       "restore-archive-0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const Case& c : cases) {
    auto address = identity.address(c.item);
    EXPECT_EQ(address.service, c.service);
    EXPECT_EQ(address.account, c.account);
  }
  const auto other = VaultOwner::create("https://id.example.org", "subject-b").value();
  const auto again = SecurityIdentity::for_owner("org.example.talvorin", owner).value();
  // The digest depends on the inputs alone: an identity built anew from the same owner gives the
  // same one, and another subject gives a different one.
  EXPECT_EQ(identity.owner_digest(), again.owner_digest());
  EXPECT_NE(identity.owner_digest(), SecurityIdentity::for_owner("org.example.talvorin", other).value().owner_digest());
  // Length prefixes keep field boundaries apart: moving a byte between fields changes the digest.
  const auto shifted = VaultOwner::create("https://id.example.or", "gsubject-a").value();
  // Issuer and subject joined end to end read the same for both owners, "…example.orgsubject-a",
  // so plain joining would give equal digests.
  EXPECT_NE(identity.owner_digest(),
            SecurityIdentity::for_owner("org.example.talvorin", shifted).value().owner_digest());
  // The application identifier goes into the digest too, so the same owner has different digests
  // in two applications.
  EXPECT_NE(identity.owner_digest(),
            SecurityIdentity::for_owner("org.example.talvorin2", owner).value().owner_digest());
}

}  // namespace
}  // namespace talvorin::vault
