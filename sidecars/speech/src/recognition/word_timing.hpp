// Words built from recognised tokens: the wire word the worker sends to the desktop, with the
// record of an approved-vocabulary replacement, and the span of tokens each word came from.
// Pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/transcription.hpp"
#include "recognition/recognition_seams.hpp"

namespace speech::recognition {

// The protocol's record; its source is always the clinician's approved vocabulary.
using VocabularyReplacement = talvorin::protocol::VocabularyReplacement;

struct WireWord {
  std::string text;  // without the word-start mark and surrounding spaces
  double start = 0;
  double end = 0;
  std::optional<float> confidence;  // the lowest token confidence, when finite
  std::optional<VocabularyReplacement> vocabulary;
  std::optional<std::array<float, 8>> speaker_probabilities;  // one per speaker slot
  bool operator==(const WireWord&) const = default;
};

// A word and the half-open range of token indexes it was built from; the range also covers
// the text-less tokens inside it and up to the next word's first token.
struct TimedWordSpan {
  WireWord word;
  std::size_t first_token = 0;
  std::size_t end_token = 0;
  bool operator==(const TimedWordSpan&) const = default;
};

// True when a token begins a new word (U+2581 or a space first).
bool begins_word(std::string_view token_text);

// Unicode scalar values, as the desktop counts a word: every byte that does not continue a
// UTF-8 sequence.
std::size_t scalar_count(std::string_view text);

// A word ends at a word-start token, or before a token that would take it past
// protocol::kMaxWordScalars, so one run without spaces cannot make the transcript unusable. A
// single token longer than the bound is cut into pieces of the bound, its time shared among them
// by length; each piece's range starts at that token.
std::vector<TimedWordSpan> timed_word_spans(std::span<const TokenTiming> tokens);
std::vector<WireWord> wire_words(std::span<const TokenTiming> tokens);

// The word as the protocol's record, written by its table.
talvorin::protocol::WordTiming record_of(const WireWord&);
nlohmann::ordered_json encode(const WireWord&);

}  // namespace speech::recognition
