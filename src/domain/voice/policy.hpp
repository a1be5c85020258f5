// Recognition: the calibrated thresholds of the installed voice model and the rule that turns
// the embedded windows of a session's speaker tracks into suggestions (which track is the
// clinician, which the session's client). Pure; the policies are immutable once built and
// may be shared by any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/uuid.hpp"
#include "domain/voice/voice_error.hpp"
#include "domain/voice/voice_vector.hpp"

namespace talvorin::domain::voice {

// The voice model the thresholds below hold for: the built-in table's speaker model. A new row
// for it (a pinned revision, another model) changes the fingerprint, and recognition and the
// voice check refuse until the thresholds are measured again for it and this value follows; a
// test keeps the two together.
inline constexpr std::string_view kCalibratedFingerprint =
    "92f452370696848b6daa86cbd711531ac8eaabe7884510a533adc0a81ac80746";

struct CalibratedPolicy {
  std::string fingerprint;
  double minimum_score = 0.6528995913755125;
  double minimum_margin = 0.15045629058856458;
  std::uint32_t policy_version = 1;
};

struct EnrollmentPolicy {
  std::string fingerprint;
  double minimum_rms_dbfs = -39.81921158532597;
  double maximum_clipped_fraction = 0.0;
  double minimum_similarity = 0.6228901152026256;
};

std::expected<CalibratedPolicy, VoiceError> suggestions_policy(std::string_view fingerprint);
std::expected<EnrollmentPolicy, VoiceError> enrollment_policy(std::string_view fingerprint);

// "unknown", "therapist", or "client" with the client's id.
struct SpeakerIdentity {
  enum class Kind { Unknown, Therapist, Client };
  Kind kind = Kind::Unknown;
  Uuid client_id;
  static SpeakerIdentity unknown() { return {}; }
  static SpeakerIdentity therapist() { return {Kind::Therapist, {}}; }
  static SpeakerIdentity client(Uuid id) { return {Kind::Client, id}; }
  friend bool operator==(const SpeakerIdentity&, const SpeakerIdentity&) = default;
};

enum class DecisionKind { Unknown, Manual, Confirmed, Suggested, Automatic };
std::string_view as_str(DecisionKind kind);
std::optional<DecisionKind> parse_decision_kind(std::string_view text);

struct ProbeWindow {
  VoiceVector vector;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct TrackProbe {
  std::string track;
  std::string fingerprint;
  std::vector<ProbeWindow> windows;
  std::optional<SpeakerIdentity> assigned;
};

struct Candidate {
  std::string fingerprint;
  VoiceVector centroid;
  std::int64_t revision = 0;
  SpeakerIdentity identity;
};

struct CandidateScore {
  double score = -1.0;
  bool eligible = false;
};

struct TrackDecision {
  std::string track;
  SpeakerIdentity person;
  DecisionKind method = DecisionKind::Unknown;
  std::optional<double> score;
  std::optional<double> margin;
  std::optional<std::int64_t> profile_revision;
  std::optional<std::uint32_t> policy_version;
};

// One track against every candidate, in candidate order.
std::vector<CandidateScore> score_track(const TrackProbe& track, const std::vector<Candidate>& candidates,
                                        const CalibratedPolicy& policy);

// One decision per track, in track order. Without a policy nothing is suggested.
std::expected<std::vector<TrackDecision>, VoiceError> recognize(const Uuid& client_id, std::string_view fingerprint,
                                                                const std::vector<TrackProbe>& tracks,
                                                                const std::vector<Candidate>& candidates,
                                                                const CalibratedPolicy* policy);

}  // namespace talvorin::domain::voice
