/*
 * Signs a fixed message with a fresh ML-DSA-65 key pair and verifies the signature, turning any
 * cryptographic error into one internal error. Nothing is kept between calls, and each call uses a
 * new key.
 */
#include "security/crypto_qualification/ml_dsa_check.hpp"

#include <string_view>

#include "core/base/try.hpp"
#include "core/crypto/ml_dsa.hpp"

namespace talvorin::security::crypto_qualification {
namespace {

// Every qualification failure is one internal error with its diagnostic text.
std::unexpected<WorkspaceError> ml_dsa_fail(std::string text) {
  return std::unexpected(WorkspaceError::internal(std::move(text)));
}

constexpr std::string_view kMessage = "Talvorin synthetic combined-binary qualification";

std::string failure(core::crypto::CryptoError error) {
  return "ML-DSA-65 check failed: " + std::string(core::crypto::message(error));
}

std::expected<void, core::crypto::CryptoError> sign_and_verify() {
  namespace dsa = core::crypto::ml_dsa65;
  std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size());
  auto pair = TRY(dsa::generate_key_pair());
  auto signature = TRY(dsa::sign(pair.secret_key.span(), message));
  // The public key goes through its SPKI encoding and back, and the decoded copy does the
  // verifying. A mistake in either direction therefore fails the check, which using
  // `pair.public_key` directly would not reveal.
  auto encoded = dsa::encode_public_key_spki(pair.public_key);
  auto public_key = TRY(dsa::decode_public_key_spki(encoded));
  return dsa::verify(public_key, message, signature);
}

}  // namespace

Status ml_dsa_check() {
  if (auto checked = sign_and_verify(); !checked) return ml_dsa_fail(failure(checked.error()));
  return {};
}

}  // namespace talvorin::security::crypto_qualification
