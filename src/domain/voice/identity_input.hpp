// VoiceIdentityInput: everything a voice check needs of one session at one version — its
// speaker tracks with their settled people, the diariser's turns as sample ranges, the voice
// profiles that may be recognised, and the facts a writer compares to tell whether the
// snapshot is still current. Built by the voice store only; a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/uuid.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/profile.hpp"
#include "domain/voice/session_version.hpp"
#include "domain/voice/spans.hpp"

namespace talvorin::domain::voice {

inline constexpr std::size_t kMaxTracks = 64;
inline constexpr std::size_t kMaxTurns = 500'000;

struct VoiceSourceTrack {
  std::string speaker_id;
  std::uint64_t channel = 0;  // the track's position in the snapshot
  // The person a human or the roster settled; none leaves the track open to recognition.
  std::optional<SpeakerIdentity> person;
};

struct VoiceIdentityInput {
  std::vector<VoiceSourceTrack> tracks;
  std::vector<VoiceActivity> spans;    // `speaker` is a track's channel; ordered by start, then end
  std::vector<VoiceProfile> profiles;  // the clinician's first, then the client's
  std::int64_t client_voice_sequence = 0;
  bool client_voice_granted = false;
  VoiceSessionVersion version;
  Uuid client_id;
  Uuid media_id;
  std::int64_t media_revision = 1;
  std::uint64_t consent_revision = 0;
  std::uint64_t settings_revision = 1;
  std::uint32_t total_samples = 0;
  bool client_voice_enabled = false;
};

}  // namespace talvorin::domain::voice
