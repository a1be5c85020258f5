// The on-device language model as the worker's request handling sees it: loaded for a model
// folder, asked for note drafts, and told when to give back memory. Used on the main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  // Drops weights, working memory and caches; the model loads again on its next use.
  virtual void unload() = 0;
  virtual bool has_cached_chat() const = 0;
  // Loaded from this folder with this kernel library.
  virtual bool matches(const std::string& model_dir, const std::string& kernel_library) const = 0;
  // One note draft; failures carry a SummaryFailure code.
  virtual frames::Result<frames::SummaryDraft> generate(const std::string& prompt,
                                                        const frames::request::GenerateSummary&,
                                                        const frames::SummaryCallbacks&, std::stop_token) = 0;
  // Frees the working memory of generation after a quiet spell; the weights stay mapped.
  virtual void release_working_memory() = 0;
};

}  // namespace speech::language
