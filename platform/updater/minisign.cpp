/*
 * Turns a signature text into a yes or a named fault. Both public entry points end in one routine,
 * which splits the text into lines, decodes them, matches the key id and checks two Ed25519
 * signatures: one over the message or its digest, one over the first signature and the trusted
 * comment. The version is read from that comment last, once both signatures hold, so unsigned text
 * never decides it. No state is kept between calls.
 */
#include "platform/updater/minisign.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "platform/updater/base64.hpp"

namespace talvorin::platform::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// A failed allocation or set-up in OpenSSL also gives false, so callers cannot tell it from a
// signature that does not match.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest type stays null because Ed25519 does its own hashing. OpenSSL offers it in one call
  // over the whole message, which is why an "Ed" signature needs all the bytes in memory.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the last
// newline adds no empty line, but blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The first token that starts with the key wins: "file:x version:1.4.0" gives "1.4.0". A bare
// "version:" gives an empty name, not none.
std::optional<std::string_view> named_version(std::string_view comment) {
  constexpr std::string_view kKey = "version:";
  std::size_t at = 0;
  while (at < comment.size()) {
    while (at < comment.size() && (comment[at] == ' ' || comment[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    const auto token = comment.substr(at, end - at);
    if (token.starts_with(kKey)) return token.substr(kKey.size());
    at = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PublicKey> PublicKey::parse(std::string_view text) {
  auto lines = lines_of(text);
  std::erase_if(lines, [](std::string_view line) { return line.empty(); });
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::nullopt;
  const auto bytes = base64_decode_strict(lines[0]);
  // 42 bytes are 2 algorithm letters, 8 of key id and 32 of key. The letters are "Ed" here even
  // when the key's signatures are the prehashed "ED" kind.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::string PublicKey::to_line() const {
  std::vector<std::uint8_t> bytes{'E', 'd'};
  bytes.insert(bytes.end(), key_id.begin(), key_id.end());
  bytes.insert(bytes.end(), key.begin(), key.end());
  return base64_encode(bytes);
}

namespace {

// `message` is the signed bytes themselves, or none when only their BLAKE2b-512 digest is known
// (then a legacy signature over the whole bytes asks `whole` for them).
std::expected<void, SignatureFault> verify_any(const PublicKey& key, const std::span<const std::uint8_t>* message,
                                               const Digest* blake2b512, const WholeMessage* whole,
                                               std::string_view signature_text, std::string_view version) {
  // Four lines must remain: untrusted comment, signature, trusted comment, global signature. The
  // first is checked for its prefix alone, since neither signature covers it.
  auto lines = lines_of(signature_text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(SignatureFault::TextInvalid);
  const auto signature = base64_decode_strict(lines[1]);
  const auto global = base64_decode_strict(lines[3]);
  if (!signature || !global) return std::unexpected(SignatureFault::NotBase64);
  // The signature line holds 2 letters, 8 bytes of key id and 64 of signature; the global line is
  // a bare 64-byte signature.
  if (signature->size() != 74 || global->size() != 64) return std::unexpected(SignatureFault::TextInvalid);
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  if (!prehashed && !((*signature)[0] == 'E' && (*signature)[1] == 'd'))
    return std::unexpected(SignatureFault::TextInvalid);
  // Comparing ids first lets a signature by another key be reported as such instead of as altered
  // bytes.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2))
    return std::unexpected(SignatureFault::WrongKey);
  const std::span<const std::uint8_t> sig(signature->data() + 10, 64);

  // Owns what `signed_bytes` views in the branches that build or read a message, so it has to live
  // until the check below.
  std::vector<std::uint8_t> bytes;
  std::span<const std::uint8_t> signed_bytes;
  if (prehashed) {
    bytes.resize(64);
    // Each caller passes either a message or a digest, so `message` is there to read when the
    // digest is not.
    if (blake2b512) {
      std::copy(blake2b512->begin(), blake2b512->end(), bytes.begin());
    } else {
      unsigned int length = 0;
      if (EVP_Digest(message->data(), message->size(), bytes.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
          length != 64)
        return std::unexpected(SignatureFault::BadSignature);
    }
    signed_bytes = bytes;
  } else if (message) {
    signed_bytes = *message;
  } else {
    auto read = whole && *whole ? (*whole)() : std::nullopt;
    if (!read) return std::unexpected(SignatureFault::BadSignature);
    bytes = std::move(*read);
    signed_bytes = bytes;
  }
  if (!ed25519_verify(key, signed_bytes, sig)) return std::unexpected(SignatureFault::BadSignature);

  const auto comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to one signature: moved to another release's text, it fails.
  std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key, global_message, *global)) return std::unexpected(SignatureFault::BadSignature);

  const auto named = named_version(comment);
  if (!named) return std::unexpected(SignatureFault::VersionMissing);
  // Compared as text, not as numbers: "1.4" does not match "1.4.0".
  if (*named != version) return std::unexpected(SignatureFault::VersionMismatch);
  return {};
}

}  // namespace

std::expected<void, SignatureFault> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                           std::string_view signature_text, std::string_view version) {
  return verify_any(key, &message, nullptr, nullptr, signature_text, version);
}

std::expected<void, SignatureFault> verify_digest(const PublicKey& key, const Digest& blake2b512,
                                                  const WholeMessage& whole, std::string_view signature_text,
                                                  std::string_view version) {
  return verify_any(key, nullptr, &blake2b512, &whole, signature_text, version);
}

}  // namespace talvorin::platform::updater::minisign
