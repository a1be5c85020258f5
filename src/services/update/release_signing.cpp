/*
 * Makes the two key pairs and signs a bundle with each. The updater key travels as PEM text:
 * generating and loading both end in from_key, which derives the public half and the key id, and
 * sign_bundle parses the PEM again. The release key stays raw bytes, and sign_release signs the
 * transcript that pq_verify defines. Nothing is kept between calls, and a key that cannot be made,
 * read or used for signing is reported by throwing std::runtime_error.
 */
#include "services/update/release_signing.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/updater/base64.hpp"
#include "core/crypto/ml_dsa.hpp"
#include "services/update/pq_verify.hpp"

namespace talvorin::services::update::signing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Ed25519 takes the message in one call and does its own hashing, so no digest is named and no
// update step is used. A signature is 64 bytes; any other length counts as a failure.
std::vector<std::uint8_t> ed25519_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::uint8_t> out(64);
  std::size_t length = out.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 || length != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return out;
}

UpdaterKey from_key(EVP_PKEY* key) {
  UpdaterKey out;
  std::size_t length = 32;
  if (EVP_PKEY_get_raw_public_key(key, out.public_key.key.data(), &length) != 1 || length != 32)
    throw std::runtime_error("Ed25519 public key unavailable");
  // The key id: the first eight bytes of the public key's BLAKE2b-512 digest.
  unsigned char digest[64];
  unsigned int digest_length = 0;
  EVP_Digest(out.public_key.key.data(), 32, digest, &digest_length, EVP_blake2b512(), nullptr);
  std::copy_n(digest, 8, out.public_key.key_id.begin());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher or passphrase is given, so private_pem holds the key in plain PEM and has to be
  // handled as a secret.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("Ed25519 key could not be written");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before bio is released.
  out.private_pem.assign(data, static_cast<std::size_t>(size));
  return out;
}

}  // namespace

std::string ReleaseKey::public_spki_base64() const {
  return platform::updater::base64_encode(core::crypto::ml_dsa65::encode_public_key_spki(public_key));
}

UpdaterKey generate_updater_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  return from_key(key.get());
}

UpdaterKey load_updater_key(const std::string& private_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The PEM reader accepts other key types too, so the type is checked before from_key asks for 32
  // raw bytes.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw std::runtime_error("not an Ed25519 private key");
  return from_key(key.get());
}

ReleaseKey generate_release_key() {
  auto pair = core::crypto::ml_dsa65::generate_key_pair();
  if (!pair) throw std::runtime_error("ML-DSA-65 key generation failed");
  return ReleaseKey{std::move(pair->public_key), std::move(pair->secret_key)};
}

// The signed line is 2 + 8 + 64 = 74 bytes: the algorithm mark, the key id and the signature of
// the bundle's BLAKE2b-512 digest. In base64 that is 100 characters.
std::string sign_bundle(const UpdaterKey& key, std::span<const std::uint8_t> bundle, const std::string& version,
                        const std::string& file_name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key.private_pem.data(), static_cast<int>(key.private_pem.size())), BIO_free);
  Key pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("Ed25519 key unreadable");
  unsigned char digest[64];
  unsigned int length = 0;
  EVP_Digest(bundle.data(), bundle.size(), digest, &length, EVP_blake2b512(), nullptr);
  const auto signature = ed25519_sign(pkey.get(), std::span<const std::uint8_t>(digest, 64));
  std::vector<std::uint8_t> line{'E', 'D'};
  line.insert(line.end(), key.public_key.key_id.begin(), key.public_key.key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  const std::string comment = "file:" + file_name + "\tversion:" + version;
  // The second signature covers the first one followed by the trusted comment, so changing the
  // file name or version there, or moving the comment to another signature, breaks it.
  std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  const auto global = ed25519_sign(pkey.get(), global_message);
  return "untrusted comment: signature from the Talvorin release key\n" + platform::updater::base64_encode(line) +
         "\ntrusted comment: " + comment + "\n" + platform::updater::base64_encode(global) + "\n";
}

std::string sign_release(std::span<const std::uint8_t> secret_key, const std::string& version,
                         const std::string& target, std::span<const std::uint8_t> bundle) {
  // verify_both rebuilds this transcript from the release's version and target, so a different
  // spelling of either at signing time fails the check.
  const auto message = pq_verify::transcript(version, target, bundle);
  auto signature = core::crypto::ml_dsa65::sign(secret_key, message);
  if (!signature) throw std::runtime_error("ML-DSA-65 signing failed");
  return platform::updater::base64_encode(*signature) + "\n";
}

}  // namespace talvorin::services::update::signing
