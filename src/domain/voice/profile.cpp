/*
 * Checks a profile write as a whole: the profile's own fields first, then each sample in order,
 * stopping at the first failure. A bad field of the profile gives InvalidProfile, a bad sample
 * InvalidSample. Sets filled during the sample loop catch duplicates, and the clips gathered there
 * decide the last check.
 */
#include "domain/voice/profile.hpp"

#include <cmath>
#include <set>
#include <tuple>

#include "domain/unicode_text.hpp"

namespace talvorin::domain::voice {
namespace {

// One short of INT64_MAX, so adding one to an accepted revision cannot overflow.
constexpr std::int64_t kLargestExpectedRevision = INT64_MAX - 1;

std::expected<void, VoiceError> sample_error() { return std::unexpected(VoiceError::InvalidSample); }
std::expected<void, VoiceError> profile_error() { return std::unexpected(VoiceError::InvalidProfile); }

}  // namespace

bool valid_track(std::string_view track) {
  if (track.empty() || track.size() > 256) return false;
  if (domain::trim(track).size() != track.size()) return false;
  return !domain::has_control(track);
}

std::expected<void, VoiceError> SampleQuality::validate(std::uint32_t length) const {
  // At least one voiced sample is required, so a default-constructed quality and a length of 0 are
  // both refused. NaN would pass both range comparisons, hence the isfinite test.
  if (voiced_samples < 1 || voiced_samples > length || clipped_samples > length || speakers != 1 ||
      !std::isfinite(rms_dbfs) || rms_dbfs < -160.0 || rms_dbfs > 0.0) {
    return sample_error();
  }
  return {};
}

std::expected<void, VoiceError> ProfileWrite::validate() const {
  if (!valid_fingerprint(fingerprint) || written_at < 0) return profile_error();
  if (samples.empty() || samples.size() > kProfileCapacity) return profile_error();
  if (expected_revision && (*expected_revision < 1 || *expected_revision > kLargestExpectedRevision)) {
    return profile_error();
  }
  // Consent sequence and client go together: a client's write needs both, the clinician's has
  // neither.
  if (consent_sequence) {
    if (*consent_sequence < 1 || !client_id || client_id->is_nil()) return profile_error();
  } else if (client_id) {
    return profile_error();
  }
  std::set<std::array<std::uint8_t, 16>> ids;
  std::set<std::uint8_t> clips;
  std::set<std::tuple<std::string, std::array<std::uint8_t, 16>, std::int64_t, std::uint32_t, std::uint32_t>> windows;
  for (const auto& sample : samples) {
    // Must come before length(), whose unsigned subtraction would wrap: start 10 and end 5 would
    // give 4,294,967,291.
    if (sample.end_sample <= sample.start_sample) return sample_error();
    const std::uint32_t length = sample.length();
    if (!sample.quality.validate(length)) return sample_error();
    if (sample.id.is_nil() || length < kShortestSample || length > kLongestSample) return sample_error();
    if (!ids.insert(sample.id.bytes).second) return sample_error();
    if (const auto* enrollment = std::get_if<EnrollmentOrigin>(&sample.origin)) {
      // Enrollment clips belong to the clinician only, numbered 0 or 1 and each used at most once.
      if (client_id || enrollment->clip > 1 || length < kShortestEnrollment) return sample_error();
      if (!clips.insert(enrollment->clip).second) return sample_error();
    } else {
      const auto& source = std::get<SessionOrigin>(sample.origin);
      if (source.session_id.is_nil() || source.generation < 0 || source.speaker_revision < 0 ||
          !valid_track(source.track)) {
        return sample_error();
      }
      // The speaker revision is left out of the key, so the same window under two speaker
      // revisions still counts as a duplicate.
      if (!windows
               .insert(
                   {source.track, source.session_id.bytes, source.generation, sample.start_sample, sample.end_sample})
               .second) {
        return sample_error();
      }
    }
  }
  // A clinician's first write must hold both clips; a write that replaces a revision may lack
  // them.
  if (!expected_revision && !client_id && (!clips.contains(0) || !clips.contains(1))) return profile_error();
  return {};
}

}  // namespace talvorin::domain::voice
