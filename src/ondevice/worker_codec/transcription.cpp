/*
 * Checks a finished transcription against a time limit before its numbers are used. The
 * measurement is tested first, then the word count, each word and each speaker turn, and the first
 * failure ends the check with a fixed message that does not say which item was at fault.
 */
#include "ondevice/worker_codec/transcription.hpp"

#include <cmath>

#include "domain/vocabulary/vocabulary_replacement.hpp"
#include "ondevice/worker_codec/text_rules.hpp"
#include "protocol/limits.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Both ends are inclusive: a span with start equal to end passes, and so does one ending exactly
// at max_seconds.
bool in_span(double start, double end, double max_seconds) {
  return std::isfinite(start) && std::isfinite(end) && start >= 0.0 && start <= end && end <= max_seconds;
}

bool measurement_valid(const VocabularyMeasurement& m, double max_seconds) {
  if (m.tokenizer_loads > 1 || m.ctc_model_loads > 1 || m.ctc_computations > 1) return false;
  // The range tests are written as a negated "in range" so that NaN, which fails every comparison,
  // is rejected too.
  if (!(m.ctc_audio_fraction >= 0.0 && m.ctc_audio_fraction <= 1.0)) return false;
  // Allows one millisecond beyond the limit: with max_seconds 10, a value of 10.0005 passes and
  // 10.002 does not. Words and turns get no such slack.
  if (!(m.ctc_audio_seconds <= max_seconds + 0.001)) return false;
  for (double v : {m.preparation_ms, m.lookup_ms, m.ctc_ms, m.ctc_load_ms, m.scoring_ms, m.ctc_audio_seconds,
                   m.ctc_encoded_seconds}) {
    if (!finite_non_negative(v)) return false;
  }
  return true;
}

bool word_valid(const WordTiming& w, double max_seconds) {
  if (!in_span(w.start, w.end, max_seconds)) return false;
  const auto characters = scalar_count(w.text);
  if (!characters || *characters > protocol::kMaxWordScalars) return false;
  if (w.speaker_probabilities) {
    for (float p : *w.speaker_probabilities) {
      if (!(std::isfinite(p) && p >= 0.0F && p <= 1.0F)) return false;
    }
  }
  if (w.confidence && !(*w.confidence >= 0.0F && *w.confidence <= 1.0F)) return false;
  // A word carries either a confidence or a vocabulary record, never both.
  if (w.vocabulary && (w.confidence || !domain::vocabulary::validate(*w.vocabulary))) return false;
  return true;
}

}  // namespace

ProtocolResult<void> validate(const TranscribeResult& result, double max_seconds) {
  if (!measurement_valid(result.vocabulary, max_seconds)) {
    return std::unexpected(ProtocolError::fixed("vocabulary measurement is invalid"));
  }
  if (result.words.size() > kMaxTranscribedWords) return std::unexpected(ProtocolError::fixed("too many words"));
  for (const WordTiming& word : result.words) {
    if (!word_valid(word, max_seconds)) return std::unexpected(ProtocolError::fixed("a word timing is out of range"));
  }
  for (const SpeakerTurn& turn : result.speaker_turns) {
    if (!in_span(turn.start, turn.end, max_seconds) || turn.channel >= 64) {
      return std::unexpected(ProtocolError::fixed("a speaker turn is out of range"));
    }
  }
  return {};
}

}  // namespace talvorin::ondevice::worker_codec
