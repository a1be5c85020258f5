// The right store over the system keyring (Secret Service): a persisted right is one item under
// its identifier holding its requirement, its secret and a P-256 private key made when it was
// saved. Its secret and key are usable while the persisted right is authorized. Keys sign and
// verify with ECDSA over SHA-2 and agree keys with ECDH, named by the key-algorithm identifiers
// callers pass; other algorithms are refused by the key, as the platform refuses them.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <libsecret/secret.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/local-authentication/conventions.hpp"
#include "bridge/local-authentication/local_authentication.h"
#include "bridge/local-authentication/rights_state.hpp"

namespace local_authentication {

// Freeing a vector does not overwrite its memory, so the secret is wiped here, when the last
// handle sharing this right lets go. OPENSSL_cleanse is not optimized away as a plain memset could
// be. The key is released by its own deleter.
StoredRight::~StoredRight() {
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
}

namespace {

// The platform's own codes for these refusals.
constexpr int32_t kItemNotFound = -25300;
constexpr int32_t kUnsupported = -50;
constexpr int32_t kVerifyFailed = -67808;

// The schema name takes part in matching, since the flags do not switch that off. This keeps
// lookups and removals, even the one that names no identifier, to the items saved with this
// schema. Changing the name would leave existing items unfindable.
const SecretSchema* right_schema() {
  static const SecretSchema schema = {
      "app.talvorin.LocalAuthenticationRight",
      SECRET_SCHEMA_NONE,
      {{"identifier", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Takes ownership of the error and frees it once its message has been copied into the failure.
// With a null error the text simply ends without a detail.
Failure keyring_failure(GError* error) {
  Failure failure =
      unavailable(std::string("the system keyring could not be used") +
                  (error != nullptr && error->message != nullptr ? std::string(": ") + error->message : std::string()));
  if (error != nullptr) g_error_free(error);
  return failure;
}

const Failure kNotAuthorized{LA_ERROR_NOT_INTERACTIVE,
                             "The right must be authorized before its secret or key is used."};
Failure unsupported(const std::string& algorithm) {
  return {kUnsupported, "The key does not support the algorithm " + algorithm + "."};
}

// The item: format, requirement, fallback, whether a secret is kept, then the secret's and the
// key's lengths (4 bytes, little-endian) each followed by its bytes.
std::vector<uint8_t> encode(const StoredRight& right) {
  // The fallback is shifted by one so that 0 can mean none: a fallback of value 1 is written as 2,
  // and decode subtracts the 1 again. The fourth byte tells an empty secret from no secret, as
  // both have length 0.
  std::vector<uint8_t> out{1, static_cast<uint8_t>(right.requirement),
                           static_cast<uint8_t>(right.fallback ? 1 + static_cast<int>(*right.fallback) : 0),
                           static_cast<uint8_t>(right.secret ? 1 : 0)};
  auto put = [&](std::span<const uint8_t> bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    // Low byte first: a length of 300 is written as 44, 1, 0, 0, since 44 + 1 * 256 = 300.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  put(right.secret ? std::span<const uint8_t>(*right.secret) : std::span<const uint8_t>());
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and returns its length, or a value of 0 or less on
  // failure. The length tests below keep a negative result from turning into a huge size.
  const int length = i2d_PrivateKey(right.key.get(), &der);
  put(std::span<const uint8_t>(der, length > 0 ? static_cast<size_t>(length) : 0));
  // This buffer holds the private key in the clear, so it is wiped as it is freed. The copy in out
  // is left for the caller to wipe, as save does.
  OPENSSL_clear_free(der, length > 0 ? static_cast<size_t>(length) : 0);
  return out;
}

// Reads back what encode wrote and returns null for anything that does not fit the layout exactly.
// The range checks come before the casts, so a requirement or fallback outside the known values
// does not enter the program. The results are copies, so the input may go afterwards.
std::shared_ptr<StoredRight> decode(std::string identifier, std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 1 || bytes[1] > 3 || bytes[2] > 2) return nullptr;
  auto right = std::make_shared<StoredRight>();
  right->identifier = std::move(identifier);
  right->requirement = static_cast<Requirement>(bytes[1]);
  if (bytes[2] != 0) right->fallback = static_cast<Fallback>(bytes[2] - 1);
  size_t at = 4;
  auto take = [&]() -> std::optional<std::span<const uint8_t>> {
    // at never passes the end, so the unsigned subtraction cannot wrap. Comparing what is left
    // with n, rather than at + n with the size, also leaves no sum that could overflow.
    if (bytes.size() - at < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    at += 4;
    if (bytes.size() - at < n) return std::nullopt;
    auto part = bytes.subspan(at, n);
    at += n;
    return part;
  };
  auto secret = take();
  auto key = take();
  // Both parts must be present and use up the input: with an empty secret and a key of 100 bytes,
  // the item is exactly 4 + 4 + 0 + 4 + 100 = 112 bytes long, and one more byte makes it invalid.
  if (!secret || !key || at != bytes.size()) return nullptr;
  if (bytes[3] != 0) right->secret.emplace(secret->begin(), secret->end());
  // d2i_AutoPrivateKey moves the pointer it is given past the bytes it reads, so it gets a local
  // copy.
  const unsigned char* der = key->data();
  right->key = Key(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(key->size())), KeyFree());
  if (!right->key) return nullptr;
  return right;
}

// The new handle gets the stored requirement and fallback but no authorization: a right that was
// authorized when it was saved must be authorized again through its persisted handle. The
// StoredRight is shared, not copied, by the key and secret handles made from it later.
LAPersistedRightHandle* persisted_handle(std::shared_ptr<const StoredRight> stored) {
  auto* made = new LAPersistedRightHandle();
  made->state->requirement = stored->requirement;
  made->state->fallback = stored->fallback;
  made->stored = std::move(stored);
  return made;
}

// Builds a StoredRight with a new key, writes it to the keyring and returns a handle to it. The
// output is set last, so a failure on the way leaves it untouched.
int32_t save(LARightHandle* right, const std::string& identifier, std::optional<std::vector<uint8_t>> secret,
             LAPersistedRightHandle** out, char** error_text) {
  auto stored = std::make_shared<StoredRight>();
  stored->identifier = identifier;
  {
    // The lock covers just the copying of the settings, as the keyring call below can block for
    // long, for instance while the keyring is being unlocked.
    std::lock_guard lock(right->state->mutex);
    stored->requirement = right->state->requirement;
    stored->fallback = right->state->fallback;
  }
  stored->secret = std::move(secret);
  // Each save makes a fresh key, even for an identifier already in use. Signatures made with the
  // earlier key will not verify against the new one.
  stored->key = Key(EVP_EC_gen("P-256"), KeyFree());
  if (!stored->key) return report(unavailable("the right's key could not be made"), error_text);
  auto bytes = encode(*stored);
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                        "application/octet-stream");
  // secret_value_new has made its own copy, so the encoded bytes, private key included, can be
  // wiped before the keyring is called.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  GError* error = nullptr;
  const std::string label = "Talvorin right " + identifier;
  // An item with the same schema and identifier is replaced, not joined by a second one. The null
  // after the identifier ends the variable argument list and must stay.
  const gboolean stored_ok =
      secret_password_store_binary_sync(right_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                        &error, "identifier", identifier.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored_ok) return report(keyring_failure(error), error_text);
  *out = persisted_handle(std::move(stored));
  return 0;
}

std::optional<Failure> identifier_text(const char* identifier, std::string& out) {
  return required_text(identifier, "identifier", out);
}

// Tells whether the right is authorized at this moment. The lock is not held during the operation
// that follows, so a later change of state affects the next call and not one already past this
// check.
bool authorized(RightState& right) {
  std::lock_guard lock(right.mutex);
  return right.state == LA_RIGHT_STATE_AUTHORIZED;
}

// Doubles as the list of supported signature algorithms: null means unsupported, and signing,
// verifying and both capability queries rely on it. An entry added here therefore takes effect in
// all four. The digest is applied to the message by OpenSSL, so callers pass the message itself
// and not its hash.
const EVP_MD* signing_digest(const std::string& algorithm) {
  static const std::map<std::string, const EVP_MD* (*)()> digests = {
      {"algid:sign:ECDSA:message-X962:SHA256", EVP_sha256},
      {"algid:sign:ECDSA:message-X962:SHA384", EVP_sha384},
      {"algid:sign:ECDSA:message-X962:SHA512", EVP_sha512},
  };
  const auto found = digests.find(algorithm);
  return found == digests.end() ? nullptr : found->second();
}

// ECDH, raw or through the X9.63 key derivation with SHA-256.
struct Exchange {
  bool known = false;
  bool derive = false;
};
// The standard and cofactor forms share a result because the cofactor of P-256 is 1, so
// multiplying by it changes nothing. An unlisted name returns known = false, which callers must
// test before they look at derive.
Exchange exchange_of(const std::string& algorithm) {
  if (algorithm == "algid:keyexchange:ECDH:standard" || algorithm == "algid:keyexchange:ECDH:cofactor")
    return {true, false};
  if (algorithm == "algid:keyexchange:ECDH:standard:X963SHA256" ||
      algorithm == "algid:keyexchange:ECDH:cofactor:X963SHA256")
    return {true, true};
  return {};
}

// The first call asks for the length, the second fetches the bytes. An uncompressed P-256 point
// takes 65: one format byte and two coordinates of 32 each. An empty result means failure.
std::vector<uint8_t> public_point(EVP_PKEY* key) {
  size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
  std::vector<uint8_t> point(length);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) !=
      1)
    return {};
  point.resize(length);
  return point;
}

// Builds a key with a public part alone, from the bytes of an encoded point. The curve is fixed,
// so bytes that do not decode as a P-256 point give an empty Key, which callers must test.
Key key_from_point(std::span<const uint8_t> point) {
  // The const_casts are there because OSSL_PARAM has no const variant; the import reads these
  // values and does not write them. A length of 0 for the group name makes OpenSSL measure the
  // string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  // Freeing a null context does nothing, so the failure path needs no test of its own. The same
  // holds for the other OpenSSL contexts freed in this code.
  EVP_PKEY_CTX_free(context);
  return Key(key, KeyFree());
}

// A null pointer counts as empty whatever length comes with it, so callers may pass null and 0 for
// an empty message.
std::span<const uint8_t> bytes_of(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return {};
  return {data, length};
}

int32_t key_capability(bool known, uint8_t* out) {
  *out = known ? 1 : 0;
  return 0;
}

// The checks every key operation starts with: the algorithm, then the key.
std::optional<Failure> key_checks(const void* key, const char* missing_key, const char* algorithm, std::string& name) {
  // On success name holds the algorithm, ready for the lookups that follow. The key is taken as
  // void because it is just compared with null, which lets private and public handles share this
  // function.
  if (auto refused = required_text(algorithm, "algorithm", name)) return refused;
  if (key == nullptr) return invalid(missing_key);
  return std::nullopt;
}

constexpr const char* kMissingStore = "missing `LARightStore` handle";
constexpr const char* kMissingRight = "missing `LARight` handle";
constexpr const char* kMissingPersisted = "missing `LAPersistedRight` handle";
constexpr const char* kMissingPrivateKey = "missing `LAPrivateKey` handle";
constexpr const char* kMissingPublicKey = "missing `LAPublicKey` handle";

}  // namespace
}  // namespace local_authentication

using namespace local_authentication;

extern "C" {

// Getting the handle needs no authorization; the check comes when the key is used. The handle
// refers to the persisted right's own state, so authorizing the right later, or ending its
// authorization, takes effect for handles already given out.
int32_t la_persisted_right_get_key(LAPersistedRightHandle* right, LAPrivateKeyHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAPrivateKey"), error_text);
  if (right == nullptr) return report(invalid(kMissingPersisted), error_text);
  auto* made = new LAPrivateKeyHandle();
  made->right = right->state;
  made->stored = right->stored;
  *out = made;
  return 0;
}

// Succeeds even if the right was saved without a secret; la_secret_load_data is where that shows.
int32_t la_persisted_right_get_secret(LAPersistedRightHandle* right, LASecretHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LASecret"), error_text);
  if (right == nullptr) return report(invalid(kMissingPersisted), error_text);
  auto* made = new LASecretHandle();
  made->right = right->state;
  made->stored = right->stored;
  *out = made;
  return 0;
}

// Each call makes a new handle, to be given back through la_right_store_release. The functions
// here just check it for null, since the rights themselves are in the keyring and not in the
// handle.
int32_t la_right_store_shared(LARightStoreHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LARightStore"), error_text);
  *out = new LARightStoreHandle();
  return 0;
}

void la_right_store_release(LARightStoreHandle* store) { release_reference(store); }

int32_t la_right_store_right_for_identifier(LARightStoreHandle* store, const char* identifier,
                                            LAPersistedRightHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAPersistedRight"), error_text);
  std::string name;
  if (auto refused = identifier_text(identifier, name)) return report(*refused, error_text);
  if (store == nullptr) return report(invalid(kMissingStore), error_text);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(right_schema(), nullptr, &error, "identifier", name.c_str(), nullptr);
  // The lookup returns null both when it fails and when nothing matches, so the error has to be
  // tested before the value.
  if (error != nullptr) return report(keyring_failure(error), error_text);
  if (value == nullptr) return report(Failure{kItemNotFound, "No right is stored under this identifier."}, error_text);
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // data points into value, so decode must finish copying before the value is released. An item
  // that decode rejects is reported as damaged, not as missing, and stays in the keyring.
  auto stored = decode(name, {reinterpret_cast<const uint8_t*>(data), length});
  secret_value_unref(value);
  if (!stored) return report(unavailable("the stored right is damaged"), error_text);
  *out = persisted_handle(std::move(stored));
  return 0;
}

int32_t la_right_store_save_right(LARightStoreHandle* store, LARightHandle* right, const char* identifier,
                                  LAPersistedRightHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAPersistedRight"), error_text);
  std::string name;
  if (auto refused = identifier_text(identifier, name)) return report(*refused, error_text);
  if (store == nullptr) return report(invalid(kMissingStore), error_text);
  if (right == nullptr) return report(invalid(kMissingRight), error_text);
  // No secret is passed as nullopt, which later makes la_secret_load_data report absent bytes
  // instead of empty ones.
  return save(right, name, std::nullopt, out, error_text);
}

int32_t la_right_store_save_right_with_secret(LARightStoreHandle* store, LARightHandle* right, const char* identifier,
                                              const uint8_t* secret, size_t secret_length, LAPersistedRightHandle** out,
                                              char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAPersistedRight"), error_text);
  std::string name;
  if (auto refused = identifier_text(identifier, name)) return report(*refused, error_text);
  if (store == nullptr) return report(invalid(kMissingStore), error_text);
  if (right == nullptr) return report(invalid(kMissingRight), error_text);
  // An empty secret is kept as one, not as none.
  const auto bytes = bytes_of(secret, secret_length);
  // The copy made here is moved into the StoredRight, whose destructor wipes it. The caller's own
  // buffer is left as it was and remains the caller's to clear.
  return save(right, name, std::vector<uint8_t>(bytes.begin(), bytes.end()), out, error_text);
}

// Removes by identifier, so if the identifier was saved again after this handle was made, the
// newer item goes. The handle keeps its StoredRight in memory and still has to be released.
int32_t la_right_store_remove_right(LARightStoreHandle* store, LAPersistedRightHandle* right, char** error_text) {
  if (store == nullptr) return report(invalid(kMissingStore), error_text);
  if (right == nullptr) return report(invalid(kMissingPersisted), error_text);
  return la_right_store_remove_right_for_identifier(store, right->stored->identifier.c_str(), error_text);
}

int32_t la_right_store_remove_right_for_identifier(LARightStoreHandle* store, const char* identifier,
                                                   char** error_text) {
  std::string name;
  if (auto refused = identifier_text(identifier, name)) return report(*refused, error_text);
  if (store == nullptr) return report(invalid(kMissingStore), error_text);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(right_schema(), nullptr, &error, "identifier", name.c_str(), nullptr);
  // A false result alone does not tell a failure from nothing to remove; the error does. Removing
  // the same identifier twice thus gives the not-found code the second time.
  if (error != nullptr) return report(keyring_failure(error), error_text);
  if (!removed) return report(Failure{kItemNotFound, "No right is stored under this identifier."}, error_text);
  return 0;
}

int32_t la_right_store_remove_all_rights(LARightStoreHandle* store, char** error_text) {
  if (store == nullptr) return report(invalid(kMissingStore), error_text);
  GError* error = nullptr;
  // With no attributes given, every unlocked item of this schema matches. The result is ignored
  // because an empty store is no failure here, unlike in the removal by identifier.
  secret_password_clear_sync(right_schema(), nullptr, &error, nullptr);
  if (error != nullptr) return report(keyring_failure(error), error_text);
  return 0;
}

int32_t la_secret_load_data(LASecretHandle* secret, uint8_t** out_bytes, size_t* out_length, char** error_text) {
  if (secret == nullptr) return report(invalid("missing `LASecret` handle"), error_text);
  // Authorization is checked before the secret is looked at, so a caller without it does not learn
  // whether one exists.
  if (!authorized(*secret->right)) return report(kNotAuthorized, error_text);
  if (!secret->stored->secret) return absent_bytes(out_bytes, out_length);
  return write_bytes(*secret->stored->secret, out_bytes, out_length, error_text);
}

void la_secret_release(LASecretHandle* secret) { release_reference(secret); }

// Needs no authorization, as the public key is not secret. The key is rebuilt from its encoded
// point instead of sharing the stored key, so the public handle holds no private part and can
// outlive the private one.
int32_t la_private_key_get_public_key(LAPrivateKeyHandle* key, LAPublicKeyHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAPublicKey"), error_text);
  if (key == nullptr) return report(invalid(kMissingPrivateKey), error_text);
  Key public_key = key_from_point(public_point(key->stored->key.get()));
  if (!public_key) return report(unavailable("the public key could not be read"), error_text);
  auto* made = new LAPublicKeyHandle();
  made->key = std::move(public_key);
  *out = made;
  return 0;
}

// Answers from the algorithm name alone, without authorization. A yes means that the algorithm is
// supported, not that signing would be allowed now.
int32_t la_private_key_can_sign_using_algorithm(LAPrivateKeyHandle* key, const char* algorithm, uint8_t* out,
                                                char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for sign capability"), error_text);
  std::string name;
  if (auto refused = key_checks(key, kMissingPrivateKey, algorithm, name)) return report(*refused, error_text);
  return key_capability(signing_digest(name) != nullptr, out);
}

int32_t la_private_key_sign_data(LAPrivateKeyHandle* key, const uint8_t* data, size_t length, const char* algorithm,
                                 uint8_t** out_bytes, size_t* out_length, char** error_text) {
  std::string name;
  if (auto refused = key_checks(key, kMissingPrivateKey, algorithm, name)) return report(*refused, error_text);
  // An unsupported algorithm is reported before a missing authorization, so callers are not sent
  // to authorize a right for an operation that could not work anyway.
  const EVP_MD* digest = signing_digest(name);
  if (digest == nullptr) return report(unsupported(name), error_text);
  if (!authorized(*key->right)) return report(kNotAuthorized, error_text);
  const auto message = bytes_of(data, length);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t size = 0;
  std::vector<uint8_t> signature;
  bool signed_ok = context != nullptr &&
                   EVP_DigestSignInit(context, nullptr, digest, nullptr, key->stored->key.get()) == 1 &&
                   EVP_DigestSign(context, nullptr, &size, message.data(), message.size()) == 1;
  if (signed_ok) {
    signature.resize(size);
    signed_ok = EVP_DigestSign(context, signature.data(), &size, message.data(), message.size()) == 1;
    // The first call gives the largest possible size and the second the real one, because the DER
    // form of an ECDSA signature varies in length. For P-256 the buffer is 72 bytes; if the
    // signature takes 70, the last two are cut off here.
    signature.resize(size);
  }
  EVP_MD_CTX_free(context);
  if (!signed_ok) return report(unavailable("the data could not be signed"), error_text);
  return write_bytes(signature, out_bytes, out_length, error_text);
}

int32_t la_private_key_can_decrypt_using_algorithm(LAPrivateKeyHandle* key, const char* algorithm, uint8_t* out,
                                                   char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for decrypt capability"), error_text);
  std::string name;
  if (auto refused = key_checks(key, kMissingPrivateKey, algorithm, name)) return report(*refused, error_text);
  // No decryption algorithm is supported, so the answer is no for each name. A missing handle or
  // algorithm is still an error rather than a no.
  return key_capability(false, out);
}

// Refuses after the usual argument checks. The data and output parameters are unnamed because they
// are not touched, so callers must not read the outputs after this error.
int32_t la_private_key_decrypt_data(LAPrivateKeyHandle* key, const uint8_t*, size_t, const char* algorithm, uint8_t**,
                                    size_t*, char** error_text) {
  std::string name;
  if (auto refused = key_checks(key, kMissingPrivateKey, algorithm, name)) return report(*refused, error_text);
  return report(unsupported(name), error_text);
}

int32_t la_private_key_can_exchange_keys_using_algorithm(LAPrivateKeyHandle* key, const char* algorithm, uint8_t* out,
                                                         char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for key-exchange capability"), error_text);
  std::string name;
  if (auto refused = key_checks(key, kMissingPrivateKey, algorithm, name)) return report(*refused, error_text);
  return key_capability(exchange_of(name).known, out);
}

// Agrees a shared secret with the peer's public point. The raw forms return it as it is, 32 bytes
// for P-256, and ignore the requested size and the shared information; the X963SHA256 forms feed
// it through the key derivation first.
int32_t la_private_key_exchange_keys_with_public_key(LAPrivateKeyHandle* key, const uint8_t* peer, size_t peer_length,
                                                     const char* algorithm, int64_t requested_size,
                                                     const uint8_t* shared_info, size_t shared_info_length,
                                                     uint8_t has_shared_info, uint8_t** out_bytes, size_t* out_length,
                                                     char** error_text) {
  std::string name;
  if (auto refused = key_checks(key, kMissingPrivateKey, algorithm, name)) return report(*refused, error_text);
  const Exchange exchange = exchange_of(name);
  if (!exchange.known) return report(unsupported(name), error_text);
  if (!authorized(*key->right)) return report(kNotAuthorized, error_text);
  // The peer's key arrives as an encoded point, the same form that la_public_key_export_bytes
  // gives out.
  Key peer_key = key_from_point(bytes_of(peer, peer_length));
  if (!peer_key) return report(Failure{kUnsupported, "The peer's public key is not a P-256 key."}, error_text);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key->stored->key.get(), nullptr);
  size_t size = 0;
  std::vector<uint8_t> shared;
  bool derived = context != nullptr && EVP_PKEY_derive_init(context) == 1 &&
                 EVP_PKEY_derive_set_peer(context, peer_key.get()) == 1 &&
                 EVP_PKEY_derive(context, nullptr, &size) == 1;
  if (derived) {
    shared.resize(size);
    derived = EVP_PKEY_derive(context, shared.data(), &size) == 1;
    shared.resize(size);
  }
  EVP_PKEY_CTX_free(context);
  if (!derived) return report(unavailable("the keys could not be agreed"), error_text);
  if (!exchange.derive) {
    // The status is kept so that the shared secret can be wiped after the copy, whether or not the
    // copy succeeded.
    const int32_t status = write_bytes(shared, out_bytes, out_length, error_text);
    OPENSSL_cleanse(shared.data(), shared.size());
    return status;
  }
  // The derivation needs the size asked for; the shared information only when given.
  if (requested_size <= 0) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return report(Failure{kUnsupported, "The key derivation needs a requested size."}, error_text);
  }
  std::vector<uint8_t> info;
  if (has_shared_info != 0) {
    const auto given = bytes_of(shared_info, shared_info_length);
    info.assign(given.begin(), given.end());
  }
  // The size is known to be positive here, so the cast cannot wrap. SHA-256 yields 32 bytes a
  // round: a request for 48 takes two rounds and uses half of the second.
  std::vector<uint8_t> derived_key(static_cast<size_t>(requested_size));
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  EVP_KDF_CTX* kdf_context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The parameters point into shared and info without copying them, so both must stay unchanged
  // until the derivation has run. That is why shared is wiped after it and not before.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
                         OSSL_PARAM_construct_end()};
  const bool kdf_ok =
      kdf_context != nullptr && EVP_KDF_derive(kdf_context, derived_key.data(), derived_key.size(), params) == 1;
  EVP_KDF_CTX_free(kdf_context);
  EVP_KDF_free(kdf);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!kdf_ok) return report(unavailable("the shared key could not be derived"), error_text);
  const int32_t status = write_bytes(derived_key, out_bytes, out_length, error_text);
  OPENSSL_cleanse(derived_key.data(), derived_key.size());
  return status;
}

void la_private_key_release(LAPrivateKeyHandle* key) { release_reference(key); }

// Gives the encoded point, not a DER structure, and needs no authorization.
int32_t la_public_key_export_bytes(LAPublicKeyHandle* key, uint8_t** out_bytes, size_t* out_length, char** error_text) {
  if (key == nullptr) return report(invalid(kMissingPublicKey), error_text);
  const auto point = public_point(key->key.get());
  if (point.empty()) return report(unavailable("the public key could not be exported"), error_text);
  return write_bytes(point, out_bytes, out_length, error_text);
}

int32_t la_public_key_can_encrypt_using_algorithm(LAPublicKeyHandle* key, const char* algorithm, uint8_t* out,
                                                  char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for encryption capability"), error_text);
  std::string name;
  if (auto refused = key_checks(key, kMissingPublicKey, algorithm, name)) return report(*refused, error_text);
  return key_capability(false, out);
}

int32_t la_public_key_encrypt_data(LAPublicKeyHandle* key, const uint8_t*, size_t, const char* algorithm, uint8_t**,
                                   size_t*, char** error_text) {
  std::string name;
  if (auto refused = key_checks(key, kMissingPublicKey, algorithm, name)) return report(*refused, error_text);
  return report(unsupported(name), error_text);
}

int32_t la_public_key_can_verify_using_algorithm(LAPublicKeyHandle* key, const char* algorithm, uint8_t* out,
                                                 char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for verification capability"), error_text);
  std::string name;
  if (auto refused = key_checks(key, kMissingPublicKey, algorithm, name)) return report(*refused, error_text);
  return key_capability(signing_digest(name) != nullptr, out);
}

// Success is reported by the return value alone; there is no separate yes or no output. No
// authorization is needed, since a public key handle has no right attached.
int32_t la_public_key_verify_data(LAPublicKeyHandle* key, const uint8_t* data, size_t length, const uint8_t* signature,
                                  size_t signature_length, const char* algorithm, char** error_text) {
  std::string name;
  if (auto refused = key_checks(key, kMissingPublicKey, algorithm, name)) return report(*refused, error_text);
  const EVP_MD* digest = signing_digest(name);
  if (digest == nullptr) return report(unsupported(name), error_text);
  const auto message = bytes_of(data, length);
  const auto given = bytes_of(signature, signature_length);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for a
  // malformed signature. Comparing with 1 matters, as a plain truth test would accept the negative
  // value.
  const bool verified = context != nullptr &&
                        EVP_DigestVerifyInit(context, nullptr, digest, nullptr, key->key.get()) == 1 &&
                        EVP_DigestVerify(context, given.data(), given.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!verified) return report(Failure{kVerifyFailed, "The signature does not match the data."}, error_text);
  return 0;
}

void la_public_key_release(LAPublicKeyHandle* key) { release_reference(key); }

}  // extern "C"
