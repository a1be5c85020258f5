/*
 * Keeps one recovery key per keyring address as a fixed-size record written in hex. Loading turns
 * the hex into bytes, then checks the marker, owner and generation before building the key. Saving
 * reads the current record first, accepts the change only if the caller's view of it still holds,
 * writes the next generation and reads it back. Load and save each hold the store's lock
 * throughout, and raw record bytes live in buffers that are wiped.
 */
#include "services/backup/recovery_store.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/secret/secret_bytes.hpp"

namespace talvorin::services::backup {
namespace {

using StoreError = RecoveryKeyStoreError;
using platform::keychain::WipingString;

constexpr char kHex[] = "0123456789abcdef";

// Accepts just the lowercase digits to_hex writes; uppercase gives -1 and the record counts as
// corrupt.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Zeroed when it goes out of scope, whatever the path.
struct RecordBuffer {
  std::array<std::uint8_t, kStoredRecordBytes> bytes{};
  ~RecordBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

WipingString to_hex(std::span<const std::uint8_t> bytes) {
  WipingString text(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0xA7 becomes "a7", and from_hex rebuilds it as 10 << 4 | 7.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

// Text that is not exactly a record's hex reads as a damaged record.
std::expected<void, StoreError> from_hex(std::string_view text, RecordBuffer& out) {
  // The exact length also keeps both indexes below inside the text.
  if (text.size() != kStoredRecordBytes * 2) return std::unexpected(StoreError::Corrupt);
  for (std::size_t i = 0; i < kStoredRecordBytes; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(StoreError::Corrupt);
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string_view message(RecoveryKeyStoreError error) {
  switch (error) {
    case StoreError::Unavailable:
      return "The recovery key is unavailable. Unlock the system keyring and try again.";
    case StoreError::Corrupt:
      return "The saved recovery key could not be read. Restore your saved key or set up a new one.";
    case StoreError::DifferentAccount:
      return "The recovery key belongs to another Talvorin account.";
    case StoreError::Changed:
      return "The recovery key changed. Open backup settings again.";
  }
  // Reached for a value outside the enumerators, which reads as unavailable.
  return "The recovery key is unavailable. Unlock the system keyring and try again.";
}

// Each store error gets the same vault_locked code; just the sentence tells them apart.
WorkspaceError to_workspace_error(RecoveryKeyStoreError error) {
  return WorkspaceError::vault_locked(std::string(message(error)));
}

// Layout: marker 1 at byte 0, owner at 1 to 32, generation at 33 to 40, key from 41. The
// generation is big-endian, so 258 puts 1 in byte 39 and 2 in byte 40. decode_record uses the same
// offsets, so the two must change together.
std::array<std::uint8_t, kStoredRecordBytes> encode_record(const std::array<std::uint8_t, 32>& owner,
                                                           std::uint64_t generation, const RecoveryKey& key) {
  std::array<std::uint8_t, kStoredRecordBytes> out{};
  out[0] = 1;
  std::ranges::copy(owner, out.begin() + 1);
  for (int i = 0; i < 8; ++i) out[33 + i] = static_cast<std::uint8_t>(generation >> (56 - 8 * i));
  std::ranges::copy(key.bytes(), out.begin() + 41);
  return out;
}

std::expected<StoredRecoveryKey, RecoveryKeyStoreError> decode_record(std::span<const std::uint8_t> bytes,
                                                                      const std::array<std::uint8_t, 32>& owner) {
  // The size is tested first, which makes the fixed offsets below valid.
  if (bytes.size() != kStoredRecordBytes || bytes[0] != 1) return std::unexpected(StoreError::Corrupt);
  // The owner is checked before the generation: a foreign record is named as such.
  if (!std::equal(owner.begin(), owner.end(), bytes.begin() + 1)) return std::unexpected(StoreError::DifferentAccount);
  std::uint64_t generation = 0;
  for (int i = 0; i < 8; ++i) generation = generation << 8 | bytes[33 + i];
  // save starts at 1, so a stored zero cannot come from it; begin uses 0 to mean no record.
  if (generation == 0) return std::unexpected(StoreError::Corrupt);
  auto key = RecoveryKey::from_bytes(core::secret::SecretBytes::copy_of(bytes.subspan(41, 32)));
  if (!key) return std::unexpected(StoreError::Corrupt);
  return StoredRecoveryKey{std::move(*key), generation};
}

// Runs with lock_ already held by load or save. An absent item is a success with an empty
// optional, while a keyring that cannot be read is an error, so a failure is never taken for "no
// key yet".
std::expected<std::optional<StoredRecoveryKey>, RecoveryKeyStoreError> RecoveryKeyStore::read() {
  auto stored = keychain_->read(address_.service, address_.account);
  if (!stored) return std::unexpected(StoreError::Unavailable);
  if (!*stored) return std::optional<StoredRecoveryKey>();
  RecordBuffer buffer;
  if (auto parsed = from_hex((*stored)->view(), buffer); !parsed) return std::unexpected(parsed.error());
  auto record = decode_record(buffer.bytes, owner_);
  if (!record) return std::unexpected(record.error());
  return std::optional<StoredRecoveryKey>(std::move(*record));
}

std::expected<std::optional<StoredRecoveryKey>, RecoveryKeyStoreError> RecoveryKeyStore::load() {
  std::lock_guard guard(lock_);
  return read();
}

std::expected<std::uint64_t, RecoveryKeyStoreError> RecoveryKeyStore::save(const RecoveryKey& key, bool replaces,
                                                                           std::uint64_t expected_generation) {
  std::lock_guard guard(lock_);
  auto current = read();
  if (!current) return std::unexpected(current.error());
  std::uint64_t next = 0;
  if (!*current) {
    // The record to be replaced has vanished since the step began.
    if (replaces) return std::unexpected(StoreError::Changed);
    next = 1;
  } else {
    // Refuses a first save over an existing key, and a rotation based on an older record:
    // expecting 3 while 4 is stored gives Changed.
    if (!replaces || (*current)->generation != expected_generation) return std::unexpected(StoreError::Changed);
    // One more would wrap to 0, which decode_record rejects.
    if (expected_generation == UINT64_MAX) return std::unexpected(StoreError::Corrupt);
    next = expected_generation + 1;
  }
  RecordBuffer record;
  record.bytes = encode_record(owner_, next, key);
  const WipingString text = to_hex(record.bytes);
  if (!keychain_->write(address_.service, address_.account, text.view()))
    return std::unexpected(StoreError::Unavailable);
  // A successful write is not taken as proof: the item is read back and must equal the text sent.
  // If it is missing or differs, the caller gets Changed.
  auto back = keychain_->read(address_.service, address_.account);
  if (!back) return std::unexpected(StoreError::Unavailable);
  if (!*back) return std::unexpected(StoreError::Changed);
  // Sizes are compared first because CRYPTO_memcmp reads the full length from both sides; its time
  // does not depend on where the secrets differ.
  if ((*back)->size() != text.size() || CRYPTO_memcmp((*back)->c_str(), text.c_str(), text.size()) != 0)
    return std::unexpected(StoreError::Changed);
  return next;
}

}  // namespace talvorin::services::backup
