// The signed-in account as kept in the system keyring: issuer, subject, e-mail, name, the
// refresh token (wiped when dropped), whether the provider rejected it, and the receipt of a
// sign-in whose activity record is outstanding. A value with one owner; copy with `clone`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret/secret_bytes.hpp"
#include "domain/audit/audit.hpp"
#include "security/account/account_error.hpp"

namespace talvorin::security::account {

inline constexpr std::int64_t kLastReceiptMs = 253'402'300'799'999;
inline constexpr std::size_t kMaxSessionText = 32'768;

using GrantFingerprint = std::array<std::uint8_t, 32>;
using domain::audit::PendingSignInReceipt;

bool receipt_is_valid(const PendingSignInReceipt& receipt);

struct StoredSession {
  std::string issuer;
  std::string sub;
  std::string email;
  std::string name;
  core::secret::SecretString refresh_token;
  bool rejected = false;
  std::optional<PendingSignInReceipt> sign_in_receipt;

  static AccountResult<StoredSession> create(std::string issuer, std::string sub, std::string email, std::string name,
                                             core::secret::SecretString refresh_token);

  AccountResult<void> validate() const;
  GrantFingerprint grant_fingerprint() const;
  StoredSession clone() const;

  // Compact JSON, keys in the record's order; the text holds the token and is wiped.
  core::secret::SecretString to_json_text() const;
  // Strict: exactly the seven keys, none repeated, then `validate`.
  static AccountResult<StoredSession> from_json_text(std::string_view text);
};

}  // namespace talvorin::security::account
