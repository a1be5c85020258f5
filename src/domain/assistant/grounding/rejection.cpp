/*
 * Builds the errors returned when an assistant answer is refused. The public functions each pick a
 * log kind, a message and possibly a correction, and pass them to one helper that logs the kind
 * and creates the error. They all share the ModelUnavailable code, so the message and the
 * correction are what set them apart for the caller.
 */
#include "domain/assistant/grounding/rejection.hpp"

#include <array>
#include <optional>

#include "platform/log/log.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

namespace log = platform::log;

// Indexed by the numeric value of RejectionDetail, with no bounds check, so the words must stay in
// the enum's order and a new detail needs its word at the matching position.
constexpr std::array<log::Token, 17> kDetailWords{
    "empty_prose",     "long_prose",      "prose_markup",  "inline_source_tag",  "prose_control", "prose_audience",
    "anchor_mismatch", "prefix_limit",    "answer_kind",   "fixed_answer_parts", "part_limit",    "source_id_type",
    "part_kind",       "preview_changed", "final_changed", "object_shape",       "object_fields"};

WorkspaceError rejection(log::Token kind, std::string_view message, std::optional<AssistantCorrection> correction) {
  log::warning("assistant: answer_rejection={}", kind);
  WorkspaceError error(WorkspaceErrorCode::ModelUnavailable, std::string(message));
  return correction ? error.with_assistant_correction(*correction) : error;
}

}  // namespace

std::string_view as_str(RejectionDetail detail) { return kDetailWords[static_cast<std::size_t>(detail)].view(); }

WorkspaceError unsupported() { return rejection("invalid_output", kInvalidResponse, std::nullopt); }

// Logs the precise detail before the general kind, because the returned error carries only the
// shared message and not the detail.
WorkspaceError unsupported_because(RejectionDetail detail) {
  log::warning("assistant: invalid_output_detail={}", kDetailWords[static_cast<std::size_t>(detail)]);
  // Stays empty for details other than these three, and the error then goes out without a
  // correction.
  std::optional<AssistantCorrection> correction;
  if (detail == RejectionDetail::InlineSourceTag) correction = AssistantCorrection::SourceFields;
  if (detail == RejectionDetail::ProseAudience) correction = AssistantCorrection::Audience;
  if (detail == RejectionDetail::AnchorMismatch) correction = AssistantCorrection::Anchors;
  return rejection("invalid_output", kInvalidResponse, correction);
}

WorkspaceError rejected() {
  return rejection("unauthorized_narration", kInvalidResponse, AssistantCorrection::Narration);
}

WorkspaceError invalid_schema() { return rejection("invalid_schema", kInvalidResponse, AssistantCorrection::Schema); }

WorkspaceError unknown_source() { return rejection("unknown_source", kUnsupportedAnswer, std::nullopt); }

}  // namespace talvorin::domain::assistant::grounding
