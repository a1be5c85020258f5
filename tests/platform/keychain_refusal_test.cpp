// The Secret Service keychain when the store is locked (run in a session of its own, since it
// locks the shared collection) and when no store can be reached.
#include "platform/keychain/keychain_secret.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace talvorin::platform::keychain {
namespace {

// Unset and empty come out the same, so callers need only one comparison.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(KeychainRefusal, LockedOrUnreachableStoreRefusesWithoutPrompting) {
  SecretServiceKeychain keychain;
  const std::string mode = env("KEYCHAIN_REFUSAL_MODE");
  // The run without a reachable store ends in this branch, before the libsecret calls below, which
  // need a service to talk to.
  if (mode == "absent") {
    auto read = keychain.read("org.example.refusal", "a");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().failure, KeychainFailure::Unavailable);
    auto write = keychain.write("org.example.refusal", "a", "x");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().failure, KeychainFailure::Unavailable);
    return;
  }
  if (env("TALVORIN_TEST_KEYRING") != "1") GTEST_SKIP() << "no keyring daemon in this session";
  // The item is stored while the collection is still open, so the refused read further down
  // concerns an item that exists.
  ASSERT_TRUE(keychain.write("org.example.refusal", "a", "kept").has_value());

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  // Frees only the list; the collection stays referenced and is still needed for the check below.
  g_list_free(objects);
  ASSERT_EQ(error, nullptr);
  // Confirms that the lock took hold. On an open collection the calls below would simply succeed
  // and prove nothing about refusal.
  ASSERT_TRUE(secret_collection_get_locked(collection));

  auto read = keychain.read("org.example.refusal", "a");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().failure, KeychainFailure::Locked);
  // Uses an account that does not exist yet, so creating an item is shown to be refused like
  // reading one.
  auto write = keychain.write("org.example.refusal", "b", "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().failure, KeychainFailure::Locked);
  // Removal is refused as well, with Locked and not with the plain false that a missing item would
  // give.
  auto remove = keychain.remove("org.example.refusal", "a");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().failure, KeychainFailure::Locked);
  g_object_unref(collection);
  g_object_unref(service);
}

}  // namespace
}  // namespace talvorin::platform::keychain
