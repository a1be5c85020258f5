// The final answer the model submits through `submit_grounded_answer` (blocks tied to source
// tags, or one of three fixed replies), the definition of that tool, the strict reading of its
// arguments, and the transcript excerpt record that transcript evidence carries. Pure; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/grounding/transcript_evidence.hpp"

namespace talvorin::domain::assistant::grounding {

inline constexpr std::string_view kFinalAnswerTool = "submit_grounded_answer";
inline constexpr std::string_view kCannotBrowseReply =
    "I can't access the internet. I can help with the records you choose to share here.";
inline constexpr std::string_view kNotEstablishedReply = "I couldn't establish that from the supplied excerpts.";
inline constexpr std::string_view kReadyReply = "I'm ready when you are.";

struct QuoteBlock {
  std::string source_id;
  friend bool operator==(const QuoteBlock&, const QuoteBlock&) = default;
};
struct ProseBlock {
  std::string text;
  std::vector<std::string> source_ids;
  bool bullet = false;
  // Still being generated: its last word may be cut, so its names and terms wait for the end.
  bool open = false;
  friend bool operator==(const ProseBlock&, const ProseBlock&) = default;
};
using AnswerBlock = std::variant<QuoteBlock, ProseBlock>;

enum class AnswerKind { Sourced, Acknowledged, CannotBrowse, NotEstablished };
std::string_view as_str(AnswerKind kind);
std::optional<AnswerKind> answer_kind_from(std::string_view word);

struct Answer {
  AnswerKind kind = AnswerKind::NotEstablished;
  std::vector<AnswerBlock> parts;  // only for a sourced answer
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The text of a reply without blocks; none for a sourced answer.
std::optional<std::string_view> fixed_reply(AnswerKind kind, bool ready_acknowledgement);

struct TranscriptSpeaker {
  std::optional<std::string> name;
  ExcerptRole role = ExcerptRole::Unknown;
};
struct TranscriptExcerpt {
  TranscriptSpeaker speaker;
  std::string words;
};

// Structure only: declared limits are answer validation's. The reason text is never shown.
std::expected<Answer, std::string> read_answer(std::string_view arguments);
std::expected<TranscriptExcerpt, std::string> read_transcript_excerpt(std::string_view json_text);

// The final-answer tool in the shape of every assistant tool definition.
Result<nlohmann::json> definition();

}  // namespace talvorin::domain::assistant::grounding
