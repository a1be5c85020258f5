// The updater's own signature: Ed25519 in the minisign text format, over the bundle bytes
// ("Ed") or their BLAKE2b-512 digest ("ED"), with a trusted comment that names the release's
// version ("version:<text>") and is itself signed. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::platform::updater::minisign {

enum class SignatureFault {
  KeyInvalid,       // the configured public key does not parse
  NotBase64,        // a signature line is not valid base64
  TextInvalid,      // the signature text is not in the expected layout
  WrongKey,         // signed by another key
  BadSignature,     // the bytes or the trusted comment do not verify
  VersionMissing,   // the trusted comment names no version
  VersionMismatch,  // it names another version
};

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
  // The key's base64 line, or a key file whose second line it is.
  static std::optional<PublicKey> parse(std::string_view text);
  std::string to_line() const;
};

// Checks `signature_text` (the whole signature file) over `message` with `key`, then that its
// trusted comment names `version`.
std::expected<void, SignatureFault> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                           std::string_view signature_text, std::string_view version);

using Digest = std::array<std::uint8_t, 64>;
// The signed bytes whole, read when they are needed; none when they cannot be read.
using WholeMessage = std::function<std::optional<std::vector<std::uint8_t>>()>;

// As verify, for a message known by its BLAKE2b-512 digest (taken while it arrived): a prehashed
// signature needs nothing more; a legacy one over the bytes themselves reads them through `whole`.
std::expected<void, SignatureFault> verify_digest(const PublicKey& key, const Digest& blake2b512,
                                                  const WholeMessage& whole, std::string_view signature_text,
                                                  std::string_view version);

}  // namespace talvorin::platform::updater::minisign
