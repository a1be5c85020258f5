/*
 * Turns one enrollment clip into checked speaker turns with the times taken to load and to run.
 * The clip and preset are checked before the factory loads a diarizer; its activity then becomes
 * turns, which clip_turns validates and trims before they are encoded for the reply. Cancellation
 * is looked at between the stages as well as handed to the factory and the diarizer.
 */
#include "speaker/enrollment_diarization.hpp"

#include <chrono>
#include <cmath>

#include "frames/reply_records.hpp"
#include "protocol/limits.hpp"
#include "speaker/speaker_activity.hpp"
#include "platform/log/log.hpp"

namespace speech::speaker {
namespace {

using Steady = std::chrono::steady_clock;

frames::Failure invalid_request() { return frames::Failure::of(frames::VoiceFailure::InvalidRequest); }

std::int64_t whole_ms(Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// What the models report reaches the desktop as embeddingFailed; the reason goes to the log.
frames::Failure engine_failure(frames::Failure f) {
  // Cancellations and failures already in voice terms pass unchanged; other kinds are logged and
  // replaced.
  if (f.kind == frames::FailureKind::Cancelled || f.kind == frames::FailureKind::Voice) return f;
  talvorin::platform::log::error("voice diarization failed kind={} code={}", f.kind, f.code_name());
  return frames::Failure::of(frames::VoiceFailure::EmbeddingFailed);
}

}  // namespace

frames::Result<std::vector<EnrollmentTurn>> clip_turns(std::span<const EnrollmentTurn> turns, std::int64_t samples) {
  const double length = double(samples) / 16'000.0;
  std::vector<EnrollmentTurn> kept;
  for (const auto& t : turns) {
    // Finiteness is tested explicitly because comparisons with NaN are false and would let it
    // through. One bad turn fails the whole list.
    if (t.channel < 0 || t.channel > kMaxTurnChannel || !std::isfinite(t.start) || !std::isfinite(t.end) ||
        t.start < 0.0 || t.start > t.end)
      return invalid_request();
    // For 32,000 samples the length is 2.0 s: a turn from 1.5 to 2.5 becomes 1.5 to 2.0, while one
    // from 2.1 to 2.4 collapses to 2.0 to 2.0 and is dropped.
    const EnrollmentTurn clamped{t.channel, std::min(t.start, length), std::min(t.end, length)};
    if (clamped.start < clamped.end) kept.push_back(clamped);
  }
  // Counts what is left after clamping, so dropped turns do not use up the limit.
  if (std::int64_t(kept.size()) > kMaxEnrollmentTurns) return invalid_request();
  return kept;
}

frames::Result<EnrollmentDiarization> diarize_enrollment(const frames::request::VoiceDiarize& paths,
                                                         std::span<const float> clip, const DiarizerFactory& load,
                                                         std::stop_token cancel) {
  // The length is checked first, so an oversized clip is refused without a scan of its samples.
  if (clip.empty() || clip.size() > talvorin::protocol::kMaxEnrollmentSamples) return invalid_request();
  for (float s : clip)
    if (!std::isfinite(s) || std::fabs(s) > 1.0F) return invalid_request();
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  // An unknown preset is refused before the cost of loading a model.
  if (!diarization::find_diarizer_preset(paths.diarizer_preset))
    return frames::Failure::of(frames::VoiceFailure::ModelUnavailable);

  const auto t0 = Steady::now();
  auto diarizer = load({paths.diarizer_dir, paths.diarizer_component, paths.diarizer_preset}, cancel);
  if (!diarizer) return engine_failure(std::move(diarizer).error());
  // A stop requested during the load takes effect here, before the run starts.
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  const auto t1 = Steady::now();

  // The result is held while the diarizer is reset, so the reset happens after a failed run as
  // well as a good one.
  auto activity = (*diarizer)->activity(clip, {}, cancel);
  (*diarizer)->reset();
  if (!activity) return engine_failure(std::move(activity).error());
  std::vector<EnrollmentTurn> turns;
  for (const auto& t : diarization::speaker_turns(*activity)) turns.push_back({t.channel, t.start, t.end});
  // The diarize time includes turning activity into turns, but not the checks in clip_turns.
  const auto t2 = Steady::now();
  if (cancel.stop_requested()) return frames::Failure::cancellation();

  auto kept = TRY(clip_turns(turns, std::int64_t(clip.size())));
  return EnrollmentDiarization{std::move(kept), whole_ms(t1 - t0), whole_ms(t2 - t1)};
}

frames::Body encode_enrollment_diarization(const EnrollmentDiarization& result) {
  // clip_turns kept no negative channel, and the clock's spans are never negative.
  frames::response::VoiceDiarized reply{.load_ms = static_cast<std::uint64_t>(result.load_ms),
                                        .diarize_ms = static_cast<std::uint64_t>(result.diarize_ms)};
  for (const auto& t : result.speaker_turns)
    reply.speaker_turns.push_back({static_cast<std::uint64_t>(t.channel), t.start, t.end});
  return frames::body_of(reply);
}

}  // namespace speech::speaker
