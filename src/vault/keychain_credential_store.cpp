/*
 * Holds one owner's app-lock credential in a single keychain item and replaces it only when the
 * stored item is still the one the caller saw. Load, save, initialisation and recovery each take
 * lock_ and give up if it is poisoned; read_credential, replace_checked and store_disabled take no
 * lock and count on the caller holding it. An ordinary change goes load then save, a missing item
 * is created by initialize_disabled, and a damaged one goes through recovery_snapshot and then
 * recover_disabled.
 */
#include "vault/keychain_credential_store.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/try.hpp"
#include "secret/secret_bytes.hpp"

namespace talvorin::vault {

namespace al = domain::app_lock;
using Error = CredentialStoreError;

std::string_view debug_name(CredentialStoreError error) {
  switch (error) {
    case Error::Missing:
      return "Missing";
    case Error::Unavailable:
      return "Unavailable";
    case Error::Corrupt:
      return "Corrupt";
    case Error::DifferentAccount:
      return "DifferentAccount";
    case Error::Changed:
      return "Changed";
  }
  // Reached for a value that no case names, such as one made by a cast.
  return "Unavailable";
}

KeychainCredentialStore::KeychainCredentialStore(std::shared_ptr<platform::Keychain> keychain,
                                                 const SecurityIdentity& identity)
    : keychain_(std::move(keychain)),
      address_(identity.address({SecurityItemKind::Verifier, {}})),
      owner_(identity.owner_digest()) {}

std::expected<al::LockCredential, Error> KeychainCredentialStore::read_credential() {
  auto read = keychain_->read(address_.service, address_.account);
  // Two layers are told apart here: a read that failed is Unavailable, a read that worked but
  // found no item is Missing. Recovery treats the two differently.
  if (!read) return std::unexpected(Error::Unavailable);
  if (!*read) return std::unexpected(Error::Missing);
  // The keyring client hands out text; oversized or non-text items are damaged records.
  const std::string_view bytes = (*read)->view();
  if (bytes.size() > al::kMaxCredentialBytes) return std::unexpected(Error::Corrupt);
  auto decoded = al::LockCredential::decode(owner_, secret::SecretString::copy_of(bytes));
  if (!decoded) {
    // Another owner's record must not pass as a damaged one, because recover_disabled overwrites
    // Corrupt items.
    return std::unexpected(decoded.error() == al::CredentialDecodeError::DifferentOwner ? Error::DifferentAccount
                                                                                        : Error::Corrupt);
  }
  return std::move(*decoded);
}

// Success means that reading back gave exactly the text written. After a failure the new text may
// already be stored, so an error does not prove that the old item survived.
std::expected<void, Error> KeychainCredentialStore::replace_checked(std::string_view text) {
  if (!keychain_->write(address_.service, address_.account, text)) return std::unexpected(Error::Unavailable);
  auto back = keychain_->read(address_.service, address_.account);
  if (!back || !*back) return std::unexpected(Error::Unavailable);
  if ((*back)->view() != text) return std::unexpected(Error::Changed);
  return {};
}

std::expected<al::LockCredential, Error> KeychainCredentialStore::load() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(Error::Unavailable);
  return read_credential();
}

// The revision guards against lost updates. With revision 4 in both the caller's copy and the
// store, the text is written as 5; a second caller still holding 4 then gets Changed. A missing or
// undecodable item is returned as an error, so this never creates one.
std::expected<void, Error> KeychainCredentialStore::save(al::LockCredential& credential) {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(Error::Unavailable);
  if (credential.owner != owner_) return std::unexpected(Error::DifferentAccount);
  const al::LockCredential stored = TRY(read_credential());
  if (stored.revision != credential.revision) return std::unexpected(Error::Changed);
  // One more step would wrap the revision to 0.
  if (credential.revision == UINT64_MAX) return std::unexpected(Error::Corrupt);
  const std::uint64_t next = credential.revision + 1;
  auto text = credential.encode(next);
  if (!text) return std::unexpected(Error::Corrupt);
  TRY(replace_checked(text->view()));
  // Moved on only after the write is confirmed, so a failed save leaves the caller's copy at its
  // old revision.
  credential.revision = next;
  return {};
}

// Overwrites whatever is there, starting again at revision 1; each caller first checks that this
// is allowed.
std::expected<void, Error> KeychainCredentialStore::store_disabled() {
  auto text = al::LockCredential::disabled(owner_).encode(1);
  if (!text) return std::unexpected(Error::Corrupt);
  return replace_checked(text->view());
}

std::expected<void, Error> KeychainCredentialStore::initialize_disabled() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(Error::Unavailable);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(Error::Unavailable);
  if (*read) return std::unexpected(Error::Changed);
  return store_disabled();
}

CredentialRecoverySnapshot::~CredentialRecoverySnapshot() { OPENSSL_cleanse(digest.data(), digest.size()); }

namespace {

std::array<std::uint8_t, 32> digest_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace

std::expected<CredentialRecoverySnapshot, Error> KeychainCredentialStore::recovery_snapshot() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(Error::Unavailable);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(Error::Unavailable);
  CredentialRecoverySnapshot snapshot;
  snapshot.owner = owner_;
  if (!*read) return snapshot;
  // An item that decodes needs no recovery and gives Changed. Apart from a missing item, only
  // Corrupt goes on to a snapshot, which carries a digest of the damaged text, not the text
  // itself.
  auto decoded = read_credential();
  if (decoded) return std::unexpected(Error::Changed);
  if (decoded.error() != Error::Corrupt) return std::unexpected(decoded.error());
  snapshot.kind = CredentialRecoverySnapshot::Kind::Corrupt;
  snapshot.digest = digest_of((*read)->view());
  return snapshot;
}

std::expected<void, Error> KeychainCredentialStore::recover_disabled(CredentialRecoverySnapshot snapshot) {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(Error::Unavailable);
  if (snapshot.owner != owner_) return std::unexpected(Error::DifferentAccount);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(Error::Unavailable);
  if (snapshot.kind == CredentialRecoverySnapshot::Kind::Missing) {
    if (*read) return std::unexpected(Error::Changed);
    return store_disabled();
  }
  if (!*read) return std::unexpected(Error::Changed);
  // The damaged item must still be byte for byte the one in the snapshot, or a record written
  // since then would be lost.
  auto now = digest_of((*read)->view());
  const bool same = CRYPTO_memcmp(now.data(), snapshot.digest.data(), now.size()) == 0;
  OPENSSL_cleanse(now.data(), now.size());
  if (!same) return std::unexpected(Error::Changed);
  auto decoded = read_credential();
  if (decoded) return std::unexpected(Error::Changed);
  if (decoded.error() != Error::Corrupt) return std::unexpected(decoded.error());
  return store_disabled();
}

}  // namespace talvorin::vault
