/*
 * Groups recognised tokens into timed words and converts those into wire records and JSON.
 * `timed_word_spans` walks the tokens with one open word, which it extends or closes at each token
 * that carries text, and `close_word` turns it into a span unless only blanks are left. Words are
 * held to a maximum number of Unicode scalars, so an overlong one comes out as several spans.
 */
#include "recognition/word_timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "frames/reply_records.hpp"
#include "protocol/limits.hpp"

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

constexpr std::size_t kMaxScalars = talvorin::protocol::kMaxWordScalars;

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts scalars:
// U+2581 is three bytes but one scalar.
bool continues_scalar(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

struct OpenWord {
  std::string text;
  std::size_t scalars = 0;  // of `text`, which trimming only shortens
  double start = 0;
  double end = 0;
  float lowest_confidence = std::numeric_limits<float>::infinity();
  std::size_t first_token = 0;
};

void close_word(const OpenWord& word, std::size_t end_token, std::vector<TimedWordSpan>& spans) {
  std::string text = trimmed(word.text);
  if (text.empty()) return;
  std::optional<float> confidence;
  // An infinite or NaN lowest value means there is no confidence to report, so the field stays
  // empty.
  if (std::isfinite(word.lowest_confidence)) confidence = word.lowest_confidence;
  spans.push_back({.word = {.text = std::move(text),
                            .start = word.start,
                            .end = std::max(word.start, word.end),
                            .confidence = confidence},
                   .first_token = word.first_token,
                   .end_token = end_token});
}

// Closes all but the last bound-long piece of a word whose text passed the bound (only a single
// token that long does), sharing the word's time among the pieces by length.
void close_overlong_pieces(OpenWord& word, std::vector<TimedWordSpan>& spans) {
  if (word.scalars <= kMaxScalars) return;
  const double start = word.start;
  const double end = std::max(word.start, word.end);
  const double total = static_cast<double>(word.scalars);
  // With a bound of 4, a token of 10 scalars lasting from 1.0 to 2.0 s gives pieces of 4, 4 and 2
  // scalars, at 1.0 to 1.4, 1.4 to 1.8 and 1.8 to 2.0 s.
  const auto at_scalars = [&](std::size_t n) { return start + (end - start) * (static_cast<double>(n) / total); };
  std::size_t done = 0;  // scalars before `rest`
  std::string_view rest = word.text;
  while (word.scalars - done > kMaxScalars) {
    // The piece ends before the lead byte of its (bound + 1)th scalar.
    std::size_t cut = 0, leads = 0;
    while (cut < rest.size() && (continues_scalar(rest[cut]) || ++leads <= kMaxScalars)) ++cut;
    OpenWord piece = word;
    piece.text = std::string(rest.substr(0, cut));
    piece.start = at_scalars(done);
    piece.end = at_scalars(done + kMaxScalars);
    // The pieces all come from one token, so their spans share the same token range.
    close_word(piece, word.first_token + 1, spans);
    rest.remove_prefix(cut);
    done += kMaxScalars;
  }
  // `rest` is a view into `word.text`, so the remainder is copied to a new string before the old
  // text is replaced. It stays open, and later continuations may still join it.
  word.text = std::string(rest);
  word.scalars -= done;
  word.start = at_scalars(done);
  word.end = end;
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char byte) { return !continues_scalar(byte); }));
}

bool begins_word(std::string_view text) { return text.starts_with(kWordStartMark) || text.starts_with(' '); }

std::vector<TimedWordSpan> timed_word_spans(std::span<const TokenTiming> tokens) {
  std::vector<TimedWordSpan> spans;
  OpenWord word;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenTiming& token = tokens[i];
    if (carries_no_text(token.text)) continue;
    const bool boundary = begins_word(token.text);
    const std::size_t scalars = scalar_count(token.text);
    // A continuation that would pass the bound starts a new span although it has no word mark. So
    // does one that follows a lone mark, whose text is empty once the mark is removed; the word
    // then takes its start time from the first token with real text.
    if (!boundary && !word.text.empty() && word.scalars + scalars <= kMaxScalars) {
      word.text += token.text;
      word.scalars += scalars;
      word.end = token.end;
      // A NaN confidence compares false and leaves the lowest as it was.
      if (token.confidence < word.lowest_confidence) word.lowest_confidence = token.confidence;
      continue;
    }
    // The token range ends at `i`, so it also takes in textless tokens skipped since the word's
    // last text.
    close_word(word, i, spans);
    std::string_view text = token.text;
    if (boundary) text.remove_prefix(text.starts_with(' ') ? 1 : kWordStartMark.size());
    // Scalars are counted again because the removed mark must not use up part of the bound.
    word = {.text = std::string(text),
            .scalars = scalar_count(text),
            .start = token.start,
            .end = token.end,
            .lowest_confidence = token.confidence,
            .first_token = i};
    close_overlong_pieces(word, spans);
  }
  close_word(word, tokens.size(), spans);
  return spans;
}

std::vector<WireWord> wire_words(std::span<const TokenTiming> tokens) {
  std::vector<WireWord> words;
  // The spans are temporary, so their words can be moved out; the token ranges are discarded.
  for (TimedWordSpan& span : timed_word_spans(tokens)) words.push_back(std::move(span.word));
  return words;
}

talvorin::protocol::WordTiming record_of(const WireWord& word) {
  talvorin::protocol::WordTiming wire{.text = word.text,
                                      .start = word.start,
                                      .end = word.end,
                                      .confidence = word.confidence,
                                      .vocabulary = word.vocabulary};
  wire.speaker_probabilities = word.speaker_probabilities;
  return wire;
}

// Built from `record_of`, so a new field of `WireWord` has to be copied there before it can appear
// in the JSON.
nlohmann::ordered_json encode(const WireWord& word) { return frames::body_of(record_of(word)); }

}  // namespace speech::recognition
