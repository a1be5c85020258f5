// Requirements, rights, the right store, secrets and keys through the bridge's C interface: the
// argument checks in their order, the handles' lifetimes, and rights authorized with the account
// password checked against a PAM configuration of the test's own (no real account is consulted).
#include "bridge/local-authentication/local_authentication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge/local-authentication/test_seams.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

namespace {

using talvorin::test_support::ScopedEnvironment;
using talvorin::test_support::TempFolder;

// The defaulted comparison covers code and text together, so a single EXPECT_EQ checks both and a
// right code with the wrong sentence still fails.
struct Status {
  int32_t code;
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
};
// Lets GoogleTest print a mismatch as the code and quoted text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Status& s) { return out << s.code << " \"" << s.text << '"'; }

// Runs an export with an error text out-parameter and takes (and frees) what it wrote.
Status call(const std::function<int32_t(char**)>& run) {
  // Starts as null, so an export that reports no text yields an empty string, and freeing it is
  // harmless.
  char* text = nullptr;
  const int32_t code = run(&text);
  Status status{code, text != nullptr ? text : ""};
  std::free(text);
  return status;
}

// The expected result of a failed argument check: the code is shared, and the sentence tells which
// check fired.
Status invalid(std::string text) { return {LA_STATUS_INVALID_ARGUMENT, std::move(text)}; }

// A PAM folder with a `talvorin` service that accepts one password for the current user.
class PamFolder {
 public:
  // Writes the password list and two service files. The list has one user:password:service line,
  // so "correct horse" for a user u becomes "u:correct horse:talvorin".
  explicit PamFolder(const std::string& password) {
    // The entry must name the user running the test, because that is the account whose password
    // the rights ask for.
    const std::string user = getpwuid(getuid())->pw_name;
    const auto passdb = (folder_ / "passdb").string();
    const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before PAM reads it.
    std::ofstream(passdb) << user << ":" << password << ":talvorin\n";
    std::ofstream(folder_ / "talvorin") << "auth required " << matrix << " passdb=" << passdb << "\n"
                                        << "account required " << matrix << " passdb=" << passdb << "\n";
    // PAM falls back to `other` for a service without a file of its own, so a request under a
    // different service name is denied.
    std::ofstream(folder_ / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
  }
  std::string path() const { return folder_.path().string(); }

 private:
  TempFolder folder_;
};

// No fingerprint reader: the system bus points nowhere.
class NoReader {
 public:
  // Members are initialised in declaration order, so folder_ exists by the time the address for
  // bus_ is built from it. Swapping the two declarations would use the folder before its
  // construction.
  NoReader() : bus_{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder_ / "none").string()}} {}

 private:
  TempFolder folder_;
  ScopedEnvironment bus_;
};

// Starts at -1 so that an unwritten state is unlikely to be taken for a real one; the call itself
// must succeed too.
int32_t right_state(LARightHandle* right) {
  int32_t state = -1;
  EXPECT_EQ(la_right_get_state(right, &state, nullptr), 0);
  return state;
}

// Many cases pass several bad arguments at once. The sentence that comes back then shows which
// check ran first, so reordering the checks in an export breaks the matching case.
TEST(LocalAuthenticationRights, ChecksComeInTheirOrderWithTheirSentences) {
  LARightStoreHandle* store = nullptr;
  ASSERT_EQ(la_right_store_shared(&store, nullptr), 0);
  LARightHandle* right = nullptr;
  ASSERT_EQ(la_right_new(&right, nullptr), 0);
  // A marker address that is never dereferenced. It gets the save and lookup calls past their
  // out-pointer check, and its unchanged value at the end shows that no failed call wrote a
  // handle.
  LAPersistedRightHandle* persisted = reinterpret_cast<LAPersistedRightHandle*>(0x1);
  // These three locals serve as valid out-pointers, so that the check after the missing-output one
  // is reached.
  uint8_t flag = 7;
  int32_t state = 0;
  int64_t tag = 0;
  struct Case {
    const char* name;
    std::function<int32_t(char**)> run;
    Status want;
  };
  // The save cases show the method, repairing one argument at a time. With everything null the
  // output pointer is reported; with that supplied, the null identifier; with "id", the missing
  // store; with a real store, the missing right.
  const Case cases[] = {
      {"requirement out", [](char** e) { return la_authentication_requirement_default(nullptr, e); },
       invalid("missing output pointer for LAAuthenticationRequirement")},
      {"biometry requirement out",
       [](char** e) { return la_authentication_requirement_biometry_current_set(nullptr, e); },
       invalid("missing output pointer for LAAuthenticationRequirement")},
      {"fallback requirement: out before the fallback",
       [](char** e) { return la_authentication_requirement_biometry_with_fallback(nullptr, nullptr, e); },
       invalid("missing output pointer for LAAuthenticationRequirement")},
      {"fallback requirement: the fallback",
       [](char** e) {
         // A valid out-pointer gets past the first check, leaving the null fallback as the fault
         // to report.
         LAAuthenticationRequirementHandle* out = nullptr;
         return la_authentication_requirement_biometry_with_fallback(nullptr, &out, e);
       },
       invalid("missing `LABiometryFallbackRequirement` handle")},
      {"fallback out", [](char** e) { return la_biometry_fallback_requirement_device_passcode(nullptr, e); },
       invalid("missing output pointer for LABiometryFallbackRequirement")},
      {"right out", [](char** e) { return la_right_new(nullptr, e); }, invalid("missing output pointer for LARight")},
      {"right with requirement: the requirement",
       [](char** e) {
         // Supplying the output here makes the null requirement the argument that is reported.
         LARightHandle* out = nullptr;
         return la_right_new_with_requirement(nullptr, &out, e);
       },
       invalid("missing `LAAuthenticationRequirement` handle")},
      {"state out before the right", [](char** e) { return la_right_get_state(nullptr, nullptr, e); },
       invalid("missing output pointer for LARight.state")},
      {"state of no right", [&](char** e) { return la_right_get_state(nullptr, &state, e); },
       invalid("missing `LARight` handle")},
      {"persisted tag out", [](char** e) { return la_persisted_right_get_tag(nullptr, nullptr, e); },
       invalid("missing output pointer for LAPersistedRight.tag")},
      {"persisted tag of none", [&](char** e) { return la_persisted_right_get_tag(nullptr, &tag, e); },
       invalid("missing `LAPersistedRight` handle")},
      {"authorize: the reason before the right", [](char** e) { return la_right_authorize(nullptr, "", e); },
       invalid("localized reason must not be empty")},
      {"authorize: a null reason", [](char** e) { return la_persisted_right_authorize(nullptr, nullptr, e); },
       invalid("localized reason must not be null")},
      {"authorize: no right", [](char** e) { return la_right_authorize(nullptr, "Open", e); },
       invalid("missing `LARight` handle")},
      {"deauthorize: no right", [](char** e) { return la_persisted_right_deauthorize(nullptr, e); },
       invalid("missing `LAPersistedRight` handle")},
      {"key out", [](char** e) { return la_persisted_right_get_key(nullptr, nullptr, e); },
       invalid("missing output pointer for LAPrivateKey")},
      {"secret of no right",
       [](char** e) {
         // The output is valid, so the call goes on to the null right.
         LASecretHandle* out = nullptr;
         return la_persisted_right_get_secret(nullptr, &out, e);
       },
       invalid("missing `LAPersistedRight` handle")},
      {"store out", [](char** e) { return la_right_store_shared(nullptr, e); },
       invalid("missing output pointer for LARightStore")},
      {"save: the out-pointer before everything",
       [](char** e) { return la_right_store_save_right(nullptr, nullptr, nullptr, nullptr, e); },
       invalid("missing output pointer for LAPersistedRight")},
      {"save: the identifier before the store",
       [&](char** e) { return la_right_store_save_right(nullptr, nullptr, nullptr, &persisted, e); },
       invalid("identifier must not be null")},
      {"save: the store before the right",
       [&](char** e) { return la_right_store_save_right(nullptr, nullptr, "id", &persisted, e); },
       invalid("missing `LARightStore` handle")},
      {"save: the right", [&](char** e) { return la_right_store_save_right(store, nullptr, "id", &persisted, e); },
       invalid("missing `LARight` handle")},
      {"lookup: an empty identifier before the store",
       [&](char** e) { return la_right_store_right_for_identifier(nullptr, "", &persisted, e); },
       invalid("identifier must not be empty")},
      {"remove: the store before the right", [](char** e) { return la_right_store_remove_right(nullptr, nullptr, e); },
       invalid("missing `LARightStore` handle")},
      {"remove by identifier: the identifier first",
       [](char** e) { return la_right_store_remove_right_for_identifier(nullptr, "", e); },
       invalid("identifier must not be empty")},
      {"secret load", [](char** e) { return la_secret_load_data(nullptr, nullptr, nullptr, e); },
       invalid("missing `LASecret` handle")},
      {"public key out", [](char** e) { return la_private_key_get_public_key(nullptr, nullptr, e); },
       invalid("missing output pointer for LAPublicKey")},
      {"sign capability: out first",
       [](char** e) { return la_private_key_can_sign_using_algorithm(nullptr, nullptr, nullptr, e); },
       invalid("missing output pointer for sign capability")},
      {"sign capability: the algorithm before the key",
       [&](char** e) { return la_private_key_can_sign_using_algorithm(nullptr, nullptr, &flag, e); },
       invalid("algorithm must not be null")},
      {"sign: an empty algorithm before the key",
       [](char** e) { return la_private_key_sign_data(nullptr, nullptr, 0, "", nullptr, nullptr, e); },
       invalid("algorithm must not be empty")},
      {"sign: no key",
       [](char** e) {
         // The signature outputs are null as well, yet the missing key is what gets reported, so
         // the handle check comes before any complaint about them. The algorithm is non-empty to
         // get past the name check that the case above stops at.
         return la_private_key_sign_data(nullptr, nullptr, 0, "algid:sign:ECDSA:message-X962:SHA256", nullptr, nullptr,
                                         e);
       },
       invalid("missing `LAPrivateKey` handle")},
      {"exchange capability: out first",
       [](char** e) { return la_private_key_can_exchange_keys_using_algorithm(nullptr, "x", nullptr, e); },
       invalid("missing output pointer for key-exchange capability")},
      {"exchange: no key",
       [](char** e) {
         // The peer's bytes and both outputs are also null; the missing private key is still
         // reported ahead of them.
         return la_private_key_exchange_keys_with_public_key(nullptr, nullptr, 0, "x", -1, nullptr, 0, 0, nullptr,
                                                             nullptr, e);
       },
       invalid("missing `LAPrivateKey` handle")},
      {"export: no key", [](char** e) { return la_public_key_export_bytes(nullptr, nullptr, nullptr, e); },
       invalid("missing `LAPublicKey` handle")},
      {"encrypt capability: out first",
       [](char** e) { return la_public_key_can_encrypt_using_algorithm(nullptr, "x", nullptr, e); },
       invalid("missing output pointer for encryption capability")},
      {"verify capability: the algorithm",
       [&](char** e) { return la_public_key_can_verify_using_algorithm(nullptr, "", &flag, e); },
       invalid("algorithm must not be empty")},
      {"verify: no key", [](char** e) { return la_public_key_verify_data(nullptr, nullptr, 0, nullptr, 0, "x", e); },
       invalid("missing `LAPublicKey` handle")},
      {"decrypt capability: out first",
       [](char** e) { return la_private_key_can_decrypt_using_algorithm(nullptr, "x", nullptr, e); },
       invalid("missing output pointer for decrypt capability")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This run hands the export a place for its text; the next one passes null to show that the
    // text is optional.
    EXPECT_EQ(call(c.run), c.want);
    // Without an error text out-parameter the status is the same and nothing is written.
    EXPECT_EQ(c.run(nullptr), c.want.code);
  }
  // Covers all the save and lookup cases at once: they shared this variable and each of them
  // failed.
  EXPECT_EQ(persisted, reinterpret_cast<LAPersistedRightHandle*>(0x1));
  la_right_release(right);
  la_right_store_release(store);
}

// The store in the test session's keyring, emptied before and after; rights authorized with the
// account password of a PAM folder of the test's own.
class RightStore : public ::testing::Test {
 protected:
  // Clearing the store first removes rights left by a run that ended before its TearDown. A failed
  // ASSERT here skips the test body, but GoogleTest still runs TearDown.
  void SetUp() override {
    ASSERT_EQ(la_right_store_shared(&store_, nullptr), 0);
    ASSERT_EQ(la_right_store_remove_all_rights(store_, nullptr), 0);
    ASSERT_EQ(la_right_new(&right_, nullptr), 0);
  }
  // The store is emptied while its handle is still valid, then the handles are released. After a
  // partly failed SetUp or save some of them may be null, which the release functions accept.
  void TearDown() override {
    la_right_store_remove_all_rights(store_, nullptr);
    for (auto* persisted : persisted_) la_persisted_right_release(persisted);
    la_right_release(right_);
    la_right_store_release(store_);
  }
  // Hands ownership to the fixture and returns the same pointer, so tests use saved and looked-up
  // handles inline without releasing them.
  LAPersistedRightHandle* keep(LAPersistedRightHandle* persisted) {
    persisted_.push_back(persisted);
    return persisted;
  }
  // A null secret pointer selects the export without a secret, while a pointer to an empty vector
  // still goes to the one with a secret, with size 0. The difference between no secret and an
  // empty one depends on this.
  LAPersistedRightHandle* saved(const char* identifier, const std::vector<uint8_t>* secret = nullptr) {
    LAPersistedRightHandle* out = nullptr;
    const int32_t status = secret == nullptr
                               ? la_right_store_save_right(store_, right_, identifier, &out, nullptr)
                               : la_right_store_save_right_with_secret(store_, right_, identifier, secret->data(),
                                                                       secret->size(), &out, nullptr);
    // The check is non-fatal because ASSERT macros return without a value and so cannot be used in
    // a function that returns a handle.
    EXPECT_EQ(status, 0);
    return keep(out);
  }
  // Gives a handle separate from the one that saving returned, so what a test reads through it has
  // come by way of the store.
  LAPersistedRightHandle* looked_up(const char* identifier) {
    LAPersistedRightHandle* out = nullptr;
    EXPECT_EQ(la_right_store_right_for_identifier(store_, identifier, &out, nullptr), 0);
    return keep(out);
  }
  // The test folder and password must be set on the handle before it is authorized. A failed
  // ASSERT leaves this helper but not the calling test, which carries on with its next line.
  void authorize(LAPersistedRightHandle* persisted) {
    local_authentication::use_pam_config_dir(persisted, pam_.path(), "correct horse");
    ASSERT_EQ(la_persisted_right_authorize(persisted, "Open the records", nullptr), 0);
  }

  // Holds the same password that authorize() supplies; changing one without the other makes
  // authorization fail.
  PamFolder pam_{"correct horse"};
  LARightStoreHandle* store_ = nullptr;
  LARightHandle* right_ = nullptr;
  // Handles released in TearDown, one entry for each save or lookup made through the helpers.
  std::vector<LAPersistedRightHandle*> persisted_;
};

// Takes ownership of a buffer from the bridge: the bytes are copied before the buffer is freed. A
// null pointer with length 0 gives an empty vector.
std::vector<uint8_t> taken_bytes(uint8_t* bytes, size_t length) {
  std::vector<uint8_t> out(bytes, bytes + length);
  std::free(bytes);
  return out;
}

TEST_F(RightStore, ASavedRightsSecretComesBackOnceAuthorized) {
  // The 0 in the middle would cut the secret short if it were handled as a C string, and 255
  // checks the top of the byte range.
  const std::vector<uint8_t> secret{1, 2, 3, 0, 255};
  saved("notes", &secret);
  // The test works on the looked-up handle, so the secret has to come back from the store and not
  // from the handle that saved it.
  auto* persisted = looked_up("notes");
  int32_t state = -1;
  ASSERT_EQ(la_persisted_right_get_state(persisted, &state, nullptr), 0);
  EXPECT_EQ(state, LA_RIGHT_STATE_UNKNOWN);
  LASecretHandle* handle = nullptr;
  // The secret handle can be had before authorization; it is loading the data that is refused.
  ASSERT_EQ(la_persisted_right_get_secret(persisted, &handle, nullptr), 0);
  uint8_t* bytes = nullptr;
  size_t length = 0;
  EXPECT_EQ(call([&](char** e) { return la_secret_load_data(handle, &bytes, &length, e); }),
            (Status{LA_ERROR_NOT_INTERACTIVE, "The right must be authorized before its secret or key is used."}));
  authorize(persisted);
  // The handle obtained before authorization now works, so the permission is checked at each load
  // and not fixed when the handle is made.
  ASSERT_EQ(la_secret_load_data(handle, &bytes, &length, nullptr), 0);
  EXPECT_EQ(taken_bytes(bytes, length), secret);
  // Deauthorized, the secret is out of reach again.
  ASSERT_EQ(la_persisted_right_deauthorize(persisted, nullptr), 0);
  EXPECT_EQ(la_secret_load_data(handle, &bytes, &length, nullptr), LA_ERROR_NOT_INTERACTIVE);
  la_secret_release(handle);
}

TEST_F(RightStore, AnEmptySecretIsKeptAsOneAndNoSecretAsNone) {
  // Passed by address below, so the save sees a secret of length 0 rather than none.
  const std::vector<uint8_t> empty;
  saved("empty", &empty);
  saved("none");
  struct Case {
    const char* identifier;
    bool present;
  };
  for (const Case c : {Case{"empty", true}, Case{"none", false}}) {
    SCOPED_TRACE(c.identifier);
    auto* persisted = looked_up(c.identifier);
    authorize(persisted);
    LASecretHandle* handle = nullptr;
    ASSERT_EQ(la_persisted_right_get_secret(persisted, &handle, nullptr), 0);
    // Both outputs start with values that a correct call must overwrite, so the null and the 0
    // checked below were really written.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    size_t length = 9;
    ASSERT_EQ(la_secret_load_data(handle, &bytes, &length, nullptr), 0);
    EXPECT_EQ(bytes, nullptr);  // never an allocation of zero bytes
    EXPECT_EQ(length, 0u);
    // Absent data succeeds without out-pointers; present data needs both.
    EXPECT_EQ(call([&](char** e) { return la_secret_load_data(handle, nullptr, nullptr, e); }),
              (c.present ? invalid("missing output pointers for byte buffer") : Status{0, ""}));
    // Released inside the loop because the fixture tracks persisted rights, not secret handles.
    la_secret_release(handle);
  }
}

TEST_F(RightStore, RemovedRightsAreNoLongerFound) {
  saved("a");
  saved("b");
  saved("c");
  // One expected status for lookups and removals alike, whichever way the right was removed.
  const Status missing{-25300, "No right is stored under this identifier."};
  // Removes "a" by its name and "b" through a looked-up right, so both routes are tested while "c"
  // stays.
  ASSERT_EQ(la_right_store_remove_right_for_identifier(store_, "a", nullptr), 0);
  ASSERT_EQ(la_right_store_remove_right(store_, looked_up("b"), nullptr), 0);
  // A non-null marker, so a failed lookup that cleared or replaced the pointer would be noticed.
  LAPersistedRightHandle* out = reinterpret_cast<LAPersistedRightHandle*>(1);
  for (const char* gone : {"a", "b"})
    EXPECT_EQ(call([&](char** e) { return la_right_store_right_for_identifier(store_, gone, &out, e); }), missing);
  EXPECT_EQ(out, reinterpret_cast<LAPersistedRightHandle*>(1));  // a failed lookup writes no handle
  // Removing the same identifier twice is an error the second time, not a silent success.
  EXPECT_EQ(call([&](char** e) { return la_right_store_remove_right_for_identifier(store_, "a", e); }), missing);
  // The helper expects success, which shows that the two removals left "c" in place before the
  // whole store is emptied.
  looked_up("c");
  ASSERT_EQ(la_right_store_remove_all_rights(store_, nullptr), 0);
  EXPECT_EQ(call([&](char** e) { return la_right_store_right_for_identifier(store_, "c", &out, e); }), missing);
}

// The private key of a stored right and its public half.
struct Keys {
  LAPrivateKeyHandle* secret = nullptr;
  LAPublicKeyHandle* open = nullptr;
  // Either handle may still be null if keys_of() stopped early; releasing null does nothing.
  ~Keys() {
    la_public_key_release(open);
    la_private_key_release(secret);
  }
  // Each call exports afresh and returns a copy, so the result outlives the handle and the
  // bridge's buffer.
  std::vector<uint8_t> exported() const {
    uint8_t* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(la_public_key_export_bytes(open, &bytes, &length, nullptr), 0);
    return taken_bytes(bytes, length);
  }
};

// Fills a caller's object because ASSERT needs a void function, and because a copied Keys would
// release the same handles twice. The private key must come first, since the public one is derived
// from it.
void keys_of(LAPersistedRightHandle* persisted, Keys& keys) {
  ASSERT_EQ(la_persisted_right_get_key(persisted, &keys.secret, nullptr), 0);
  ASSERT_EQ(la_private_key_get_public_key(keys.secret, &keys.open, nullptr), 0);
}

constexpr const char* kSign = "algid:sign:ECDSA:message-X962:SHA256";

TEST_F(RightStore, TheKeySignsWhileAuthorizedAndItsPublicHalfVerifies) {
  Keys saved_keys;
  // These keys come from the handle that saving returned and are kept for comparison with those of
  // the looked-up right.
  keys_of(saved("signing"), saved_keys);
  auto* persisted = looked_up("signing");
  Keys keys;
  keys_of(persisted, keys);
  // The key is the one kept, as an uncompressed P-256 point.
  const auto point = keys.exported();
  // An uncompressed point is one marker byte, 0x04, followed by two 32-byte coordinates: 1 + 32 +
  // 32 = 65.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(point, saved_keys.exported());

  // The capability questions are answered before the right is authorized; it is the signing
  // further down that is refused.
  uint8_t can = 9;
  ASSERT_EQ(la_private_key_can_sign_using_algorithm(keys.secret, kSign, &can, nullptr), 0);
  EXPECT_EQ(can, 1);
  // An unsupported algorithm is an ordinary answer here: the call succeeds and writes 0.
  ASSERT_EQ(la_private_key_can_decrypt_using_algorithm(keys.secret, "algid:encrypt:RSA:OAEP:SHA256", &can, nullptr), 0);
  EXPECT_EQ(can, 0);
  ASSERT_EQ(la_public_key_can_verify_using_algorithm(keys.open, kSign, &can, nullptr), 0);
  EXPECT_EQ(can, 1);

  const std::string data = "session 12 note";
  const auto* message = reinterpret_cast<const uint8_t*>(data.data());
  uint8_t* bytes = nullptr;
  size_t length = 0;
  // Same key and arguments as the successful call below, so the missing authorization is the one
  // difference.
  EXPECT_EQ(la_private_key_sign_data(keys.secret, message, data.size(), kSign, &bytes, &length, nullptr),
            LA_ERROR_NOT_INTERACTIVE);
  authorize(persisted);
  ASSERT_EQ(la_private_key_sign_data(keys.secret, message, data.size(), kSign, &bytes, &length, nullptr), 0);
  const auto signature = taken_bytes(bytes, length);
  EXPECT_EQ(call([&](char** e) {
              return la_public_key_verify_data(keys.open, message, data.size(), signature.data(), signature.size(),
                                               kSign, e);
            }),
            (Status{0, ""}));
  // The signature covers all 15 bytes of "session 12 note". Checking it against the first 14,
  // "session 12 not", must fail as a mismatch and not as an invalid argument.
  EXPECT_EQ(call([&](char** e) {
              return la_public_key_verify_data(keys.open, message, data.size() - 1, signature.data(), signature.size(),
                                               kSign, e);
            }),
            (Status{-67808, "The signature does not match the data."}));
  // Empty data is signed too.
  ASSERT_EQ(la_private_key_sign_data(keys.secret, nullptr, 0, kSign, &bytes, &length, nullptr), 0);
  const auto empty_signature = taken_bytes(bytes, length);
  EXPECT_EQ(
      la_public_key_verify_data(keys.open, nullptr, 0, empty_signature.data(), empty_signature.size(), kSign, nullptr),
      0);
  // Asking for the operation itself is an error that names the algorithm, whereas the capability
  // question gave a plain 0.
  const Status refused{-50, "The key does not support the algorithm algid:encrypt:RSA:OAEP:SHA256."};
  EXPECT_EQ(call([&](char** e) {
              return la_public_key_encrypt_data(keys.open, message, data.size(), "algid:encrypt:RSA:OAEP:SHA256",
                                                &bytes, &length, e);
            }),
            refused);
  // The export runs, then finds nowhere to write.
  EXPECT_EQ(call([&](char** e) { return la_public_key_export_bytes(keys.open, nullptr, nullptr, e); }),
            invalid("missing output pointers for byte buffer"));
}

// Each side combines its own private key with the other's public point, and both must arrive at
// the same bytes.
TEST_F(RightStore, TwoRightsKeysAgreeOnASharedSecret) {
  auto* first = saved("first");
  auto* second = saved("second");
  // Both rights are authorized first because each private key takes a turn as the own side of an
  // exchange.
  authorize(first);
  authorize(second);
  Keys a, b;
  keys_of(first, a);
  keys_of(second, b);
  // Runs one exchange that is expected to succeed and returns its bytes. The peer contributes
  // nothing but its exported public point, as it would if it were elsewhere.
  const auto exchange = [](const Keys& own, const Keys& peer, const char* algorithm, int64_t size,
                           const std::vector<uint8_t>* info) {
    const auto point = peer.exported();
    uint8_t* bytes = nullptr;
    size_t length = 0;
    // The 1 or 0 after the info's pointer and size states whether info was given, so absent info
    // is passed explicitly and not inferred from a null pointer.
    const int32_t status = la_private_key_exchange_keys_with_public_key(
        own.secret, point.data(), point.size(), algorithm, size, info ? info->data() : nullptr, info ? info->size() : 0,
        info ? 1 : 0, &bytes, &length, nullptr);
    EXPECT_EQ(status, 0) << algorithm;
    return taken_bytes(bytes, length);
  };
  // Without a derivation no size is requested, hence -1. The raw result on P-256 is one 32-byte
  // coordinate.
  const auto raw = exchange(a, b, "algid:keyexchange:ECDH:standard", -1, nullptr);
  EXPECT_EQ(raw.size(), 32u);
  EXPECT_EQ(raw, exchange(b, a, "algid:keyexchange:ECDH:standard", -1, nullptr));
  const std::vector<uint8_t> info{'t', 'a', 'l'};
  const char* derived = "algid:keyexchange:ECDH:standard:X963SHA256";
  // The derivation takes its length from the request: 16 here gives 16 bytes, not the 32 of the
  // raw secret.
  const auto with_info = exchange(a, b, derived, 16, &info);
  EXPECT_EQ(with_info.size(), 16u);
  EXPECT_EQ(with_info, exchange(b, a, derived, 16, &info));
  // Keys, algorithm and size are unchanged, so the difference can come from nothing but the info,
  // which must therefore enter the derivation.
  EXPECT_NE(with_info, exchange(a, b, derived, 16, nullptr));
  const auto point = b.exported();
  // The -1 that the raw exchange accepts is refused here, because a derivation cannot choose its
  // own output length.
  EXPECT_EQ(call([&](char** e) {
              uint8_t* bytes = nullptr;
              size_t length = 0;
              return la_private_key_exchange_keys_with_public_key(a.secret, point.data(), point.size(), derived, -1,
                                                                  nullptr, 0, 0, &bytes, &length, e);
            }),
            (Status{-50, "The key derivation needs a requested size."}));
}

// Cleanup elsewhere depends on this: TearDown and the Keys destructor release handles that may
// still be null after an early failure.
TEST(LocalAuthenticationRights, ReleasingNullDoesNothing) {
  la_authentication_requirement_release(nullptr);
  la_biometry_fallback_requirement_release(nullptr);
  la_right_release(nullptr);
  la_right_store_release(nullptr);
  la_persisted_right_release(nullptr);
  la_secret_release(nullptr);
  la_private_key_release(nullptr);
  la_public_key_release(nullptr);
}

TEST(LocalAuthenticationRights, ARightIsAuthorizedAsItsRequirementDemands) {
  PamFolder pam("correct horse");
  // Lives for the whole test, so all the cases run without a reader and the fallback has to go to
  // the password.
  NoReader no_reader;
  LABiometryFallbackRequirementHandle* passcode = nullptr;
  ASSERT_EQ(la_biometry_fallback_requirement_device_passcode(&passcode, nullptr), 0);
  LAAuthenticationRequirementHandle* with_fallback = nullptr;
  ASSERT_EQ(la_authentication_requirement_biometry_with_fallback(passcode, &with_fallback, nullptr), 0);
  // The requirement keeps what it needs: the fallback's handle can go first.
  la_biometry_fallback_requirement_release(passcode);
  LAAuthenticationRequirementHandle* biometry = nullptr;
  ASSERT_EQ(la_authentication_requirement_biometry(&biometry, nullptr), 0);

  // The cases borrow their requirement handles, which are therefore released after the loop and
  // not inside it.
  struct Case {
    const char* name;
    LAAuthenticationRequirementHandle* requirement;  // null: a right made without one (the default)
    const char* password;
    Status authorized;
  };
  // The same text as a preflight gives without a bus, here coming out of a right's authorization.
  const Status no_reader_status{LA_ERROR_BIOMETRY_NOT_AVAILABLE, "Fingerprint authentication is not available."};
  const Status refused{LA_ERROR_AUTHENTICATION_FAILED, "Your computer account password was not accepted."};
  // The last case has the right password and must still fail: a requirement of biometry alone does
  // not fall back to it.
  const Case cases[] = {
      {"the default, the account's password", nullptr, "correct horse", {0, ""}},
      {"the default, another password", nullptr, "wrong horse", refused},
      {"biometry falling back to the password", with_fallback, "correct horse", {0, ""}},
      {"biometry without a reader", biometry, "correct horse", no_reader_status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LARightHandle* right = nullptr;
    if (c.requirement != nullptr) {
      ASSERT_EQ(la_right_new_with_requirement(c.requirement, &right, nullptr), 0);
    } else {
      ASSERT_EQ(la_right_new(&right, nullptr), 0);
    }
    // Has to come before the authorization, which would otherwise not use the test's PAM folder
    // and password.
    local_authentication::use_pam_config_dir(right, pam.path(), c.password);
    EXPECT_EQ(right_state(right), LA_RIGHT_STATE_UNKNOWN);
    // The check asks whether an attempt is possible, not whether it will succeed. A wrong password
    // therefore passes it and fails in the authorization below, while a missing reader gives the
    // same error in both.
    const bool can = c.authorized.code == 0 || c.authorized.code == LA_ERROR_AUTHENTICATION_FAILED;
    EXPECT_EQ(call([&](char** e) { return la_right_check_can_authorize(right, e); }),
              (can ? Status{0, ""} : c.authorized));
    EXPECT_EQ(call([&](char** e) { return la_right_authorize(right, "Open the records", e); }), c.authorized);
    // A failed attempt moves the right from unknown to not authorized, so the two states stay
    // distinguishable.
    EXPECT_EQ(right_state(right), c.authorized.code == 0 ? LA_RIGHT_STATE_AUTHORIZED : LA_RIGHT_STATE_NOT_AUTHORIZED);
    // Also runs after the failed cases, so deauthorizing a right that was not authorized must
    // succeed and leave its state as it is.
    ASSERT_EQ(la_right_deauthorize(right, nullptr), 0);
    EXPECT_EQ(right_state(right), LA_RIGHT_STATE_NOT_AUTHORIZED);
    la_right_release(right);
  }
  // Released after the last right that was made from them.
  la_authentication_requirement_release(with_fallback);
  la_authentication_requirement_release(biometry);
}

TEST(LocalAuthenticationRights, TheTagIsTheCallers) {
  LARightHandle* right = nullptr;
  ASSERT_EQ(la_right_new(&right, nullptr), 0);
  // Zero, a negative number and 1 << 62 show that the tag keeps its sign and all 64 bits; a 32-bit
  // copy would lose the last value.
  for (const int64_t tag : {int64_t{0}, int64_t{-5}, int64_t{1} << 62}) {
    ASSERT_EQ(la_right_set_tag(right, tag, nullptr), 0);
    // Starts at 1, which is none of the tags tried, so an unwritten result fails the comparison.
    int64_t read = 1;
    ASSERT_EQ(la_right_get_tag(right, &read, nullptr), 0);
    EXPECT_EQ(read, tag);
  }
  la_right_release(right);
}

}  // namespace
