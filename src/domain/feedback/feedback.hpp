// What the clinician sends as feedback or a bug report, how it is checked, the context shown
// beside the form, the receipt, and the error object the page receives. Values only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::feedback {

enum class FeedbackKind { Feedback, Bug, Suggestion, Other };
std::string_view as_str(FeedbackKind kind);

enum class FeedbackFailureCode { Offline, RateLimited, DailyLimit, SignInRequired, Invalid, Unavailable };
std::string_view as_str(FeedbackFailureCode code);

struct FeedbackFailure {
  FeedbackFailureCode code = FeedbackFailureCode::Invalid;
  std::uint32_t retry_after_seconds = 0;  // written only for RateLimited

  static FeedbackFailure invalid() { return {FeedbackFailureCode::Invalid, 0}; }
  static FeedbackFailure rate_limited(std::uint32_t seconds) { return {FeedbackFailureCode::RateLimited, seconds}; }
  // The sentence the clinician reads.
  std::string message() const;
  // {code, message} as every refusal, and `retryAfterSeconds` when rate limited.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const FeedbackFailure&, const FeedbackFailure&) = default;
};

// Unicode White_Space and U+FEFF.
bool is_feedback_whitespace(char32_t c);

struct FeedbackContext {
  std::string version;
  std::string channel;
  std::optional<std::string> os;
  bool available = false;

  nlohmann::ordered_json to_json() const;
};

// `os_name` followed by the major, or major.minor, version; none unless the version is one to
// three dot-separated groups of digits of at most 32 characters.
std::optional<std::string> os_label(std::string_view os_name, std::string_view system_version);

struct FeedbackReceipt {
  std::optional<std::string> reply_to;
  bool activity_recorded = false;

  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::feedback
