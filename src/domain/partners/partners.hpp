// The partner programme's records: the sealed envelope and its context, the pin of the
// programme's team, the application state, and the error object of the partner commands.
// Values with strict readers; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::partners {

inline constexpr std::string_view kInvalidEnvelope = "invalid_envelope";
inline constexpr std::string_view kInvalidVersion = "invalid_version";
inline constexpr std::string_view kPartnerAlgorithm = "HPKE-XWING-SHA256-A256GCM";
inline constexpr std::size_t kMaxForwardedBytes = 131'072;

enum class StringRule { ValidIdentifier, Ciphertext, EncapsulatedKey };

bool is_valid_identifier(std::string_view text);
// 43 characters of unpadded base64url decoding to 32 bytes.
bool is_sha256_digest(std::string_view text);
// Strict unpadded base64url; the decoded length, or none.
std::optional<std::size_t> base64url_decoded_length(std::string_view text);
// A JSON string that passes the rule, else "invalid_envelope" (a non-string: the type error).
domain::Decoded<std::string> parse_string(const nlohmann::json& value, StringRule rule);

struct PartnerContext {
  std::string space;
  std::string thread;
  std::string entity;
  std::string author;
  // kind "application" and role "applicant" are the only words and are not stored.

  static domain::Decoded<PartnerContext> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

struct PartnerSealed {
  std::string key_id;
  std::string enc;
  std::string ct;
  PartnerContext context;

  static domain::Decoded<PartnerSealed> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

// AccountChanged: the page asked for an account other than the signed-in one (it was opened before
// the account changed).
enum class PartnerFailureCode {
  Offline,
  DesktopUpdateRequired,
  SignInRequired,
  AlreadyApplied,
  Refused,
  Unavailable,
  AccountChanged
};
enum class PartnerStatus { None, Received, InReview, Approved, Declined };

std::string_view as_str(PartnerFailureCode code);
std::string_view as_str(PartnerStatus status);
domain::Decoded<PartnerStatus> partner_status_from_json(const nlohmann::json& value);

struct PartnerFailure {
  PartnerFailureCode code = PartnerFailureCode::Refused;
  std::optional<PartnerStatus> status;  // only with AlreadyApplied

  static PartnerFailure refused() { return {PartnerFailureCode::Refused, std::nullopt}; }
  static PartnerFailure already_applied(PartnerStatus status) { return {PartnerFailureCode::AlreadyApplied, status}; }
  // The sentence the clinician reads.
  std::string message() const;
  // {code, message} as every refusal, and `status` when already applied.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const PartnerFailure&, const PartnerFailure&) = default;
};

using PartnerCheck = std::expected<void, PartnerFailure>;

enum class PartnerInvitation { Dismissed, Sent };
std::string_view as_str(PartnerInvitation invitation);

struct PartnerPin {
  std::string root;
  std::uint32_t epoch = 0;
  std::string team_id;
  std::string roster_hash;

  static domain::Decoded<PartnerPin> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

struct PartnerApplication {
  PartnerStatus state = PartnerStatus::None;
  std::optional<std::string> created_at;
  std::optional<std::string> decided_at;

  static domain::Decoded<PartnerApplication> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::partners
