// The streamed checker of a final-answer call: fed the whole call text received so far, it checks
// the shape as early as it can, and returns a preview that only ever grows (every later preview
// and the final answer extend it) or the first rejection, which it then repeats. Not thread-safe:
// the engine holds it under its own mutex; it keeps no state outside the object.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "domain/assistant/grounding/partial_json.hpp"

namespace talvorin::domain::assistant::grounding {

inline constexpr std::size_t kStreamedTextBytes = 16'640;

class AnswerStream {
 public:
  explicit AnswerStream(AnswerFlags flags) : flags_(flags) {}

  // Nothing to publish, a new preview, or the stream's rejection.
  Result<std::optional<da::AssistantAnswerPreview>> observe(std::string_view text,
                                                            std::span<const da::AssistantEvidence> evidence,
                                                            std::span<const da::AssistantCitation> citations);
  // The accepted answer must extend what was published.
  Status finish(const da::AssistantFinalAnswer& answer) const;
  // Back to a new stream for a correction round; whether a preview had been published.
  bool reset();

 private:
  Result<std::optional<std::vector<da::AssistantAnswerBlock>>> blocks_of(
      std::string_view text, std::span<const da::AssistantEvidence> evidence,
      std::span<const da::AssistantCitation> citations) const;
  WorkspaceError fail(WorkspaceError error);

  AnswerFlags flags_;
  std::optional<std::vector<da::AssistantAnswerBlock>> preview_;
  std::optional<WorkspaceError> failure_;
  bool published_ = false;
};

// Only members of `allowed`, each once; "object_shape" for a value that is not an object.
Status check_fields(const PartialValue& value, std::span<const std::string_view> allowed);
bool extends(const std::vector<da::AssistantAnswerBlock>& next, const std::vector<da::AssistantAnswerBlock>& previous);
std::string normalized_word(std::string_view token);
// The prefix of a growing text that what follows cannot change in meaning.
std::string_view stable_preview_text(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
