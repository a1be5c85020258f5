// Words built from recognised tokens, and the speaker evidence that gives each word its
// per-slot speaker probabilities. Plain values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition_seams.hpp"
#include "speaker_evidence.hpp"
#include "result.hpp"

namespace speech {

inline constexpr int kSpeakerSlots = 8;

// An approved term that replaced recognised words.
struct VocabularyReplacement {
  std::string original;
  std::string term;
  bool operator==(const VocabularyReplacement&) const = default;
};

struct WireWord {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<float> confidence;
  std::optional<VocabularyReplacement> vocabulary;
  std::optional<std::array<float, kSpeakerSlots>> speaker_probabilities;
  bool operator==(const WireWord&) const = default;
};

// A word and the half-open range of tokens it was built from (skipped tokens inside included).
struct TimedWordSpan {
  WireWord word;
  std::size_t first_token = 0;
  std::size_t end_token = 0;
  bool operator==(const TimedWordSpan&) const = default;
};

std::vector<TimedWordSpan> timed_word_spans(std::span<const TokenTiming> tokens);
std::vector<WireWord> wire_words(std::span<const TokenTiming> tokens);

// The words with their mean activity per slot over the frames each spans; checks the evidence
// first, so either every word is annotated or the call fails.
Result<std::vector<WireWord>> annotate(const SpeakerEvidence&, std::vector<WireWord> words);

// Turns from per-frame activity: runs above 0.5 of at least 0.2 s per slot, ordered by start
// and then slot.
std::vector<WireTurn> segment_turns(std::span<const float> probabilities, std::int64_t frame_count, int slots);

nlohmann::ordered_json encode(const WireWord&);
nlohmann::ordered_json encode(const WireTurn&);

}  // namespace speech
