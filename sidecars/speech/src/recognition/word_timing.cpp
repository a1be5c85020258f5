#include "recognition/word_timing.hpp"

#include <cmath>
#include <limits>

namespace speech::recognition {
namespace {

constexpr std::string_view kWordStartMark = "\u2581";

bool carries_no_text(std::string_view text) { return text.empty() || text == "<blank>" || text == "<pad>"; }

// Spaces and tabs only: a line break inside a token is text.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

struct OpenWord {
  std::string text;
  double start = 0;
  double end = 0;
  float lowest_confidence = std::numeric_limits<float>::infinity();
  std::size_t first_token = 0;
};

void close_word(const OpenWord& word, std::size_t end_token, std::vector<TimedWordSpan>& spans) {
  std::string text = trimmed(word.text);
  if (text.empty()) return;
  std::optional<float> confidence;
  if (std::isfinite(word.lowest_confidence)) confidence = word.lowest_confidence;
  spans.push_back({.word = {.text = std::move(text), .start = word.start, .end = word.end, .confidence = confidence},
                   .first_token = word.first_token,
                   .end_token = end_token});
}

}  // namespace

bool begins_word(std::string_view text) { return text.starts_with(kWordStartMark) || text.starts_with(' '); }

std::vector<TimedWordSpan> timed_word_spans(std::span<const TokenTiming> tokens) {
  std::vector<TimedWordSpan> spans;
  OpenWord word;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenTiming& token = tokens[i];
    if (carries_no_text(token.text)) continue;
    const bool boundary = begins_word(token.text);
    if (!boundary && !word.text.empty()) {
      word.text += token.text;
      word.end = token.end;
      // A NaN confidence compares false and leaves the lowest as it was.
      if (token.confidence < word.lowest_confidence) word.lowest_confidence = token.confidence;
      continue;
    }
    close_word(word, i, spans);
    std::string_view text = token.text;
    if (boundary) text.remove_prefix(text.starts_with(' ') ? 1 : kWordStartMark.size());
    word = {.text = std::string(text),
            .start = token.start,
            .end = token.end,
            .lowest_confidence = token.confidence,
            .first_token = i};
  }
  close_word(word, tokens.size(), spans);
  return spans;
}

std::vector<WireWord> wire_words(std::span<const TokenTiming> tokens) {
  std::vector<WireWord> words;
  for (TimedWordSpan& span : timed_word_spans(tokens)) words.push_back(std::move(span.word));
  return words;
}

nlohmann::ordered_json encode(const VocabularyReplacement& replacement) {
  nlohmann::ordered_json out;
  out["source"] = "clinician";
  out["original"] = replacement.original;
  out["term"] = replacement.term;
  return out;
}

nlohmann::ordered_json encode(const WireWord& word) {
  nlohmann::ordered_json out;
  out["text"] = word.text;
  out["start"] = word.start;
  out["end"] = word.end;
  if (word.confidence) out["confidence"] = *word.confidence;
  if (word.vocabulary) out["vocabulary"] = encode(*word.vocabulary);
  if (word.speaker_probabilities) out["speakerProbabilities"] = *word.speaker_probabilities;
  return out;
}

}  // namespace speech::recognition
