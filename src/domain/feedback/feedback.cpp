/*
 * Turns a feedback form into a checked value and turns the outcome into JSON for the page.
 * FeedbackInput::from_json reads the fields and matches the kind; validate then applies the length
 * and character rules and returns a copy with a trimmed subject, or one Invalid failure whichever
 * rule was broken. The word tables at the top are shared by reading and writing, and are tied to
 * the enums by position.
 */
#include "domain/feedback/feedback.hpp"

#include <array>

#include "core/base/try.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::feedback {

using domain::Decoded;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Order must follow FeedbackKind, since as_str indexes by enum value and from_json casts the index
// back.
constexpr std::array<std::string_view, 4> kKinds{"feedback", "bug", "suggestion", "other"};
// Same rule as kKinds: position equals the value in FeedbackFailureCode.
constexpr std::array<std::string_view, 6> kFailureCodes{"offline",          "rate_limited", "daily_limit",
                                                        "sign_in_required", "invalid",      "unavailable"};

// Bytes are limited as well as characters: 4,096 characters of four bytes each already fill a
// field.
constexpr std::size_t kMaxFieldBytes = 16'384;
constexpr std::size_t kMaxSubjectChars = 120;
constexpr std::size_t kMaxMessageChars = 5'000;

// Returns a view into text, which must outlive it. For " a b " begin is 1 and end is 4, giving "a
// b"; text of white space only gives an empty view.
std::string_view trim_feedback(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // decode_at moves i past the character, which is why its start is saved first.
    if (is_feedback_whitespace(domain::decode_at(text, i))) continue;
    if (!seen) begin = start, seen = true;
    end = i;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::string_view as_str(FeedbackKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view as_str(FeedbackFailureCode code) { return kFailureCodes[static_cast<std::size_t>(code)]; }

// U+FEFF lacks the Unicode White_Space property, so it is tested separately.
bool is_feedback_whitespace(char32_t c) { return c == 0xFEFF || domain::is_white_space(c); }

std::string FeedbackFailure::message() const {
  switch (code) {
    case FeedbackFailureCode::Offline:
      return "Talvorin couldn't reach the feedback service. Check the internet connection and try again.";
    case FeedbackFailureCode::RateLimited: {
      // Zero means no wait is known, and 60 seconds is shown. Minutes round up so the user is not
      // told to return too early: 119 stays "119 seconds", 120 gives "2 minutes" and 121 gives "3
      // minutes".
      const auto seconds = retry_after_seconds == 0 ? 60u : retry_after_seconds;
      const auto wait =
          seconds < 120 ? std::to_string(seconds) + " seconds" : std::to_string((seconds + 59) / 60) + " minutes";
      return "Too many messages were sent in a short time. Try again in " + wait + ".";
    }
    case FeedbackFailureCode::DailyLimit:
      return "The feedback service has taken all the messages it can today. Try again tomorrow.";
    case FeedbackFailureCode::SignInRequired:
      return "Sign in again to send a message that can be answered, or send it without a reply.";
    case FeedbackFailureCode::Invalid:
      return "Give a subject of up to 120 characters and a message of up to 5,000, without special control "
             "characters.";
    // Leaves the switch for the general sentence below, which also ends the function for a value
    // outside the enum.
    case FeedbackFailureCode::Unavailable:
      break;
  }
  return "Feedback can't be sent right now. Try again later.";
}

ordered_json FeedbackFailure::to_json() const {
  ordered_json out;
  out["code"] = as_str(code);
  out["message"] = message();
  if (code == FeedbackFailureCode::RateLimited) out["retryAfterSeconds"] = retry_after_seconds;
  return out;
}

Decoded<FeedbackInput> FeedbackInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"kind"}, {"subject"}, {"message"}, {"allowContact"}}));
  FeedbackInput input;
  const std::string kind = TRY(reader.string("kind"));
  bool known = false;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    // The match is exact and case-sensitive: "suggestion" is found at index 2, which is
    // FeedbackKind::Suggestion.
    if (kKinds[i] == kind) input.kind = static_cast<FeedbackKind>(i), known = true;
  }
  if (!known) return std::unexpected(domain::unknown_variant(kind));
  input.subject = TRY(reader.string("subject"));
  input.message = TRY(reader.string("message"));
  input.allow_contact = TRY(reader.boolean("allowContact"));
  return input;
}

std::expected<FeedbackInput, FeedbackFailure> FeedbackInput::validate() const {
  const auto refuse = std::unexpected(FeedbackFailure::invalid());
  // Comes first so that oversized text is refused before it is decoded.
  if (subject.size() > kMaxFieldBytes || message.size() > kMaxFieldBytes) return refuse;

  const std::string_view trimmed_subject = trim_feedback(subject);
  if (trimmed_subject.empty() || domain::char_count(trimmed_subject) > kMaxSubjectChars) return refuse;
  bool subject_ok = true;
  // Checks the subject as typed, not trimmed, so a trailing newline is refused rather than
  // removed. U+2028 and U+2029 are refused too, keeping the subject on one line.
  domain::for_each_code_point(subject, [&](char32_t c) {
    subject_ok = subject_ok && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0x2028 && c != 0x2029;
  });
  if (!subject_ok) return refuse;

  if (trim_feedback(message).empty()) return refuse;
  // Counts the untrimmed message, because that is what is returned.
  if (domain::char_count(message) > kMaxMessageChars) return refuse;
  bool message_ok = true;
  domain::for_each_code_point(message, [&](char32_t c) {
    // Tab and newline are allowed here, but a carriage return is not.
    message_ok = message_ok && (c >= 0x20 || c == U'\t' || c == U'\n') && !(c >= 0x7F && c <= 0x9F);
  });
  if (!message_ok) return refuse;

  FeedbackInput checked = *this;
  checked.subject = std::string(trimmed_subject);
  return checked;
}

ordered_json FeedbackContext::to_json() const {
  ordered_json out;
  out["version"] = version;
  out["channel"] = channel;
  // An unknown system is written as null, so the key is present either way.
  out["os"] = os ? ordered_json(*os) : ordered_json(nullptr);
  out["available"] = available;
  return out;
}

std::optional<std::string> os_label(std::string_view os_name, std::string_view system_version) {
  if (system_version.empty() || system_version.size() > 32) return std::nullopt;
  std::array<std::string_view, 3> groups{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = system_version.find('.', start);
    const std::string_view group =
        system_version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty group means a leading, trailing or doubled dot; the second test refuses a fourth
    // group before it could be stored past the array.
    if (group.empty() || count == groups.size()) return std::nullopt;
    for (char c : group) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    groups[count++] = group;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string label(os_name);
  label += ' ';
  label += groups[0];
  // A third group is checked but not shown: "macOS" with "14.5.1" gives "macOS 14.5", and with
  // "14" gives "macOS 14".
  if (count >= 2) {
    label += '.';
    label += groups[1];
  }
  return label;
}

ordered_json FeedbackReceipt::to_json() const {
  ordered_json out;
  out["replyTo"] = reply_to ? ordered_json(*reply_to) : ordered_json(nullptr);
  out["activityRecorded"] = activity_recorded;
  return out;
}

}  // namespace talvorin::domain::feedback
