// The Secret Service keychain against a real gnome-keyring daemon in the test session.
#include "platform/keychain/keychain_secret.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace talvorin::platform::keychain {
namespace {

bool keyring_running() {
  const char* flag = std::getenv("TALVORIN_TEST_KEYRING");
  return flag != nullptr && std::string(flag) == "1";
}

// The process id keeps runs that share a keyring apart: process 4242 asking for roundtrip gets
// org.example.keychain-test.roundtrip.4242.
std::string unique_service(const char* name) {
  return std::string("org.example.keychain-test.") + name + "." + std::to_string(::getpid());
}

class SecretKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping during set-up also keeps the test body from running, so nothing touches the
    // keychain without a daemon.
    if (!keyring_running()) GTEST_SKIP() << "no keyring daemon in this session";
  }
  SecretServiceKeychain keychain_;
};

TEST_F(SecretKeychain, StoresReplacesReadsAndRemovesOneItemPerAddress) {
  const std::string service = unique_service("roundtrip");
  // The result has two layers: the outer one tells whether the store answered, the inner one
  // whether it holds the item. A missing item is thus a success with nothing inside.
  auto missing = keychain_.read(service, "a");
  ASSERT_TRUE(missing.has_value()) << missing.error().detail;
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keychain_.write(service, "a", "first").has_value());
  ASSERT_TRUE(keychain_.write(service, "b", "other account").has_value());
  // Writes to the first address again. The reads below show that the value was replaced and
  // account b left alone.
  ASSERT_TRUE(keychain_.write(service, "a", "second").has_value());

  auto a = keychain_.read(service, "a");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->view(), "second");
  auto b = keychain_.read(service, "b");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->view(), "other account");
  // Same account under another service is another item.
  auto elsewhere = keychain_.read(service + ".x", "a");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());

  // The answer tells whether there was anything to remove, so the second call gives false without
  // being an error.
  EXPECT_EQ(keychain_.remove(service, "a"), true);
  EXPECT_EQ(keychain_.remove(service, "a"), false);
  auto gone = keychain_.read(service, "a");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Also clears the last item, so a passing run leaves nothing of its own in the keyring.
  EXPECT_EQ(keychain_.remove(service, "b"), true);
}

}  // namespace
}  // namespace talvorin::platform::keychain
