/*
 * Carries dictated text and microphone samples through their checks. Text deltas are read from
 * JSON, checked as a batch, and turned by a DictationRun into numbered events tagged with the
 * run's editor and generation. Samples are cut into fixed-size batches by PcmBatcher, while
 * DictationPause watches loudness to find the quiet after speech. Refused input leaves the state
 * of all three as it was, so numbering, pending samples and pause tracking are not disturbed by
 * it.
 */
#include "domain/dictation/dictation.hpp"

#include <cmath>
#include <utility>

#include "domain/dictation/dictation_audio.hpp"
#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::dictation {
namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json DictationStatus::to_json() const {
  nlohmann::ordered_json out;
  out["editorId"] = editor_id;
  out["generation"] = generation;
  out["phase"] = as_str(phase);
  out["level"] = level;
  out["recognizerReady"] = recognizer_ready;
  out["deviceName"] = optional_text(device_name);
  out["inputSilent"] = input_silent;
  out["error"] = optional_text(error);
  return out;
}

nlohmann::ordered_json DictationTextEvent::to_json() const {
  nlohmann::ordered_json out;
  out["editorId"] = editor_id;
  out["generation"] = generation;
  out["sequence"] = sequence;
  out["segment"] = segment;
  out["kind"] = as_str(kind);
  out["text"] = text;
  return out;
}

Result<DictationDelta> DictationDelta::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"segment", "kind", "text"}, UnknownKeys::Refuse));
  DictationDelta delta;
  // The upper limit keeps the value within 32 bits, so the cast loses nothing.
  delta.segment = static_cast<std::uint32_t>(TRY(required_u64(value, "segment", UINT32_MAX)));
  const std::string kind = TRY(required_string(value, "kind"));
  const auto parsed = kDictationTextKindWords.find(kind);
  if (!parsed) return std::unexpected(decode_error("unknown dictation text kind `" + kind + "`"));
  delta.kind = *parsed;
  delta.text = TRY(required_string(value, "text"));
  return delta;
}

std::expected<void, DictationError> DictationDelta::check() const {
  std::size_t chars = 0;
  bool control = false;
  // Counts code points, not bytes, so an accented letter stored as two UTF-8 bytes counts once.
  domain::for_each_code_point(text, [&](char32_t c) {
    ++chars;
    control = control || (domain::is_control(c) && c != U'\t' && c != U'\n');
  });
  if (chars > kMaxDeltaTextChars || control) return std::unexpected(DictationError::UnsupportedText);
  return {};
}

std::expected<void, DictationError> validate_dictation_batch(const std::vector<DictationDelta>& deltas) {
  if (deltas.size() > kMaxDeltasPerBatch) return std::unexpected(DictationError::TooManyUpdates);
  std::size_t bytes = 0;
  for (const auto& delta : deltas) bytes += delta.text.size();
  // The limit equals two deltas of 4,096 characters at four UTF-8 bytes each: 2 × 4,096 × 4 =
  // 32,768. Testing the total first refuses oversized text before any of it is scanned.
  if (bytes > kMaxBatchTextBytes) return std::unexpected(DictationError::TooMuchText);
  for (const auto& delta : deltas) {
    if (auto ok = delta.check(); !ok) return ok;
  }
  return {};
}

std::expected<DictationRun, DictationError> DictationRun::create(std::string_view editor_id,
                                                                 std::string_view generation) {
  auto editor = domain::validate_uuid_id(editor_id, "Editor");
  auto run_generation = domain::validate_uuid_id(generation, "Generation");
  // A bad id of either sort gives the same error, and no run is created.
  if (!editor || !run_generation) return std::unexpected(DictationError::EditorChanged);
  DictationRun run;
  run.editor_id_ = std::move(*editor);
  run.generation_ = std::move(*run_generation);
  return run;
}

std::expected<std::vector<DictationTextEvent>, DictationError> DictationRun::accept_batch(
    std::string_view generation, const std::vector<DictationDelta>& deltas) {
  // The generation is compared as exact text with the id kept by create(). Text from an earlier
  // run is refused this way, and nothing in this class clears `stopped_`.
  if (stopped_ || generation != generation_) return std::unexpected(DictationError::Stopped);
  if (auto ok = validate_dictation_batch(deltas); !ok) return std::unexpected(ok.error());
  std::vector<DictationTextEvent> events;
  for (const auto& delta : deltas) {
    // Numbers are taken only after the whole batch has passed, so a refused batch leaves no gap.
    // They continue across batches: two deltas get 0 and 1, and the next batch starts at 2.
    events.push_back(
        DictationTextEvent{editor_id_, generation_, next_sequence_++, delta.segment, delta.kind, delta.text});
  }
  return events;
}

std::expected<std::vector<std::vector<float>>, DictationError> PcmBatcher::append(std::span<const float> samples) {
  // All samples are checked before any is stored, so one bad sample rejects the whole call. NaN
  // needs the isfinite test because it passes both range comparisons.
  for (float s : samples) {
    if (!std::isfinite(s) || s > 1.0f || s < -1.0f) return std::unexpected(DictationError::InvalidAudio);
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<std::vector<float>> batches;
  std::size_t offset = 0;
  // Cuts as many full batches as are available; two batches' worth plus 5 samples gives two
  // batches and leaves 5 pending.
  while (pending_.size() - offset >= kPcmBatchSamples) {
    batches.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                         pending_.begin() + static_cast<std::ptrdiff_t>(offset + kPcmBatchSamples));
    offset += kPcmBatchSamples;
  }
  // Removing the used samples once, after the loop, avoids shifting the remainder for every batch.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return batches;
}

// Hands over the remainder, which append leaves shorter than a full batch, and empties the buffer
// so those samples are not returned twice.
std::vector<float> PcmBatcher::take_pending() { return std::exchange(pending_, {}); }

std::expected<bool, DictationError> DictationPause::append(std::span<const float> samples, bool report_pauses) {
  // An empty block has no mean level, and the division below would be by zero.
  if (samples.empty()) return std::unexpected(DictationError::InvalidAudio);
  double sum = 0;
  for (float s : samples) {
    if (!std::isfinite(s)) return std::unexpected(DictationError::InvalidAudio);
    sum += static_cast<double>(s) * s;
  }
  // Compares the root mean square of the block: samples alternating between 0.5 and -0.5 average
  // 0.25 when squared, giving a level of 0.5. One loud block restarts the quiet count.
  if (std::sqrt(sum / static_cast<double>(samples.size())) >= kSpeechLevel) {
    heard_speech_ = true;
    quiet_samples_ = 0;
    return false;
  }
  // Quiet is measured in samples, so the pause length does not depend on how the audio is split
  // into blocks.
  quiet_samples_ += samples.size();
  if (!heard_speech_ || quiet_samples_ < kPauseQuietSamples) return false;
  // One pause per stretch of speech.
  heard_speech_ = false;
  quiet_samples_ = 0;
  // The pause is used up even when reporting is off, so switching it on later does not report an
  // old one.
  return report_pauses;
}

}  // namespace talvorin::domain::dictation
