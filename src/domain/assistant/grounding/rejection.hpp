// Rejections of an assistant answer: the kinds and the seventeen details, the diagnostic lines
// (kind and detail only, never answer text) and the one error the user sees, with the correction
// a correction round may use. Any thread; the log serialises its own lines.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::assistant::grounding {

enum class RejectionDetail : std::size_t {
  EmptyProse,
  LongProse,
  ProseMarkup,
  InlineSourceTag,
  ProseControl,
  ProseAudience,
  AnchorMismatch,
  PrefixLimit,
  AnswerKind,
  FixedAnswerParts,
  PartLimit,
  SourceIdType,
  PartKind,
  PreviewChanged,
  FinalChanged,
  ObjectShape,
  ObjectFields,
};
std::string_view as_str(RejectionDetail detail);

inline constexpr std::string_view kInvalidResponse = "The assistant could not complete a valid response. Try again.";
inline constexpr std::string_view kUnsupportedAnswer =
    "The assistant could not support that answer with its sources. Try a narrower question.";

// "invalid_output" without detail.
WorkspaceError unsupported();
// "invalid_output" with a detail; inline tags, reader address and anchors carry a correction.
WorkspaceError unsupported_because(RejectionDetail detail);
// "unauthorized_narration": plain text beside the final-answer call.
WorkspaceError rejected();
// "invalid_schema": the arguments do not read as an answer.
WorkspaceError invalid_schema();
// "unknown_source": a block names a source it may not use.
WorkspaceError unknown_source();

}  // namespace talvorin::domain::assistant::grounding
