/*
 * Builds words from recognised tokens, adds speaker probabilities to them, cuts per-frame activity
 * into turns and encodes words and turns as JSON. timed_word_spans does the merging, and
 * wire_words returns its words without the token ranges. annotate maps word times in seconds onto
 * frames at 100 per second and averages over them. segment_turns needs only the activity values.
 * Both expect those values frame by frame, with the slots of one frame side by side.
 */
#include "word_timings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace speech {
namespace {

// U+2581, the word-start mark of SentencePiece vocabularies; it takes three bytes in UTF-8, so it
// is cut off by size and not as one char.
constexpr std::string_view kBoundaryMark = "\u2581";
constexpr std::int64_t kMaxEvidenceFrames = 901'001;
constexpr double kFramesPerSecond = 100;
constexpr double kLateWordSeconds = 0.2;

bool carries_no_text(std::string_view text) { return text.empty() || text == "<blank>" || text == "<pad>"; }

struct OpenWord {
  std::string text;
  double start = 0;
  double end = 0;
  // A NaN from the first token stays here, since no comparison with it is true, and close_word
  // then leaves the confidence unset.
  float lowest = std::numeric_limits<float>::infinity();
  std::size_t first = 0;
};

// Adds nothing for text that is empty or only blanks, which covers the initial OpenWord and a
// boundary mark with no text after it.
void close_word(const OpenWord& open, std::size_t end_token, std::vector<TimedWordSpan>& out) {
  const auto first = open.text.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  const auto last = open.text.find_last_not_of(" \t");
  WireWord word{.text = open.text.substr(first, last - first + 1), .start = open.start, .end = open.end};
  if (std::isfinite(open.lowest)) word.confidence = open.lowest;
  out.push_back({std::move(word), open.first, end_token});
}

}  // namespace

// Tokens "▁hel", "lo", "<blank>", "▁you" give "hello" over tokens 0 to 3 and "you" over 3 to 4,
// ends excluded.
std::vector<TimedWordSpan> timed_word_spans(std::span<const TokenTiming> tokens) {
  std::vector<TimedWordSpan> spans;
  OpenWord open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenTiming& token = tokens[i];
    if (carries_no_text(token.text)) continue;
    const bool mark = token.text.starts_with(kBoundaryMark);
    const bool boundary = mark || token.text.front() == ' ';
    // With no text open yet, an unmarked token starts a word too. After a lone mark the word
    // therefore takes its start time and first index from the token that follows.
    if (!boundary && !open.text.empty()) {
      open.text += token.text;
      open.end = token.end;
      if (token.confidence < open.lowest) open.lowest = token.confidence;  // false for NaN
      continue;
    }
    close_word(open, i, spans);
    open = OpenWord{.text = boundary ? token.text.substr(mark ? kBoundaryMark.size() : 1) : token.text,
                    .start = token.start,
                    .end = token.end,
                    .lowest = token.confidence,
                    .first = i};
  }
  close_word(open, tokens.size(), spans);
  return spans;
}

std::vector<WireWord> wire_words(std::span<const TokenTiming> tokens) {
  std::vector<WireWord> words;
  for (auto& span : timed_word_spans(tokens)) words.push_back(std::move(span.word));
  return words;
}

Result<std::vector<WireWord>> annotate(const SpeakerEvidence& evidence, std::vector<WireWord> words) {
  const auto frames = evidence.frame_count;
  // The range test on frames precedes the size comparison, so a negative count is never cast. The
  // size match keeps the indexing below in bounds.
  const bool shaped = evidence.speaker_count == kSpeakerSlots && frames >= 0 && frames <= kMaxEvidenceFrames &&
                      std::isfinite(evidence.frame_seconds) && evidence.frame_seconds > 0 &&
                      evidence.probabilities.size() == static_cast<std::size_t>(frames) * kSpeakerSlots;
  const bool bounded =
      std::ranges::all_of(evidence.probabilities, [](float p) { return std::isfinite(p) && p >= 0.0F && p <= 1.0F; });
  if (!shaped || !bounded) return Failure::worker("Speaker activity is out of range.");
  if (std::llround(1.0 / evidence.frame_seconds) != 100)
    return Failure::worker("Speaker frame timing is out of range.");

  for (WireWord& word : words) {
    if (!std::isfinite(word.start) || !std::isfinite(word.end) || word.start < 0 || word.start > word.end)
      return Failure::worker("A word timing is out of range.");
    const auto last = static_cast<double>(frames);
    // Limited to the frame count while still a double, so a huge time cannot overflow the cast.
    auto first = static_cast<std::int64_t>(std::min(std::floor(kFramesPerSecond * word.start), last));
    // A word starting up to 0.2 s after the evidence ends uses the last frame. With 500 frames, a
    // start of 5.1 s moves from 500 to 499; 5.5 s stays at 500, covers no frame and gets all
    // zeros.
    if (frames >= 1 && first == frames &&
        word.start - static_cast<double>(frames) / kFramesPerSecond <= kLateWordSeconds)
      first = frames - 1;
    // Covers at least one frame where one exists: a zero-length word at 1 s would end at 100 and
    // is raised to 101.
    const auto end = static_cast<std::int64_t>(
        std::min(std::max(std::ceil(kFramesPerSecond * word.end), static_cast<double>(first + 1)), last));
    std::array<float, kSpeakerSlots> mean{};
    if (first < end) {
      for (auto f = first; f < end; ++f)
        for (int s = 0; s < kSpeakerSlots; ++s)
          mean[s] += evidence.probabilities[static_cast<std::size_t>(f * kSpeakerSlots + s)];
      for (float& p : mean) p /= static_cast<float>(end - first);
    }
    word.speaker_probabilities = mean;
  }
  return words;
}

std::vector<WireTurn> segment_turns(std::span<const float> probabilities, std::int64_t frame_count, int slots) {
  constexpr float kThreshold = 0.5F;
  constexpr float kFrameSeconds = 0.01F;
  constexpr std::int64_t kMinimumFrames = 20;  // 0.2 s
  std::vector<WireTurn> turns;
  for (int s = 0; s < slots; ++s) {
    std::int64_t start = -1;
    // Goes one step past the last frame, where active is false without reading, so a run that
    // reaches the end is closed as well.
    for (std::int64_t f = 0; f <= frame_count; ++f) {
      const bool active = f < frame_count && probabilities[static_cast<std::size_t>(f * slots + s)] > kThreshold;
      if (active && start < 0) start = f;
      if (active || start < 0) continue;
      // Frames 10 to 29 are 20 frames and give a turn from about 0.1 to 0.3 s; 19 frames are
      // dropped.
      if (f - start >= kMinimumFrames)
        turns.push_back({s, static_cast<double>(static_cast<float>(start) * kFrameSeconds),
                         static_cast<double>(static_cast<float>(f) * kFrameSeconds)});
      start = -1;
    }
  }
  // Turns were added slot by slot, so a stable sort leaves the lower slot first on equal starts.
  std::ranges::stable_sort(turns, [](const WireTurn& a, const WireTurn& b) { return a.start < b.start; });
  return turns;
}

// Keys keep their insertion order, and an unset optional is left out instead of written as null.
nlohmann::ordered_json encode(const WireWord& word) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = word.text;
  out["start"] = word.start;
  out["end"] = word.end;
  if (word.confidence) out["confidence"] = *word.confidence;
  if (word.vocabulary)
    out["vocabulary"] = {
        {"source", "clinician"}, {"original", word.vocabulary->original}, {"term", word.vocabulary->term}};
  if (word.speaker_probabilities) {
    auto values = nlohmann::ordered_json::array();
    for (float p : *word.speaker_probabilities) values.push_back(p);
    out["speakerProbabilities"] = std::move(values);
  }
  return out;
}

nlohmann::ordered_json encode(const WireTurn& turn) {
  return {{"channel", turn.channel}, {"start", turn.start}, {"end", turn.end}};
}

}  // namespace speech
