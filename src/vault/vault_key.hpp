// The workspace database key: 32 random bytes kept only in the system keyring, and the
// provider through which the vault loads and stores it. A key lives in a page of its own,
// locked in memory and left out of core dumps, next to its SQLCipher literal; keys are
// move-only and wiped when dropped; every other text that holds one is a wiping string.
// Providers are called from blocking work and keep no state besides their address.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/keychain/keychain.hpp"
#include "platform/keychain/wiping_string.hpp"
#include "core/secret/locked_page.hpp"

namespace talvorin::vault {

using platform::keychain::WipingString;

enum class VaultKeyErrorKind { Unavailable, Invalid };

struct VaultKeyError {
  VaultKeyErrorKind kind;
  std::string message;  // the sentence shown to the user

  const std::string& to_string() const { return message; }
};

class VaultKey {
 public:
  static constexpr std::size_t kLength = 32;

  static constexpr std::size_t kLiteralLength = 2 * kLength + 3;

  // Copies `bytes` into the key's locked page; the caller wipes its own copy.
  explicit VaultKey(const std::array<std::uint8_t, kLength>& bytes);
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  // The page moves; the moved-from key reads as zeros.
  VaultKey(VaultKey&& other) noexcept = default;
  VaultKey& operator=(VaultKey&& other) noexcept = default;
  ~VaultKey() = default;

  // 32 bytes from the operating system's secure random generator.
  static std::expected<VaultKey, VaultKeyError> generate();
  // Exactly 64 lowercase hex digits; the text is wiped in every case.
  static std::expected<VaultKey, VaultKeyError> decode_from_storage(WipingString stored);

  // The 64 lowercase hex digits kept in the keyring.
  WipingString to_storage() const;
  // SQLCipher's raw-key literal: x'<64 hex digits>' (67 characters), so no key derivation runs.
  WipingString sqlcipher_pragma_literal() const;
  // The same literal where it lives, in the locked page, for `sqlite3_key_v2`.
  std::span<const char> sqlcipher_raw_key() const;

  const std::array<std::uint8_t, kLength>& bytes() const;
  // Zeros the key; its literal then names the all-zero key.
  void wipe();

 private:
  struct Material {
    std::array<std::uint8_t, kLength> bytes;
    std::array<char, kLiteralLength> literal;
  };
  const Material* material() const;
  void render_literal();

  core::secret::LockedPage page_;
};

class VaultKeyProvider {
 public:
  virtual ~VaultKeyProvider() = default;
  // None when no key has been stored yet.
  virtual std::expected<std::optional<VaultKey>, VaultKeyError> load_existing_key() = 0;
  virtual std::expected<void, VaultKeyError> store_new_key(const VaultKey& key) = 0;
};

// The provider over the system keyring, at one service and account.
class KeychainKeyProvider final : public VaultKeyProvider {
 public:
  static constexpr const char* kAccount = "vault-key-v1";

  KeychainKeyProvider(std::shared_ptr<platform::keychain::Keychain> keychain, std::string service, std::string account)
      : keychain_(std::move(keychain)), service_(std::move(service)), account_(std::move(account)) {}
  // The application's identifier followed by ".vault", account "vault-key-v1".
  static std::shared_ptr<KeychainKeyProvider> for_application(std::shared_ptr<platform::keychain::Keychain> keychain,
                                                              const std::string& identifier);

  std::expected<std::optional<VaultKey>, VaultKeyError> load_existing_key() override;
  std::expected<void, VaultKeyError> store_new_key(const VaultKey& key) override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::shared_ptr<platform::keychain::Keychain> keychain_;
  std::string service_;
  std::string account_;
};

}  // namespace talvorin::vault
