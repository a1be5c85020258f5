/*
 * Teaches OpenSSL a hybrid key exchange through tables of C callbacks, then registers and loads
 * them as a built-in provider. libssl learns of the group from get_capabilities and finds the key
 * type and the KEM through query_operation. The client generates a full key and sends its public
 * halves; the server puts them into an empty key with key_set_params, encapsulates against it and
 * returns its own share, which the client decapsulates. Both sides build the secret in the same
 * order, and a failure in either half fails the whole exchange. Callbacks report failure as 0 or a
 * null pointer.
 */
#include "core/crypto/hybrid_tls_provider.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "core/crypto/ml_kem.hpp"

namespace talvorin::core::crypto {
namespace {

// Used in both algorithm tables, in the group description and in the check of gen_set_params.
// These must agree, because libssl looks up the key type and the KEM by the algorithm name the
// group gives.
constexpr char kAlgorithmName[] = "X25519MLKEM768";
constexpr char kProviderProperties[] = "provider=talvorin-pqc";
// X25519 comes from OpenSSL's own provider; naming it keeps lookups from looping back here.
constexpr char kX25519Properties[] = "provider=default";
constexpr std::size_t kX25519Bytes = 32;
// Reported for the key and for the TLS group alike; OpenSSL compares such figures with the
// configured security level.
constexpr int kSecurityBits = 192;

using Bytes = std::span<const std::uint8_t>;

// Frees the key on each return path; EVP_PKEY_free accepts null. Do not copy it, since both copies
// would free the same reference.
struct X25519Key {
  EVP_PKEY* pkey = nullptr;
  ~X25519Key() { EVP_PKEY_free(pkey); }
};

// One side's key. A generated key holds both halves' secrets; a key built from the peer's
// share holds only the public halves. Secrets are wiped when it is freed.
struct HybridKey {
  // The flags tell which fields may be read: the public arrays are merely zero-filled until
  // has_public is set, and the two private members count only with has_private.
  bool has_public = false;
  bool has_private = false;
  std::array<std::uint8_t, ml_kem768::kEncapsulationKeyBytes> encapsulation_key{};
  SecretBytes decapsulation_key;
  std::array<std::uint8_t, kX25519Bytes> x25519_public{};
  // One counted reference, dropped by the destructor. key_dup shares the same EVP_PKEY by raising
  // its count.
  EVP_PKEY* x25519_private = nullptr;

  ~HybridKey() { EVP_PKEY_free(x25519_private); }
};

EVP_PKEY* x25519_generate() { return EVP_PKEY_Q_keygen(nullptr, kX25519Properties, "X25519"); }

bool x25519_public_of(EVP_PKEY* key, std::span<std::uint8_t, kX25519Bytes> out) {
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so the final
  // comparison refuses a key that is not exactly 32 bytes long.
  std::size_t length = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size();
}

// OpenSSL refuses an all-zero result (a low-order peer point), which we rely on.
bool x25519_derive(EVP_PKEY* own, Bytes peer_public, std::span<std::uint8_t> out) {
  X25519Key peer{
      EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", kX25519Properties, peer_public.data(), peer_public.size())};
  if (peer.pkey == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, kX25519Properties);
  std::size_t length = out.size();
  // The chain stops at the first failing step, and the context is freed afterwards on success and
  // failure alike; EVP_PKEY_CTX_free accepts null.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.pkey) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &length) == 1 && length == kX25519Bytes;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// ---- key management ----

void* key_new(void*) { return new (std::nothrow) HybridKey(); }

void key_free(void* key) { delete static_cast<HybridKey*>(key); }

// Each requested half must be present, so a key-pair selection needs both. A selection that names
// neither half, such as domain parameters alone, succeeds for a non-null key.
int key_has(const void* vkey, int selection) {
  auto* key = static_cast<const HybridKey*>(vkey);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_private) return 0;
  return 1;
}

// Copies the requested halves that the source has; a requested half that is absent is left unset
// and is not an error.
void* key_dup(const void* vfrom, int selection) {
  auto* from = static_cast<const HybridKey*>(vfrom);
  auto* to = new (std::nothrow) HybridKey();
  if (to == nullptr || from == nullptr) {
    delete to;
    return nullptr;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && from->has_public) {
    to->encapsulation_key = from->encapsulation_key;
    to->x25519_public = from->x25519_public;
    to->has_public = true;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && from->has_private) {
    to->decapsulation_key = SecretBytes::copy_of(from->decapsulation_key.span());
    // The count is raised before the pointer is stored. If that fails, the new key still holds
    // null, so deleting it cannot drop the source's reference.
    if (EVP_PKEY_up_ref(from->x25519_private) != 1) {
      delete to;
      return nullptr;
    }
    to->x25519_private = from->x25519_private;
    to->has_private = true;
  }
  return to;
}

// Fills in only the parameters the caller asks for and skips the rest. The bit size is that of the
// client share: 8 * (1184 + 32) = 9728.
int key_get_params(void* vkey, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(vkey);
  OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(8 * kHybridClientShareBytes))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, kSecurityBits)) {
    return 0;
  }
  // The largest output of an operation with this key is the server share, 1088 + 32 = 1120 bytes,
  // not the client share reported as the bit size.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(kHybridServerShareBytes))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
    // An empty container has no share to export; without this test the caller would receive zeros
    // as a key. In the share, bytes 0 to 1183 are the ML-KEM key and bytes 1184 to 1215 the X25519
    // key.
    if (!key->has_public) return 0;
    std::array<std::uint8_t, kHybridClientShareBytes> share{};
    std::memcpy(share.data(), key->encapsulation_key.data(), key->encapsulation_key.size());
    std::memcpy(share.data() + key->encapsulation_key.size(), key->x25519_public.data(), kX25519Bytes);
    if (!OSSL_PARAM_set_octet_string(p, share.data(), share.size())) return 0;
  }
  return 1;
}

// The descriptors carry names and types only, hence the null data pointers. Static storage keeps
// the array valid after the return. Keep the list in step with key_get_params.
const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// The peer's client share: refused unless it has the exact length and a well-formed ML-KEM key.
int key_set_params(void* vkey, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(vkey);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  // A call without an encoded key changes nothing and still counts as success.
  if (p == nullptr) return 1;
  // A key with its own secrets refuses a foreign share, which would leave its public halves
  // unrelated to its private ones.
  if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != kHybridClientShareBytes || key->has_private) {
    return 0;
  }
  Bytes share(static_cast<const std::uint8_t*>(p->data), p->data_size);
  auto ek = share.first(ml_kem768::kEncapsulationKeyBytes);
  // Checked before the first write, so a refused share leaves the key as it was.
  if (!ml_kem768::encapsulation_key_is_valid(ek)) return 0;
  std::memcpy(key->encapsulation_key.data(), ek.data(), ek.size());
  std::memcpy(key->x25519_public.data(), share.data() + ek.size(), kX25519Bytes);
  key->has_public = true;
  return 1;
}

const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                       OSSL_PARAM_END};
  return kParams;
}

// Carries the selection from gen_init to gen, which decides by it whether to make a key pair or an
// empty container.
struct GenContext {
  int selection = 0;
};

// A group name is optional, but if given it must be the one this provider offers. gen_init runs
// the same check on its initial parameters.
int gen_set_params(void* vctx, const OSSL_PARAM params[]) {
  if (vctx == nullptr) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p != nullptr &&
      (p->data_type != OSSL_PARAM_UTF8_STRING || std::strcmp(static_cast<const char*>(p->data), kAlgorithmName) != 0)) {
    return 0;
  }
  return 1;
}

// Accepts a request for a key pair or for domain parameters; the latter is how an empty container
// is asked for. Any other selection yields no context.
void* gen_init(void*, int selection, const OSSL_PARAM params[]) {
  if ((selection & (OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS)) == 0) return nullptr;
  auto* ctx = new (std::nothrow) GenContext{selection};
  if (ctx != nullptr && !gen_set_params(ctx, params)) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

const OSSL_PARAM* gen_settable_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// Without the key-pair selection (the server's container for the peer's share) the key is empty.
void* gen(void* vctx, OSSL_CALLBACK*, void*) {
  auto* ctx = static_cast<GenContext*>(vctx);
  auto* key = new (std::nothrow) HybridKey();
  // One return serves two cases: a failed allocation gives null, and a request without a key pair
  // gives the empty key.
  if (key == nullptr || (ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key;
  auto pair = ml_kem768::generate_key_pair();
  key->x25519_private = x25519_generate();
  // Either half may have failed. Deleting the key frees the X25519 part if there is one, and the
  // ML-KEM pair goes with its scope.
  if (!pair || key->x25519_private == nullptr || !x25519_public_of(key->x25519_private, key->x25519_public)) {
    delete key;
    return nullptr;
  }
  std::memcpy(key->encapsulation_key.data(), pair->encapsulation_key.data(), key->encapsulation_key.size());
  key->decapsulation_key = std::move(pair->decapsulation_key);
  // Set last, once both halves are in place, so the flags never describe a half-filled key.
  key->has_public = key->has_private = true;
  return key;
}

void gen_cleanup(void* ctx) { delete static_cast<GenContext*>(ctx); }

// ---- KEM ----

struct KemContext {
  // Borrowed: kem_free does not delete it, and a duplicated context points to the same key. The
  // key must outlive each context that uses it.
  HybridKey* key = nullptr;
};

void* kem_new(void*) { return new (std::nothrow) KemContext(); }
void kem_free(void* ctx) { delete static_cast<KemContext*>(ctx); }
void* kem_dup(void* vctx) {
  auto* ctx = static_cast<KemContext*>(vctx);
  return new (std::nothrow) KemContext(*ctx);
}

// Needs only the public halves, so a container filled by key_set_params is enough. The KEM context
// remembers the key for the later encapsulate call.
int encapsulate_init(void* vctx, void* vkey, const OSSL_PARAM[]) {
  auto* ctx = static_cast<KemContext*>(vctx);
  auto* key = static_cast<HybridKey*>(vkey);
  if (ctx == nullptr || key == nullptr || !key->has_public) return 0;
  ctx->key = key;
  return 1;
}

// Needs the private halves, which only a generated key or a duplicate of one has.
int decapsulate_init(void* vctx, void* vkey, const OSSL_PARAM[]) {
  auto* ctx = static_cast<KemContext*>(vctx);
  auto* key = static_cast<HybridKey*>(vkey);
  if (ctx == nullptr || key == nullptr || !key->has_private) return 0;
  ctx->key = key;
  return 1;
}

// Server side: ciphertext || ephemeral X25519 public key, secret = ML-KEM secret || X25519 secret.
int encapsulate(void* vctx, unsigned char* out, std::size_t* outlen, unsigned char* secret, std::size_t* secretlen) {
  auto* ctx = static_cast<KemContext*>(vctx);
  // With either buffer missing this is a size query: the lengths are reported and no cryptography
  // runs. At least one length pointer must be given.
  if (out == nullptr || secret == nullptr) {
    if (outlen == nullptr && secretlen == nullptr) return 0;
    if (outlen != nullptr) *outlen = kHybridServerShareBytes;
    if (secretlen != nullptr) *secretlen = kHybridSecretBytes;
    return 1;
  }
  // The lengths come in as buffer capacities and are replaced by the sizes written, 1120 and 64. A
  // larger buffer is fine, a smaller one is refused.
  if (ctx->key == nullptr || outlen == nullptr || secretlen == nullptr || *outlen < kHybridServerShareBytes ||
      *secretlen < kHybridSecretBytes) {
    return 0;
  }
  auto encapsulated = ml_kem768::encapsulate(ctx->key->encapsulation_key);
  if (!encapsulated) return 0;
  // A fresh X25519 pair for each call. Its private part is used for one derivation and freed on
  // return; only the public part goes into the share.
  X25519Key ephemeral{x25519_generate()};
  std::array<std::uint8_t, kX25519Bytes> ephemeral_public{};
  SecretBytes shared(kHybridSecretBytes);
  // The X25519 secret goes into bytes 32 to 63 of the buffer; the ML-KEM secret fills bytes 0 to
  // 31 below. The caller's buffers are written only after both halves have succeeded.
  if (ephemeral.pkey == nullptr || !x25519_public_of(ephemeral.pkey, ephemeral_public) ||
      !x25519_derive(ephemeral.pkey, ctx->key->x25519_public, shared.span().subspan(32))) {
    return 0;
  }
  std::memcpy(shared.data(), encapsulated->shared_secret.data(), ml_kem768::kSharedSecretBytes);
  std::memcpy(out, encapsulated->ciphertext.data(), ml_kem768::kCiphertextBytes);
  std::memcpy(out + ml_kem768::kCiphertextBytes, ephemeral_public.data(), kX25519Bytes);
  std::memcpy(secret, shared.data(), shared.size());
  *outlen = kHybridServerShareBytes;
  *secretlen = kHybridSecretBytes;
  return 1;
}

// Client side: refuses a server share of any other length.
int decapsulate(void* vctx, unsigned char* out, std::size_t* outlen, const unsigned char* in, std::size_t inlen) {
  auto* ctx = static_cast<KemContext*>(vctx);
  // Size query, as in encapsulate, but with the secret as the only output.
  if (out == nullptr) {
    if (outlen == nullptr) return 0;
    *outlen = kHybridSecretBytes;
    return 1;
  }
  if (ctx->key == nullptr || outlen == nullptr || *outlen < kHybridSecretBytes || inlen != kHybridServerShareBytes) {
    return 0;
  }
  Bytes share(in, inlen);
  auto mlkem_secret =
      ml_kem768::decapsulate(ctx->key->decapsulation_key.span(), share.first(ml_kem768::kCiphertextBytes));
  if (!mlkem_secret) return 0;
  SecretBytes shared(kHybridSecretBytes);
  // The bytes after the 1088-byte ciphertext are the server's ephemeral X25519 key, 32 of them
  // because the total length was checked above.
  if (!x25519_derive(ctx->key->x25519_private, share.subspan(ml_kem768::kCiphertextBytes), shared.span().subspan(32))) {
    return 0;
  }
  // Same order as in encapsulate, ML-KEM first. Swapping the halves on one side would give the
  // peers different secrets.
  std::memcpy(shared.data(), mlkem_secret->data(), ml_kem768::kSharedSecretBytes);
  std::memcpy(out, shared.data(), shared.size());
  *outlen = kHybridSecretBytes;
  return 1;
}

// OpenSSL's dispatch tables hold untyped function pointers and cast them back by function id. The
// compiler therefore cannot check signatures here: each callback must match the type OpenSSL
// defines for its id.
template <class F>
void (*fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

// The entry with id 0 ends the table, and OpenSSL reads no further, so new entries go before it.
const OSSL_DISPATCH kKeyManagement[] = {{OSSL_FUNC_KEYMGMT_NEW, fn(key_new)},
                                        {OSSL_FUNC_KEYMGMT_FREE, fn(key_free)},
                                        {OSSL_FUNC_KEYMGMT_HAS, fn(key_has)},
                                        {OSSL_FUNC_KEYMGMT_DUP, fn(key_dup)},
                                        {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(key_get_params)},
                                        {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(key_gettable_params)},
                                        {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(key_set_params)},
                                        {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(key_settable_params)},
                                        {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(gen_init)},
                                        {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(gen_set_params)},
                                        {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(gen_settable_params)},
                                        {OSSL_FUNC_KEYMGMT_GEN, fn(gen)},
                                        {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(gen_cleanup)},
                                        {0, nullptr}};

const OSSL_DISPATCH kKem[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(kem_new)},          {OSSL_FUNC_KEM_FREECTX, fn(kem_free)},
    {OSSL_FUNC_KEM_DUPCTX, fn(kem_dup)},          {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(encapsulate)}, {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(decapsulate)}, {0, nullptr}};

// The property string lets a lookup select this provider's implementation by name. The null entry
// ends the list.
const OSSL_ALGORITHM kKeyManagementAlgorithms[] = {
    {kAlgorithmName, kProviderProperties, kKeyManagement, "ML-KEM-768 with X25519 for TLS"},
    {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM kKemAlgorithms[] = {{kAlgorithmName, kProviderProperties, kKem, "ML-KEM-768 with X25519 for TLS"},
                                         {nullptr, nullptr, nullptr, nullptr}};

// ---- provider ----

unsigned int group_id = kHybridGroupId;
// These are variables because OSSL_PARAM stores plain void pointers to its values, and they must
// live as long as kGroupParams. A maximum of 0 means no upper TLS version, and -1 marks the group
// as unavailable in DTLS.
unsigned int security_bits = kSecurityBits;
int min_tls = TLS1_3_VERSION;
int max_tls = 0;
int no_dtls = -1;
// Makes libssl use encapsulate and decapsulate for this group instead of a Diffie-Hellman style
// derivation.
unsigned int is_kem = 1;

// The sizes include the terminating zero: 14 characters give 15.
const OSSL_PARAM kGroupParams[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(kAlgorithmName), sizeof(kAlgorithmName)),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, const_cast<char*>(kAlgorithmName),
                           sizeof(kAlgorithmName)),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(kAlgorithmName), sizeof(kAlgorithmName)),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &no_dtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &no_dtls),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
    OSSL_PARAM_END};

// Clearing no_cache lets OpenSSL keep the answer, which holds because the tables are constant.
// Null means the operation is not offered here.
const OSSL_ALGORITHM* query_operation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeyManagementAlgorithms;
    case OSSL_OP_KEM:
      return kKemAlgorithms;
    default:
      return nullptr;
  }
}

// Calls back once with the single group and passes on the callback's result. Another capability
// has nothing to report, which is success and not an error.
int get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") == 0) return cb(kGroupParams, arg);
  return 1;
}

void teardown(void*) {}

const OSSL_DISPATCH kProvider[] = {{OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
                                   {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(query_operation)},
                                   {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(get_capabilities)},
                                   {0, nullptr}};

// The provider context stays null, as the callbacks that receive it ignore it. The core's own
// functions are not needed either, since the code calls libcrypto directly.
int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProvider;
  *provctx = nullptr;
  return 1;
}

}  // namespace

bool load_hybrid_tls_provider() {
  // Held for the life of the process.
  static OSSL_PROVIDER* default_provider = nullptr;
  static OSSL_PROVIDER* hybrid_provider = nullptr;
  // Runs once; concurrent first callers wait for it. The result is kept, so a failure is not
  // retried within the process.
  static const bool loaded = [] {
    const std::string name(kHybridProviderName);
    default_provider = OSSL_PROVIDER_load(nullptr, "default");
    if (default_provider == nullptr) return false;
    // Only makes the name known together with its init function; the load below is what activates
    // the provider.
    if (OSSL_PROVIDER_add_builtin(nullptr, name.c_str(), provider_init) != 1) return false;
    hybrid_provider = OSSL_PROVIDER_load(nullptr, name.c_str());
    // Released before OpenSSL's own clean-up, which was registered earlier and so runs later.
    std::atexit([] {
      // Null if the second load failed, whereas the default provider is certainly loaded by now.
      // The hybrid one goes first because it draws its X25519 from the default one.
      if (hybrid_provider != nullptr) OSSL_PROVIDER_unload(hybrid_provider);
      OSSL_PROVIDER_unload(default_provider);
    });
    return hybrid_provider != nullptr;
  }();
  return loaded;
}

}  // namespace talvorin::core::crypto
