// What a chat turn streams and how its output is read. `StreamReporter` sends the throttled
// answer text, tool-call text and progress frames of one request. `ReasoningSplitter` and
// `ResponseFilter` keep the visible answer apart from reasoning and refuse answers that close
// reasoning where none is open. `ToolCallReader` takes tool calls out of the generated text.
// A reporter may be called from any thread (it locks); the others belong to one turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "frames/wire.hpp"
#include "platform/log/log.hpp"

namespace speech::language::chat {

inline constexpr std::size_t kAnswerLimitBytes = 65536;
inline constexpr std::size_t kToolTextLimitBytes = 16640;
inline constexpr const char* kReasoningOpen = "<think>";
inline constexpr const char* kReasoningClose = "</think>";

struct StreamFrame {
  enum class Kind { Text, Prefix, Progress } kind = Kind::Text;
  std::string text;
  talvorin::protocol::ChatProgressStage stage{};
  std::int64_t completed = 0;
  std::int64_t total = 0;
};

class StreamReporter {
 public:
  using Clock = std::chrono::steady_clock;
  using Emit = std::function<frames::Status(const StreamFrame&)>;
  StreamReporter(std::function<Clock::time_point()> now, Emit emit) : now_(std::move(now)), emit_(std::move(emit)) {}

  void progress(talvorin::protocol::ChatProgressStage, std::int64_t completed, std::int64_t total);
  frames::Status text(const std::string& answer, bool force);
  frames::Status prefix(const std::string& tool_text);
  // The first failed progress frame, kept until the turn ends.
  std::optional<frames::Failure> failure() const;

 private:
  mutable std::mutex lock_;
  std::function<Clock::time_point()> now_;
  Emit emit_;
  std::optional<frames::Failure> failure_;
  std::optional<talvorin::protocol::ChatProgressStage> stage_;
  std::optional<Clock::time_point> last_sent_;
  std::string last_text_;
  std::string last_prefix_;
  std::int64_t last_prefill_ = 0;

  bool throttled(bool has_previous) const;
};

struct Segment {
  std::string text;
  bool reasoning = false;
};

// Splits generated text at "<think>" and "</think>", holding back a possible marker's start.
class ReasoningSplitter {
 public:
  explicit ReasoningSplitter(bool inside) : inside_(inside) {}
  std::vector<Segment> feed(std::string_view text);
  std::vector<Segment> finish();
  bool inside() const { return inside_; }

 private:
  bool inside_;
  std::string pending_;
};

enum class Rejection { UnexpectedReasoningEnd, UnfinishedReasoning, MissingToolBoundary };
std::string_view rejection_word(Rejection);
talvorin::platform::log::Token log_name(Rejection);
// Writes the rejection's line to standard error and gives generationFailed.
frames::Failure reject(Rejection);

// Whether a rendered prompt tail leaves a reasoning block open.
bool ends_inside_reasoning(std::string_view prompt_tail);

class ResponseFilter {
 public:
  explicit ResponseFilter(std::string_view prompt_tail) : splitter(ends_inside_reasoning(prompt_tail)) {}
  frames::Status accept(const std::vector<Segment>& segments);
  const std::string& text() const { return text_; }
  // A tool call also closes reasoning.
  std::optional<std::string> tool_boundary = std::string(kToolCallBoundary);
  ReasoningSplitter splitter;

  static constexpr std::string_view kToolCallBoundary = "<tool_call>";

 private:
  std::string text_;
};

// Tool calls in generated text: "<tool_call>\n{\"name\": ..., \"arguments\": {...}}\n</tool_call>".
struct ToolCallEvent {
  enum class Kind { Text, Progress, Call, Rejected } kind = Kind::Text;
  std::string text;  // Text: answer text; Progress: the call's text so far; Rejected: the reason word
  std::string name;
  nlohmann::json arguments;
  std::optional<std::string> id;
};

class ToolCallReader {
 public:
  static constexpr std::string_view kToolCallOpenText = "<tool_call>";
  static constexpr std::string_view kToolCallCloseText = "</tool_call>";
  explicit ToolCallReader(std::vector<std::string> declared) : declared_(std::move(declared)) {}
  std::vector<ToolCallEvent> feed(std::string_view text);
  std::vector<ToolCallEvent> finish();

 private:
  std::vector<std::string> declared_;
  std::string pending_;
  bool in_call_ = false;
  std::string call_;
  ToolCallEvent parse(const std::string& body) const;
};

// A random UUID in its upper-case text form.
std::string random_call_id();

}  // namespace speech::language::chat
