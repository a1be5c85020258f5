/*
 * Collects three passages of voice samples and judges whether they are good enough and belong
 * together. EnrollmentSession takes one clip at a time from active_ to clips_: begin_clip opens
 * it, append extends it, finish_clip stores it or cancel_clip drops it, and into_clips hands out
 * the full set. The free functions keep no state: measure_enrollment turns samples and speaker
 * turns into figures, check_passage holds those to the policy, and assess_enrollment adds the
 * comparison between passages.
 */
#include "domain/voice/enrollment_rules.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace talvorin::domain::voice {
namespace {

// Both lengths count samples at 16,000 a second: 6 x 16,000 = 96,000.
constexpr std::uint64_t kEnoughSpeech = 96'000;  // 6 s
constexpr std::uint64_t kLongestSpan = 160'000;  // 10 s

// Full scale itself passes, so a sample of exactly 1.0 is accepted here and counted as clipped by
// measure_enrollment.
bool sample_ok(float value) { return std::isfinite(value) && std::abs(value) <= 1.0f; }

// Turns are merged before they are added up so that overlapping speech counts once: 0 to 100 and
// 50 to 150 give 150 samples, not 200.
std::uint64_t voiced(std::span<const VoiceActivity> turns) {
  std::vector<VoiceSpan> spans;
  spans.reserve(turns.size());
  for (const auto& t : turns) spans.push_back({t.start, t.end});
  std::uint64_t total = 0;
  for (const auto& s : merge(std::move(spans))) total += s.end - s.start;
  return total;
}

}  // namespace

std::string_view message(EnrollmentCaptureError error) {
  switch (error) {
    case EnrollmentCaptureError::Inactive:
      return "This voice recording is no longer active.";
    case EnrollmentCaptureError::Interrupted:
      return "The voice recording was interrupted. Try this prompt again.";
    case EnrollmentCaptureError::LengthLimit:
      return "This voice clip reached its length limit. Stop and check it.";
  }
  return "This voice recording is no longer active.";
}

std::string_view message(EnrollmentFailure failure) {
  switch (failure) {
    case EnrollmentFailure::InsufficientSpeech:
      return "Read a little longer so we have six seconds of speech.";
    case EnrollmentFailure::TooQuiet:
      return "Move closer to the microphone and try again.";
    case EnrollmentFailure::TooLoud:
      return "Move a little farther from the microphone and try again.";
    case EnrollmentFailure::MultipleVoices:
      return "Record this clip with only your voice speaking.";
    case EnrollmentFailure::Mismatch:
      return "The clips did not match. Record them again in the same quiet room.";
    case EnrollmentFailure::Unverifiable:
      return "The voice sample could not be checked. Try recording it again.";
  }
  return "The voice sample could not be checked. Try recording it again.";
}

std::expected<void, EnrollmentCaptureError> EnrollmentSession::begin_clip(std::size_t index, const Uuid& identity) {
  // An open clip has to be finished or cancelled before the next one can begin.
  if (index >= kPassages || active_ || identity.is_nil()) return std::unexpected(EnrollmentCaptureError::Inactive);
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    if (!clips_[earlier]) return std::unexpected(EnrollmentCaptureError::Inactive);
  }
  // Starting a clip drops its old recording and the later ones, so redoing index 0 means recording
  // 1 and 2 again. With the check above, the stored clips always form an unbroken run from the
  // first.
  for (std::size_t later = index; later < kPassages; ++later) clips_[later].reset();
  active_ = Active{index, identity, {}, 0};
  return {};
}

std::expected<void, EnrollmentCaptureError> EnrollmentSession::append(const Uuid& identity, std::uint64_t frames,
                                                                      std::span<const float> samples) {
  // Samples that arrive late from an earlier capture carry another identity and are turned away
  // without touching the open clip.
  if (!active_ || active_->identity != identity) return std::unexpected(EnrollmentCaptureError::Inactive);
  if (samples.empty()) return std::unexpected(EnrollmentCaptureError::Interrupted);
  // frames is the running total after this block, so a lost or repeated block shows up as a
  // mismatch: at position 1,600 a block of 160 must arrive with 1,760. The first comparison
  // catches a sum that wraps round.
  if (active_->position + samples.size() < active_->position || active_->position + samples.size() != frames) {
    return std::unexpected(EnrollmentCaptureError::Interrupted);
  }
  if (!std::ranges::all_of(samples, sample_ok)) return std::unexpected(EnrollmentCaptureError::Interrupted);
  // A block that would pass the limit is refused whole, not cut to fit. The clip keeps what it
  // held and can still be finished.
  if (active_->samples.size() + samples.size() > kMaxPassageSamples) {
    return std::unexpected(EnrollmentCaptureError::LengthLimit);
  }
  auto& held = active_->samples.values();
  if (held.capacity() < kMaxPassageSamples) {
    // Growing by copying would leave unwiped copies behind: reserve the whole passage once.
    std::vector<float> room;
    room.reserve(kMaxPassageSamples);
    // The held samples fit in the reserved capacity, so assign does not allocate again.
    room.assign(held.begin(), held.end());
    active_->samples = WipedFloats(std::move(room));
  }
  active_->samples.values().insert(active_->samples.values().end(), samples.begin(), samples.end());
  // Position moves only once the samples are in. The refusals above leave both untouched, so the
  // expected next total stays the same.
  active_->position = frames;
  return {};
}

std::expected<void, EnrollmentCaptureError> EnrollmentSession::finish_clip(const Uuid& identity) {
  if (!active_ || active_->identity != identity) return std::unexpected(EnrollmentCaptureError::Inactive);
  // A refusal changes nothing: the empty passage stays this capture's, for its failure to discard.
  if (active_->samples.size() == 0) return std::unexpected(EnrollmentCaptureError::Interrupted);
  Active ended = std::move(*active_);
  active_.reset();
  clips_[ended.index] = std::move(ended.samples);
  return {};
}

std::expected<void, EnrollmentCaptureError> EnrollmentSession::cancel_clip(const Uuid& identity) {
  if (!active_ || active_->identity != identity) return std::unexpected(EnrollmentCaptureError::Inactive);
  // Only the open passage is dropped; those finished before it stay.
  active_.reset();
  return {};
}

std::expected<std::array<WipedFloats, kPassages>, EnrollmentCaptureError> EnrollmentSession::into_clips() {
  const bool recording = active_.has_value();
  const bool complete = std::ranges::all_of(clips_, [](const auto& clip) { return clip.has_value(); });
  // Asking too early costs the passages already recorded, because failure empties the session as
  // well. An open clip is reported as Inactive, a missing one as Interrupted.
  if (recording || !complete) {
    active_.reset();
    for (auto& clip : clips_) clip.reset();
    return std::unexpected(recording ? EnrollmentCaptureError::Inactive : EnrollmentCaptureError::Interrupted);
  }
  // The check above proves that each optional holds a value. The indices are written out, so this
  // line has to change along with kPassages.
  std::array<WipedFloats, kPassages> out{std::move(*clips_[0]), std::move(*clips_[1]), std::move(*clips_[2])};
  // An optional that was moved from still counts as holding a value; without the reset has_clip
  // would stay true.
  for (auto& clip : clips_) clip.reset();
  return out;
}

std::expected<EnrollmentMeasurements, EnrollmentFailure> measure_enrollment(std::span<const float> samples,
                                                                            std::span<const VoiceActivity> turns) {
  if (samples.empty() || samples.size() > kMaxPassageSamples || !std::ranges::all_of(samples, sample_ok) ||
      turns.size() > kMaxActivities) {
    return std::unexpected(EnrollmentFailure::Unverifiable);
  }
  std::set<std::uint64_t> speakers;
  for (const auto& t : turns) {
    // The end of a turn is exclusive, so an end equal to the sample count is still inside the
    // passage.
    if (t.speaker >= kMaxSpeakers || t.end > samples.size()) return std::unexpected(EnrollmentFailure::Unverifiable);
    speakers.insert(t.speaker);
  }
  EnrollmentMeasurements out;
  out.samples = samples.size();
  out.voiced_samples = voiced(turns);
  double sum = -0.0;
  for (float s : samples) sum += double(s) * double(s);
  const double mean = sum / double(samples.size());
  // Silence has no logarithm and is set to the floor of -160. A steady amplitude of 0.1 has a mean
  // square of 0.01 and gives -20, and full scale gives 0, the highest level check_passage accepts.
  out.rms_dbfs = mean == 0.0 ? -160.0 : std::max(10.0 * std::log10(mean), -160.0);
  out.clipped_samples =
      static_cast<std::uint64_t>(std::ranges::count_if(samples, [](float s) { return std::abs(s) >= 1.0f; }));
  out.speakers = speakers.size();
  return out;
}

std::expected<SampleQuality, VoiceError> measure_window(std::span<const float> samples,
                                                        std::span<const VoiceActivity> turns, std::uint32_t start,
                                                        std::uint32_t end) {
  // The samples cover just the window, while the turns and both bounds are positions in the longer
  // recording.
  if (end < start || samples.size() != std::size_t(end - start)) return std::unexpected(VoiceError::InvalidSample);
  std::vector<VoiceActivity> shifted;
  for (const auto& t : turns) {
    // Each turn is cut to the window and moved to its origin. For a window from 1,000 to 5,000, a
    // turn from 4,000 to 9,000 becomes 3,000 to 4,000. A turn wholly outside ends up with from not
    // below to and is dropped.
    const std::uint32_t from = std::max(t.start, start);
    const std::uint32_t to = std::min(t.end, end);
    if (from < to) shifted.push_back({t.speaker, from - start, to - start});
  }
  auto measured = measure_enrollment(samples, shifted);
  // A window of zero length gets past the length check with no samples and is refused here,
  // because measure_enrollment does not accept an empty list.
  if (!measured) return std::unexpected(VoiceError::InvalidSample);
  // SampleQuality takes 32-bit counts, so the 64-bit figures are checked before they are narrowed.
  if (measured->voiced_samples > UINT32_MAX || measured->clipped_samples > UINT32_MAX ||
      measured->speakers > UINT32_MAX) {
    return std::unexpected(VoiceError::InvalidSample);
  }
  SampleQuality quality{measured->rms_dbfs, static_cast<std::uint32_t>(measured->voiced_samples),
                        static_cast<std::uint32_t>(measured->clipped_samples),
                        static_cast<std::uint32_t>(measured->speakers)};
  if (!quality.validate(end - start)) return std::unexpected(VoiceError::InvalidSample);
  return quality;
}

std::expected<VoiceSpan, EnrollmentFailure> select_enrollment_span(std::span<const VoiceActivity> turns,
                                                                   std::uint64_t count) {
  if (count == 0 || count > kMaxPassageSamples || turns.size() > kMaxActivities) {
    return std::unexpected(EnrollmentFailure::Unverifiable);
  }
  std::set<std::uint64_t> speakers;
  for (const auto& t : turns) {
    if (t.speaker >= kMaxSpeakers || t.end > count) return std::unexpected(EnrollmentFailure::Unverifiable);
    speakers.insert(t.speaker);
  }
  // Tested before the amount of speech, so a short passage with two speakers is reported as
  // MultipleVoices.
  if (speakers.size() > 1) return std::unexpected(EnrollmentFailure::MultipleVoices);
  if (voiced(turns) < kEnoughSpeech) return std::unexpected(EnrollmentFailure::InsufficientSpeech);
  // covered[i] counts the speech samples before i, so the speech in a window is one subtraction
  // instead of a new sum for each start.
  std::vector<std::uint32_t> covered(count + 1, 0);  // prefix count of speech samples
  std::vector<std::uint8_t> speech(count, 0);
  std::vector<VoiceSpan> spans;
  for (const auto& t : turns) spans.push_back({t.start, t.end});
  for (const auto& s : merge(std::move(spans))) std::fill(speech.begin() + s.start, speech.begin() + s.end, 1);
  for (std::size_t i = 0; i < count; ++i) covered[i + 1] = covered[i] + speech[i];
  // A passage of up to 160,000 samples is taken whole, with s = 0 as the only start. One of
  // 480,000 has 320,001 starts to try.
  const std::uint64_t window = std::min<std::uint64_t>(count, kLongestSpan);
  std::uint64_t best_start = 0;
  std::uint32_t best = 0;
  for (std::uint64_t s = 0; s + window <= count; ++s) {
    const std::uint32_t here = covered[s + window] - covered[s];
    // The strict comparison keeps the earliest of several equally good windows.
    if (here > best) {
      best = here;
      best_start = s;
    }
  }
  // Enough speech overall may still be too thinly spread. Three seconds at each end of a 30 s
  // passage total 96,000 samples, yet no 10 s window holds more than 48,000.
  if (best < kEnoughSpeech) return std::unexpected(EnrollmentFailure::InsufficientSpeech);
  return VoiceSpan{static_cast<std::uint32_t>(best_start), static_cast<std::uint32_t>(best_start + window)};
}

std::expected<void, EnrollmentFailure> check_passage(std::string_view fingerprint, const EnrollmentMeasurements& m,
                                                     const EnrollmentPolicy& policy) {
  if (fingerprint.size() != policy.fingerprint.size() || fingerprint != policy.fingerprint) {
    return std::unexpected(EnrollmentFailure::Unverifiable);
  }
  // Figures that contradict each other or fall out of range are refused before any of them is
  // turned into advice for the speaker. Requiring at least one sample also keeps the clipped
  // fraction below from dividing by zero.
  if (m.samples < 1 || m.samples > kMaxPassageSamples || m.voiced_samples > m.samples ||
      m.clipped_samples > m.samples || !std::isfinite(m.rms_dbfs) || m.rms_dbfs < -160.0 || m.rms_dbfs > 0.0 ||
      m.speakers > kMaxSpeakers) {
    return std::unexpected(EnrollmentFailure::Unverifiable);
  }
  // The order decides which message is given when several rules fail: too little speech first,
  // then low level, then clipping, then the number of voices.
  if (m.voiced_samples < kEnoughSpeech) return std::unexpected(EnrollmentFailure::InsufficientSpeech);
  if (m.rms_dbfs < policy.minimum_rms_dbfs) return std::unexpected(EnrollmentFailure::TooQuiet);
  if (double(m.clipped_samples) / double(m.samples) > policy.maximum_clipped_fraction) {
    return std::unexpected(EnrollmentFailure::TooLoud);
  }
  if (m.speakers != 1) return std::unexpected(EnrollmentFailure::MultipleVoices);
  return {};
}

std::expected<void, EnrollmentFailure> assess_enrollment(std::string_view fingerprint,
                                                         std::span<const EnrollmentEvidence, kPassages> evidence,
                                                         const EnrollmentPolicy& policy) {
  if (fingerprint.size() != policy.fingerprint.size() || fingerprint != policy.fingerprint) {
    return std::unexpected(EnrollmentFailure::Unverifiable);
  }
  for (const auto& passage : evidence) {
    // The first passage that fails ends the assessment with its own reason, before any passages
    // are compared.
    if (auto ok = check_passage(fingerprint, passage.measurements, policy); !ok) return ok;
  }
  constexpr std::array<std::pair<std::size_t, std::size_t>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
  for (const auto& [a, b] : kPairs) {
    const double d = VoiceVector::dot(evidence[a].vector, evidence[b].vector);
    // This has to come before the threshold: a NaN compares false with everything and would
    // otherwise pass as similar enough.
    if (!std::isfinite(d) || std::abs(d) > 1.0) return std::unexpected(EnrollmentFailure::Unverifiable);
    // All three pairs must agree, so a single odd clip fails the set even when the other two
    // match.
    if (d < policy.minimum_similarity) return std::unexpected(EnrollmentFailure::Mismatch);
  }
  return {};
}

}  // namespace talvorin::domain::voice
