/*
 * Keeps one lock credential as text in a keyring item and turns each failure into a
 * CredentialError. The operations that callers use take lock_ first and then work through
 * read_credential, replace_checked and store_disabled, which take no lock and rely on the caller
 * holding it. An absent item is filled by initialize_disabled, a readable one moves forward one
 * revision at a time through save, and a damaged one is replaced by calling recovery_snapshot and
 * later passing its result to recover_disabled.
 */
#include "vault/app_lock/keychain_credential_store.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/base/try.hpp"
#include "core/secret/secret_bytes.hpp"

namespace talvorin::vault::app_lock {

namespace al = domain::app_lock;
using CredentialError = CredentialStoreError;

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// the return after it covers a value outside the enumeration.
platform::log::Token log_name(CredentialStoreError error) {
  switch (error) {
    case CredentialError::Missing:
      return "Missing";
    case CredentialError::Unavailable:
      return "Unavailable";
    case CredentialError::Corrupt:
      return "Corrupt";
    case CredentialError::DifferentAccount:
      return "DifferentAccount";
    case CredentialError::Changed:
      return "Changed";
  }
  return "Unavailable";
}

std::string_view debug_name(CredentialStoreError error) { return log_name(error).view(); }

// Address and owner digest are worked out once here, so the identity itself is not kept.
KeychainCredentialStore::KeychainCredentialStore(std::shared_ptr<platform::keychain::Keychain> keychain,
                                                 const SecurityIdentity& identity)
    : keychain_(std::move(keychain)),
      address_(identity.address({SecurityItemKind::Verifier, {}})),
      owner_(identity.owner_digest()) {}

// Needs lock_ held. The keyring result has two levels: a failed outer result means the read did
// not work, while an empty inner one means there is no item.
std::expected<al::LockCredential, CredentialError> KeychainCredentialStore::read_credential() {
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(CredentialError::Unavailable);
  if (!*read) return std::unexpected(CredentialError::Missing);
  // The keyring client hands out text; oversized or non-text items are damaged records.
  const std::string_view bytes = (*read)->view();
  // The size is tested before the copy and the decode, so an oversized item costs neither; an item
  // of exactly kMaxCredentialBytes is still decoded.
  if (bytes.size() > al::kMaxCredentialBytes) return std::unexpected(CredentialError::Corrupt);
  auto decoded = al::LockCredential::decode(owner_, core::secret::SecretString::copy_of(bytes));
  if (!decoded) {
    // Another owner's record is kept apart from damage because recovery goes on only for Corrupt,
    // so such a record is not overwritten by it.
    return std::unexpected(decoded.error() == al::CredentialDecodeError::DifferentOwner
                               ? CredentialError::DifferentAccount
                               : CredentialError::Corrupt);
  }
  return std::move(*decoded);
}

// Needs lock_ held. The read-back happens after the write, so Changed, or Unavailable from the
// second read, does not mean that the old item is still in place.
std::expected<void, CredentialError> KeychainCredentialStore::replace_checked(std::string_view text) {
  if (!keychain_->write(address_.service, address_.account, text)) return std::unexpected(CredentialError::Unavailable);
  auto back = keychain_->read(address_.service, address_.account);
  if (!back || !*back) return std::unexpected(CredentialError::Unavailable);
  if ((*back)->view() != text) return std::unexpected(CredentialError::Changed);
  return {};
}

std::expected<al::LockCredential, CredentialError> KeychainCredentialStore::load() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(CredentialError::Unavailable);
  return read_credential();
}

std::expected<void, CredentialError> KeychainCredentialStore::save(al::LockCredential& credential) {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(CredentialError::Unavailable);
  if (credential.owner != owner_) return std::unexpected(CredentialError::DifferentAccount);
  const al::LockCredential stored = TRY(read_credential());
  // With 7 stored and 7 in hand, 8 is written and the caller's copy becomes 8; a second holder
  // still at 7 then gets Changed.
  if (stored.revision != credential.revision) return std::unexpected(CredentialError::Changed);
  // Adding one to the largest value would wrap round to 0.
  if (credential.revision == UINT64_MAX) return std::unexpected(CredentialError::Corrupt);
  const std::uint64_t next = credential.revision + 1;
  auto text = credential.encode(next);
  if (!text) return std::unexpected(CredentialError::Corrupt);
  // The caller's revision moves only after the write is confirmed; on failure it keeps its old
  // number.
  TRY(replace_checked(text->view()));
  credential.revision = next;
  return {};
}

// Needs lock_ held. The record starts again at revision 1, whatever revision stood there before.
std::expected<void, CredentialError> KeychainCredentialStore::store_disabled() {
  auto text = al::LockCredential::disabled(owner_).encode(1);
  if (!text) return std::unexpected(CredentialError::Corrupt);
  return replace_checked(text->view());
}

std::expected<void, CredentialError> KeychainCredentialStore::initialize_disabled() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(CredentialError::Unavailable);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(CredentialError::Unavailable);
  // Presence alone is tested, with no decode, so a damaged item also gives Changed and is left for
  // recovery.
  if (*read) return std::unexpected(CredentialError::Changed);
  return store_disabled();
}

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised away.
// Moving copies the array, so the moved-from snapshot wipes its own bytes too.
CredentialRecoverySnapshot::~CredentialRecoverySnapshot() { OPENSSL_cleanse(digest.data(), digest.size()); }

namespace {

std::array<std::uint8_t, 32> digest_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace

std::expected<CredentialRecoverySnapshot, CredentialError> KeychainCredentialStore::recovery_snapshot() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(CredentialError::Unavailable);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(CredentialError::Unavailable);
  CredentialRecoverySnapshot snapshot;
  snapshot.owner = owner_;
  // The defaults already describe an absent item: kind Missing and a zero digest that is not used.
  if (!*read) return snapshot;
  auto decoded = read_credential();
  if (decoded) return std::unexpected(CredentialError::Changed);
  if (decoded.error() != CredentialError::Corrupt) return std::unexpected(decoded.error());
  snapshot.kind = CredentialRecoverySnapshot::Kind::Corrupt;
  snapshot.digest = digest_of((*read)->view());
  return snapshot;
}

// The snapshot is not copyable, so the caller has to move it in and it is wiped when this call is
// over.
std::expected<void, CredentialError> KeychainCredentialStore::recover_disabled(CredentialRecoverySnapshot snapshot) {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(CredentialError::Unavailable);
  if (snapshot.owner != owner_) return std::unexpected(CredentialError::DifferentAccount);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(CredentialError::Unavailable);
  if (snapshot.kind == CredentialRecoverySnapshot::Kind::Missing) {
    if (*read) return std::unexpected(CredentialError::Changed);
    return store_disabled();
  }
  if (!*read) return std::unexpected(CredentialError::Changed);
  auto now = digest_of((*read)->view());
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The fresh digest is wiped before
  // the result is acted on, so both outcomes leave it cleared.
  const bool same = CRYPTO_memcmp(now.data(), snapshot.digest.data(), now.size()) == 0;
  OPENSSL_cleanse(now.data(), now.size());
  if (!same) return std::unexpected(CredentialError::Changed);
  // Equal bytes are not enough: the item must also still decode as Corrupt, so a readable
  // credential is refused even when its digest matches.
  auto decoded = read_credential();
  if (decoded) return std::unexpected(CredentialError::Changed);
  if (decoded.error() != CredentialError::Corrupt) return std::unexpected(decoded.error());
  return store_disabled();
}

}  // namespace talvorin::vault::app_lock
