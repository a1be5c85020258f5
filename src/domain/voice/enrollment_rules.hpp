// The pure rules of the clinician's voice setup: the session that collects three passages as
// the capture delivers them, the measurement of a passage against its speaker turns, the
// choice of its best span, the quality of a sample window, and the assessment of the three
// passages against the enrollment policy. Sample lists are wiped when discarded or released.
// Plain values; not shared between threads without the owner's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/uuid.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/profile.hpp"
#include "domain/voice/spans.hpp"
#include "domain/voice/voice_vector.hpp"

namespace talvorin::domain::voice {

inline constexpr std::size_t kPassages = 3;
inline constexpr std::size_t kMaxPassageSamples = 480'000;  // 30 s

enum class EnrollmentCaptureError { Inactive, Interrupted, LengthLimit };
std::string_view message(EnrollmentCaptureError error);

enum class EnrollmentFailure { InsufficientSpeech, TooQuiet, TooLoud, MultipleVoices, Mismatch, Unverifiable };
std::string_view message(EnrollmentFailure failure);

class EnrollmentSession {
 public:
  std::expected<void, EnrollmentCaptureError> begin_clip(std::size_t index, const Uuid& identity);
  std::expected<void, EnrollmentCaptureError> append(const Uuid& identity, std::uint64_t frames,
                                                     std::span<const float> samples);
  std::expected<void, EnrollmentCaptureError> finish_clip(const Uuid& identity);
  std::expected<void, EnrollmentCaptureError> cancel_clip(const Uuid& identity);
  // The three passages in order; the session is emptied either way.
  std::expected<std::array<WipedFloats, kPassages>, EnrollmentCaptureError> into_clips();

  bool recording() const { return active_.has_value(); }
  bool has_clip(std::size_t index) const { return index < kPassages && clips_[index].has_value(); }
  const WipedFloats* clip(std::size_t index) const { return has_clip(index) ? &*clips_[index] : nullptr; }
  std::size_t active_samples() const { return active_ ? active_->samples.size() : 0; }

 private:
  struct Active {
    std::size_t index = 0;
    Uuid identity;
    WipedFloats samples;
    std::uint64_t position = 0;
  };
  std::array<std::optional<WipedFloats>, kPassages> clips_;
  std::optional<Active> active_;
};

struct EnrollmentMeasurements {
  std::uint64_t samples = 0;
  std::uint64_t voiced_samples = 0;
  double rms_dbfs = -160.0;
  std::uint64_t clipped_samples = 0;
  std::uint64_t speakers = 0;
};

struct EnrollmentEvidence {
  VoiceVector vector;
  EnrollmentMeasurements measurements;
};

std::expected<EnrollmentMeasurements, EnrollmentFailure> measure_enrollment(std::span<const float> samples,
                                                                            std::span<const VoiceActivity> turns);
std::expected<SampleQuality, VoiceError> measure_window(std::span<const float> samples,
                                                        std::span<const VoiceActivity> turns, std::uint32_t start,
                                                        std::uint32_t end);
std::expected<VoiceSpan, EnrollmentFailure> select_enrollment_span(std::span<const VoiceActivity> turns,
                                                                   std::uint64_t count);
// One passage's rules, as the assessment applies them to each passage in turn.
std::expected<void, EnrollmentFailure> check_passage(std::string_view fingerprint,
                                                     const EnrollmentMeasurements& measured,
                                                     const EnrollmentPolicy& policy);
std::expected<void, EnrollmentFailure> assess_enrollment(std::string_view fingerprint,
                                                         std::span<const EnrollmentEvidence, kPassages> evidence,
                                                         const EnrollmentPolicy& policy);

}  // namespace talvorin::domain::voice
