/*
 * Creates, decodes and renders the 32-byte database key, and carries it between its locked page
 * and the keyring. generate and decode_from_storage both fill a stack array, copy it into the page
 * through the constructor, then cleanse the array. The page holds the raw bytes beside the
 * SQLCipher literal, so render_literal must run after a change to the bytes. KeychainKeyProvider
 * passes the hex form to and from the keyring and turns keyring failures into user messages.
 */
#include "vault/vault_key.hpp"

#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace talvorin::vault {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kStoreName = "the system keyring";

VaultKeyError unavailable(std::string message) { return {VaultKeyErrorKind::Unavailable, std::move(message)}; }

// Takes lowercase only, the spelling append_hex writes; -1 marks any other character, 'A'
// included.
int key_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_hex(WipingString& out, const std::array<std::uint8_t, VaultKey::kLength>& bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
}

}  // namespace

VaultKey::VaultKey(const std::array<std::uint8_t, kLength>& bytes) : page_(sizeof(Material)) {
  // Placement new starts the Material's lifetime in the page; its arrays need no destructor call.
  auto* material = new (page_.data()) Material{};
  material->bytes = bytes;
  render_literal();
}

// Null once the page has no memory, as after a move; bytes and sqlcipher_raw_key test for it and
// answer zeros and an empty span.
const VaultKey::Material* VaultKey::material() const {
  return page_.data() == nullptr ? nullptr : reinterpret_cast<const Material*>(page_.data());
}

const std::array<std::uint8_t, VaultKey::kLength>& VaultKey::bytes() const {
  static constexpr std::array<std::uint8_t, kLength> kNone{};
  const Material* held = material();
  return held == nullptr ? kNone : held->bytes;
}

std::span<const char> VaultKey::sqlcipher_raw_key() const {
  const Material* held = material();
  if (held == nullptr) return {};
  return held->literal;
}

// Writes 2 + 64 characters, leaving at == 66 for the closing quote, the last of the 67 places. No
// terminating zero follows, so readers need the span's length.
void VaultKey::render_literal() {
  auto* held = reinterpret_cast<Material*>(page_.data());
  std::size_t at = 0;
  held->literal[at++] = 'x';
  held->literal[at++] = '\'';
  for (std::uint8_t b : held->bytes) {
    held->literal[at++] = kHex[b >> 4];
    held->literal[at++] = kHex[b & 0x0f];
  }
  held->literal[at] = '\'';
}

void VaultKey::wipe() {
  if (page_.data() == nullptr) return;
  // Zeroing the page also clears the literal's quotes and digits, so it is rendered again to match
  // the bytes.
  page_.wipe();
  render_literal();
}

std::expected<VaultKey, VaultKeyError> VaultKey::generate() {
  std::array<std::uint8_t, kLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(unavailable("The secure random generator is unavailable."));
  }
  VaultKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// Accepts one spelling per key: the pair "a0" gives hi 10 and lo 0, hence byte 160, while "A0"
// makes the whole text invalid.
std::expected<VaultKey, VaultKeyError> VaultKey::decode_from_storage(WipingString stored) {
  const auto invalid = [] {
    return VaultKeyError{VaultKeyErrorKind::Invalid, "Stored vault key in OS credential store is invalid."};
  };
  const std::string_view text = stored.view();
  if (text.size() != 2 * kLength) return std::unexpected(invalid());
  std::array<std::uint8_t, kLength> bytes{};
  for (std::size_t i = 0; i < kLength; ++i) {
    const int hi = key_hex_value(text[2 * i]);
    const int lo = key_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Digits before the bad one are already decoded key material, so they are cleansed before
      // the refusal.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected(invalid());
    }
    bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  VaultKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

WipingString VaultKey::to_storage() const {
  WipingString out(2 * kLength);
  append_hex(out, bytes());
  return out;
}

WipingString VaultKey::sqlcipher_pragma_literal() const {
  const std::span<const char> literal = sqlcipher_raw_key();
  WipingString out(kLiteralLength);
  out.append(std::string_view(literal.data(), literal.size()));
  return out;
}

std::shared_ptr<KeychainKeyProvider> KeychainKeyProvider::for_application(
    std::shared_ptr<platform::keychain::Keychain> keychain, const std::string& identifier) {
  return std::make_shared<KeychainKeyProvider>(std::move(keychain), identifier + ".vault", kAccount);
}

// Keeps failure apart from absence: an unreadable keyring or a malformed entry is an error, and
// only a successful read with no entry gives an empty optional. Taking a failure for absence would
// invite a new key, which cannot open data encrypted under the old one.
std::expected<std::optional<VaultKey>, VaultKeyError> KeychainKeyProvider::load_existing_key() {
  auto stored = keychain_->read(service_, account_);
  if (!stored) {
    if (stored.error().failure == platform::keychain::KeychainFailure::Unavailable) {
      return std::unexpected(unavailable(std::string("The operating system credential store is unavailable. Unlock ") +
                                         kStoreName + " and retry."));
    }
    return std::unexpected(unavailable("The system keyring is locked or access to Talvorin's vault key was denied."));
  }
  if (!stored->has_value()) return std::optional<VaultKey>{};
  auto key = VaultKey::decode_from_storage(std::move(**stored));
  if (!key) return std::unexpected(key.error());
  return std::optional<VaultKey>{std::move(*key)};
}

std::expected<void, VaultKeyError> KeychainKeyProvider::store_new_key(const VaultKey& key) {
  WipingString hex = key.to_storage();
  auto stored = keychain_->write(service_, account_, hex.view());
  // Wiped before the result is examined, so neither path keeps the hex text longer than the write
  // needs.
  hex.wipe();
  if (!stored) {
    if (stored.error().failure == platform::keychain::KeychainFailure::Unavailable) {
      return std::unexpected(unavailable(std::string("The operating system credential store is unavailable. Unlock ") +
                                         kStoreName + " and retry."));
    }
    return std::unexpected(
        unavailable(std::string("Talvorin could not store its encryption key in ") + kStoreName + "."));
  }
  return {};
}

}  // namespace talvorin::vault
