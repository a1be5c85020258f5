// The on-device language model as the worker's request handling sees it: loaded for a model
// folder, asked for note drafts, and told when to give back memory. Used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "frames/frame_writer.hpp"
#include "frames/result.hpp"
#include "frames/summary_types.hpp"

namespace speech::language {

// The model's state after the fixed instruction text of summary prompts, kept by the worker across
// model loads. An entry is reused only for the same folder, kernel library and signature.
class SummaryInstructionCache {
 public:
  struct Entry {
    std::string directory;
    std::string kernel_library;
    std::string signature;
    std::vector<std::int32_t> tokens;  // the prefix the state covers
    std::vector<std::uint8_t> state;   // the sequence state after those tokens
  };

  bool has_entry() const { return entry_.has_value(); }
  Entry* entry() { return entry_ ? &*entry_ : nullptr; }
  void store(Entry entry) { entry_ = std::move(entry); }
  void clear() { entry_.reset(); }

 private:
  std::optional<Entry> entry_;
};

// One streamed frame of a chat request, and what sends it with the request id.
using ChatFrame = std::variant<frames::response::ChatProgress, frames::response::ChatToolProgress,
                               frames::response::ChatDelta, frames::response::ChatToolCall>;
using ChatFrameSender = std::function<frames::Status(const ChatFrame&)>;

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // Drops weights, working memory and caches; the model loads again on its next use.
  virtual void unload() = 0;
  virtual bool has_cached_chat() const = 0;
  // Loaded from this folder with this kernel library.
  virtual bool matches(const std::string& model_dir, const std::string& kernel_library) const = 0;
  // One note draft; failures carry a LanguageModelFailure code.
  virtual frames::Result<frames::SummaryDraft> generate(const std::string& prompt,
                                                        const frames::request::GenerateSummary&,
                                                        const frames::SummaryCallbacks&, std::stop_token) = 0;
  // Frees the working memory of generation after a quiet spell; the weights stay mapped.
  virtual void release_working_memory() = 0;
  // One assistant turn: `payload` is the conversation's JSON, `header` the request's header JSON.
  // Streams its frames through `send` and gives its chat.done.
  virtual frames::Result<frames::response::ChatDone> generate_chat(const std::string& payload,
                                                                   const std::string& header,
                                                                   const ChatFrameSender& send, std::stop_token);
  virtual frames::Status warm_chat(const std::string& payload, const frames::request::WarmChat&, std::stop_token);
  // One cached conversation, or all of them without a key.
  virtual void release_chat(const std::optional<std::string>&) {}
};

inline frames::Result<frames::response::ChatDone> LanguageModel::generate_chat(const std::string&, const std::string&,
                                                                               const ChatFrameSender&,
                                                                               std::stop_token) {
  return frames::Failure::of(frames::LanguageModelFailure::ModelLoadFailed);
}
inline frames::Status LanguageModel::warm_chat(const std::string&, const frames::request::WarmChat&, std::stop_token) {
  return frames::Failure::of(frames::LanguageModelFailure::ModelLoadFailed);
}

}  // namespace speech::language
