#include "domain/app_lock/app_lock_secret.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "domain/unicode_text.hpp"

namespace talvorin::domain::app_lock {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

int base64_value(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Unpadded standard Base64, strict: no padding, no stray characters, no leftover bits.
std::optional<SecretBytes> decode_base64(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  SecretBytes out(text.size() * 3 / 4);
  std::size_t written = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.data()[written++] = static_cast<std::uint8_t>(buffer >> bits);
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0) return std::nullopt;
  return out;
}

void append_base64(SecretString& out, std::span<const std::uint8_t> bytes) {
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  buffer = 0;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Argon2's block memory comes from here so that it is always wiped before release.
int allocate_blocks(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void free_blocks(std::uint8_t* memory, std::size_t bytes) {
  if (memory == nullptr) return;
  OPENSSL_cleanse(memory, bytes);
  std::free(memory);
}

std::span<const std::uint8_t> bytes_of(const SecretString& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view debug_name(SecretVerifierError error) {
  switch (error) {
    case SecretVerifierError::InvalidSecret:
      return "InvalidSecret";
    case SecretVerifierError::InvalidVerifier:
      return "InvalidVerifier";
    case SecretVerifierError::HashFailed:
      return "HashFailed";
  }
  return "HashFailed";
}

bool validate_secret(AppLockMethod method, std::string_view secret) {
  if (secret.size() > kMaxSecretBytes) return false;
  switch (method) {
    case AppLockMethod::Off:
      return false;
    case AppLockMethod::Pin:
      return secret.size() == 8 &&
             std::all_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
    case AppLockMethod::Password: {
      std::size_t count = 0;
      bool control = false;
      bool visible = false;
      domain::for_each_code_point(secret, [&](char32_t c) {
        ++count;
        control = control || domain::is_control(c);
        visible = visible || !domain::is_white_space(c);
      });
      return count >= 10 && !control && visible;
    }
  }
  return false;
}

std::optional<ParsedPhc> validate_phc(std::string_view phc) {
  if (phc.size() > kMaxPhcBytes || !phc.starts_with('$')) return std::nullopt;
  const auto fields = split(phc.substr(1), '$');
  // id, version, parameters, salt, hash
  if (fields.size() != 5 || fields[0] != "argon2id" || fields[1] != "v=19") return std::nullopt;

  std::optional<std::uint32_t> m, t, p;
  const auto parameters = split(fields[2], ',');
  if (parameters.size() != 3) return std::nullopt;
  for (std::string_view parameter : parameters) {
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = parameter.substr(0, equals);
    std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = parse_decimal(parameter.substr(equals + 1));
    if (!slot->has_value()) return std::nullopt;
  }
  if (*m < 65536 || *m > 262144 || *t < 3 || *t > 10 || *p < 1 || *p > 4) return std::nullopt;

  auto salt = decode_base64(fields[3]);
  auto hash = decode_base64(fields[4]);
  if (!salt || !hash || salt->size() != kSaltBytes || hash->size() != kHashBytes) return std::nullopt;
  return ParsedPhc{{*m, *t, *p, static_cast<std::uint32_t>(hash->size())}, std::move(*salt), std::move(*hash)};
}

std::expected<SecretBytes, SecretVerifierError> derive_hash(std::span<const std::uint8_t> secret,
                                                            std::span<const std::uint8_t> salt,
                                                            const Argon2Parameters& parameters) {
  if (parameters.output_length != kHashBytes || secret.size() > UINT32_MAX || salt.size() < 8 ||
      salt.size() > UINT32_MAX) {
    return std::unexpected(SecretVerifierError::HashFailed);
  }
  SecretBytes out(kHashBytes);
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  // Flags stay clear: the caller owns and wipes the secret and salt buffers.
  context.pwd = const_cast<std::uint8_t*>(secret.data());
  context.pwdlen = static_cast<std::uint32_t>(secret.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = parameters.passes;
  context.m_cost = parameters.memory_kib;
  context.lanes = parameters.lanes;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = allocate_blocks;
  context.free_cbk = free_blocks;
  context.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return std::unexpected(SecretVerifierError::HashFailed);
  return out;
}

std::expected<SecretVerifier, SecretVerifierError> SecretVerifier::create(AppLockMethod method, SecretString secret) {
  if (!validate_secret(method, secret.view())) return std::unexpected(SecretVerifierError::InvalidSecret);
  SecretBytes salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(SecretVerifierError::HashFailed);
  }
  auto hash = derive_hash(bytes_of(secret), salt.span(), kNewVerifierParameters);
  secret.clear();
  if (!hash) return std::unexpected(hash.error());

  SecretString phc = SecretString::with_capacity(97);
  phc.append("$argon2id$v=19$m=65536,t=3,p=1$");
  append_base64(phc, salt.span());
  phc.push_back('$');
  append_base64(phc, hash->span());
  auto verifier = from_phc(method, std::move(phc));
  if (!verifier) return std::unexpected(SecretVerifierError::HashFailed);
  return verifier;
}

std::expected<SecretVerifier, SecretVerifierError> SecretVerifier::from_phc(AppLockMethod method, SecretString phc) {
  if (method == AppLockMethod::Off || !validate_phc(phc.view())) {
    return std::unexpected(SecretVerifierError::InvalidVerifier);
  }
  return SecretVerifier(method, std::move(phc));
}

std::expected<bool, SecretVerifierError> SecretVerifier::verify(SecretString entered) const {
  if (!validate_secret(method_, entered.view())) return false;
  auto parsed = validate_phc(phc_.view());
  if (!parsed) return std::unexpected(SecretVerifierError::InvalidVerifier);
  auto computed = derive_hash(bytes_of(entered), parsed->salt.span(), parsed->parameters);
  entered.clear();
  if (!computed) return std::unexpected(computed.error());
  return parsed->hash.equals(computed->span());
}

}  // namespace talvorin::domain::app_lock
