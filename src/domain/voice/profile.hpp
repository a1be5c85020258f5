// A voice profile as the store reads and writes it whole: whose voice it is, the voice model
// it was computed with, and 1 to 6 samples, each a vector with the window it came from and
// the window's quality. `ProfileWrite::validate` is the check every profile write passes.
// Plain values; vectors wipe themselves when released.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/uuid.hpp"
#include "domain/voice/voice_error.hpp"
#include "domain/voice/voice_vector.hpp"

namespace talvorin::domain::voice {

inline constexpr std::size_t kProfileCapacity = 6;
inline constexpr std::uint32_t kShortestSample = 32'000;      // 2 s
inline constexpr std::uint32_t kLongestSample = 160'000;      // 10 s
inline constexpr std::uint32_t kShortestEnrollment = 96'000;  // 6 s

// Whose voice: the clinician (no client) or one client.
struct VoiceSubject {
  std::optional<Uuid> client_id;
  static VoiceSubject therapist() { return {}; }
  static VoiceSubject client(Uuid id) { return {id}; }
  bool is_therapist() const { return !client_id.has_value(); }
  friend bool operator==(const VoiceSubject&, const VoiceSubject&) = default;
};

struct SampleQuality {
  double rms_dbfs = -160.0;
  std::uint32_t voiced_samples = 0;
  std::uint32_t clipped_samples = 0;
  std::uint32_t speakers = 0;
  std::expected<void, VoiceError> validate(std::uint32_t length) const;
};

struct EnrollmentOrigin {
  std::uint8_t clip = 0;
};

struct SessionOrigin {
  Uuid session_id;
  std::int64_t generation = 0;
  std::int64_t speaker_revision = 0;
  std::string track;
};

struct ProfileSample {
  Uuid id;
  VoiceVector vector;
  std::variant<EnrollmentOrigin, SessionOrigin> origin;
  std::uint32_t start_sample = 0;
  std::uint32_t end_sample = 0;
  SampleQuality quality;

  std::uint32_t length() const { return end_sample - start_sample; }
};

struct ProfileWrite {
  std::optional<std::int64_t> expected_revision;
  std::optional<std::int64_t> consent_sequence;
  std::optional<Uuid> client_id;
  std::string fingerprint;
  std::vector<ProfileSample> samples;
  std::int64_t written_at = 0;

  VoiceSubject subject() const { return {client_id}; }
  std::expected<void, VoiceError> validate() const;
};

struct VoiceProfile {
  Uuid id;
  VoiceSubject subject;
  std::string fingerprint;
  std::int64_t revision = 0;
  std::vector<ProfileSample> samples;
};

// 1 to 256 bytes, no surrounding white space, no control characters.
bool valid_track(std::string_view track);

}  // namespace talvorin::domain::voice
