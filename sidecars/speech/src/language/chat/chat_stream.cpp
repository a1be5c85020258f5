/*
 * Carries generated text to outgoing frames and to a verdict on the reply. ReasoningSplitter cuts
 * incoming pieces into reasoning and answer segments, ResponseFilter gathers the answer ones and
 * refuses a stray closing marker, and ToolCallReader separates plain text from calls, which it
 * parses or rejects. A marker may be split between pieces, so the splitter and the reader hold
 * back a possible beginning and need finish() after the last feed(). StreamReporter sends frames
 * at a limited rate under one lock.
 */
#include "language/chat/chat_stream.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace speech::language::chat {
namespace {

using Code = frames::LanguageModelFailure;
// One interval serves all kinds of frame, since `last_sent_` is shared: an answer frame can hold
// back the next tool text too.
constexpr auto kThrottle = std::chrono::milliseconds(250);

// The length of the longest end of `text` that begins `marker`.
std::size_t partial_marker(std::string_view text, std::string_view marker) {
  // Stops one short of the whole marker, which callers have already searched for. Longest first,
  // so no held byte is let go too early: for marker "[ab]" and text "x[a", 3 fails and 2 matches.
  for (std::size_t n = std::min(text.size(), marker.size() - 1); n > 0; --n)
    if (text.substr(text.size() - n) == marker.substr(0, n)) return n;
  return 0;
}

// Drops empty text and merges neighbours of the same kind, so the segments of one feed alternate.
// The text is copied, which lets callers erase their buffer afterwards.
void append(std::vector<Segment>& out, std::string_view text, bool reasoning) {
  if (text.empty()) return;
  if (!out.empty() && out.back().reasoning == reasoning)
    out.back().text += text;
  else
    out.push_back({std::string(text), reasoning});
}

}  // namespace

// Takes no lock itself; callers already hold it. Without a previous frame of its kind nothing is
// throttled, so the first one leaves at once.
bool StreamReporter::throttled(bool has_previous) const {
  return has_previous && last_sent_ && now_() - *last_sent_ < kThrottle;
}

void StreamReporter::progress(talvorin::protocol::ChatProgressStage stage, std::int64_t completed, std::int64_t total) {
  std::lock_guard guard(lock_);
  if (failure_) return;
  // A new stage is reported immediately, whatever its count. Within a stage the count must grow
  // and the interval must have passed: after 512 at 0 ms, 1024 at 100 ms is dropped and 1536 at
  // 260 ms is sent.
  if (stage_ && *stage_ == stage) {
    if (completed <= last_prefill_) return;
    if (throttled(true)) return;
  }
  StreamFrame frame{StreamFrame::Kind::Progress, {}, stage, completed, total};
  // There is no status to return here, so the failure is kept; later calls to text() and prefix()
  // hand it back and send nothing more.
  if (auto sent = emit_(frame); !sent) {
    failure_ = sent.error();
    return;
  }
  stage_ = stage;
  last_prefill_ = completed;
  last_sent_ = now_();
}

// A throttled answer is dropped, not queued, and still returns ok, so the last text of a reply
// needs `force` to be certain of leaving. Even then an empty or unchanged answer is skipped.
frames::Status StreamReporter::text(const std::string& answer, bool force) {
  std::lock_guard guard(lock_);
  if (failure_) return *failure_;
  if (answer.empty() || answer == last_text_) return frames::ok();
  if (!force && throttled(!last_text_.empty())) return frames::ok();
  TRY(emit_(StreamFrame{StreamFrame::Kind::Text, answer, {}, 0, 0}));
  last_text_ = answer;
  last_sent_ = now_();
  return frames::ok();
}

frames::Status StreamReporter::prefix(const std::string& tool_text) {
  std::lock_guard guard(lock_);
  if (failure_) return *failure_;
  // Checked before the throttle, so an oversized call fails at once even when no frame is due.
  if (tool_text.size() > kToolTextLimitBytes) return frames::Failure::of(Code::OutputLimit);
  if (tool_text == last_prefix_) return frames::ok();
  if (throttled(!last_prefix_.empty())) return frames::ok();
  TRY(emit_(StreamFrame{StreamFrame::Kind::Prefix, tool_text, {}, 0, 0}));
  last_prefix_ = tool_text;
  last_sent_ = now_();
  return frames::ok();
}

std::optional<frames::Failure> StreamReporter::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

std::vector<Segment> ReasoningSplitter::feed(std::string_view text) {
  pending_ += text;
  std::vector<Segment> out;
  while (true) {
    // Only the marker that would end the current state is sought. A closing marker outside
    // reasoning therefore passes as answer text, where ResponseFilter refuses it.
    const std::string_view marker = inside_ ? kReasoningClose : kReasoningOpen;
    const auto at = pending_.find(marker);
    if (at == std::string::npos) break;
    append(out, std::string_view(pending_).substr(0, at), inside_);
    pending_.erase(0, at + marker.size());
    inside_ = !inside_;
  }
  const std::string_view marker = inside_ ? kReasoningClose : kReasoningOpen;
  // If the buffer ends with the first three bytes of the marker, those three wait for the next
  // piece, which either completes the marker or releases them as text.
  const std::size_t keep = partial_marker(pending_, marker);
  append(out, std::string_view(pending_).substr(0, pending_.size() - keep), inside_);
  pending_.erase(0, pending_.size() - keep);
  return out;
}

// A held beginning can no longer become a marker, so it leaves as text of the current kind.
std::vector<Segment> ReasoningSplitter::finish() {
  std::vector<Segment> out;
  append(out, pending_, inside_);
  pending_.clear();
  return out;
}

namespace {
// Each rejection's name, in the enumeration's order: the reply's word and the log's token alike.
constexpr talvorin::platform::log::Token kRejectionNames[] = {"unexpected_reasoning_end", "unfinished_reasoning",
                                                              "missing_tool_boundary"};
}  // namespace

talvorin::platform::log::Token log_name(Rejection r) {
  const auto at = static_cast<std::size_t>(r);
  // The enumerator's value is the index into the table; one beyond it reads "unknown" instead of
  // running past the end.
  return at < std::size(kRejectionNames) ? kRejectionNames[at] : talvorin::platform::log::Token("unknown");
}

std::string_view rejection_word(Rejection r) { return log_name(r).view(); }

// The specific reason goes to the log, while the caller gets only generationFailed.
frames::Failure reject(Rejection r) {
  talvorin::platform::log::info("chat response_rejection={}", r);
  return frames::Failure::of(Code::GenerationFailed);
}

// The last marker of each kind decides: open, close, open ends inside, whereas open, close does
// not. A closing marker alone counts as outside.
bool ends_inside_reasoning(std::string_view tail) {
  const auto open = tail.rfind(kReasoningOpen);
  if (open == std::string_view::npos) return false;
  const auto close = tail.rfind(kReasoningClose);
  return close == std::string_view::npos || close < open;
}

frames::Status ResponseFilter::accept(const std::vector<Segment>& segments) {
  // Works on a copy, so a refused piece leaves the accepted answer as it was. Searching the joined
  // text also finds a marker split between two calls.
  std::string copy = text_;
  for (const auto& s : segments)
    if (!s.reasoning) copy += s.text;
  if (copy.find(kReasoningClose) != std::string::npos) return reject(Rejection::UnexpectedReasoningEnd);
  if (copy.size() > kAnswerLimitBytes) return frames::Failure::of(Code::OutputLimit);
  text_ = std::move(copy);
  return frames::ok();
}

// Each Progress event carries the whole call so far, opening marker included, not just the new
// part. A completed call gives one last Progress and then its Call or Rejected event, and the loop
// goes on with whatever follows.
std::vector<ToolCallEvent> ToolCallReader::feed(std::string_view text) {
  std::vector<ToolCallEvent> out;
  pending_ += text;
  while (!pending_.empty()) {
    if (!in_call_) {
      const auto at = pending_.find(kToolCallOpenText);
      if (at == std::string::npos) {
        const std::size_t keep = partial_marker(pending_, kToolCallOpenText);
        if (pending_.size() > keep)
          out.push_back({ToolCallEvent::Kind::Text, pending_.substr(0, pending_.size() - keep)});
        pending_.erase(0, pending_.size() - keep);
        break;
      }
      if (at > 0) out.push_back({ToolCallEvent::Kind::Text, pending_.substr(0, at)});
      // The opening marker stays in the buffer and moves into `call_`, where parse() expects it.
      pending_.erase(0, at);
      in_call_ = true;
      call_.clear();
    }
    // Avoids searching a long call again for each piece, stepping back just far enough for a
    // marker cut by the boundary. With 50 bytes held and a marker of 12, the search starts at 39,
    // where 11 old bytes could precede one new.
    const std::size_t searched_from =
        call_.size() >= kToolCallCloseText.size() ? call_.size() - kToolCallCloseText.size() + 1 : 0;
    call_ += pending_;
    pending_.clear();
    const auto close = call_.find(kToolCallCloseText, searched_from);
    if (close == std::string::npos) {
      out.push_back({ToolCallEvent::Kind::Progress, call_});
      break;
    }
    const std::size_t end = close + kToolCallCloseText.size();
    pending_ = call_.substr(end);
    call_.resize(end);
    out.push_back({ToolCallEvent::Kind::Progress, call_});
    out.push_back(parse(call_));
    in_call_ = false;
    call_.clear();
    // Calls are written one per line: the line feed between them is no answer text.
    if (pending_.starts_with('\n')) pending_.erase(0, 1);
  }
  return out;
}

// An unclosed call is rejected rather than parsed, and a held marker beginning becomes plain text.
// All state is cleared, so the reader can start on another reply.
std::vector<ToolCallEvent> ToolCallReader::finish() {
  std::vector<ToolCallEvent> out;
  if (in_call_) {
    out.push_back({ToolCallEvent::Kind::Rejected, "incomplete_output"});
    in_call_ = false;
  } else if (!pending_.empty()) {
    out.push_back({ToolCallEvent::Kind::Text, pending_});
  }
  pending_.clear();
  call_.clear();
  return out;
}

// Needs both markers in `text`, which feed() ensures. The checks run in order and the first defect
// names the rejection: a call lacking both name and arguments reports "missing_tool_name".
// Arguments must be a JSON object, not a string containing one.
ToolCallEvent ToolCallReader::parse(const std::string& text) const {
  const auto open = text.find(kToolCallOpenText);
  const auto close = text.rfind(kToolCallCloseText);
  const std::string body = text.substr(open + kToolCallOpenText.size(), close - open - kToolCallOpenText.size());
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  ToolCallEvent rejected{ToolCallEvent::Kind::Rejected, "malformed_syntax"};
  if (parsed.is_discarded() || !parsed.is_object()) return rejected;
  auto name = parsed.find("name");
  if (name == parsed.end() || !name->is_string() || name->get<std::string>().empty()) {
    rejected.text = "missing_tool_name";
    return rejected;
  }
  auto arguments = parsed.find("arguments");
  if (arguments == parsed.end() || !arguments->is_object()) {
    rejected.text = "invalid_arguments";
    return rejected;
  }
  const std::string n = name->get<std::string>();
  // With nothing declared the turn refuses the call itself.
  if (!declared_.empty() && std::find(declared_.begin(), declared_.end(), n) == declared_.end()) {
    rejected.text = "undeclared_tool";
    return rejected;
  }
  ToolCallEvent call{ToolCallEvent::Kind::Call, {}, n, *arguments};
  // A missing or non-text id does not reject the call; the event's id just keeps its initial
  // value.
  if (auto id = parsed.find("id"); id != parsed.end() && id->is_string()) call.id = id->get<std::string>();
  return call;
}

std::string random_call_id() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xFF);
  // Sets the version and variant bits of a random (version 4) UUID: 0xAB in byte 6 becomes 0x4B,
  // and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace speech::language::chat
