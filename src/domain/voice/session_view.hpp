// The session voice review as the page reads and changes it: the view of a session's speaker
// tracks with what recognition suggests and the offer to learn the client's voice, and the rule that picks the one track offered as the
// client's voice. Plain values; the readers are strict (every key known, each of its type).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/voice/identity_input.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/session_version.hpp"

namespace talvorin::domain::voice {

enum class VoicePersonChoice { Therapist, Client, SomeoneElse };
std::string_view as_str(VoicePersonChoice person);
std::optional<VoicePersonChoice> parse_person_choice(std::string_view word);

struct VoiceTrackReview {
  std::string speaker_id;
  std::optional<DecisionKind> method;
  std::optional<VoicePersonChoice> person;
  std::string name;
  std::optional<std::string> suggested_name;
  std::optional<VoicePersonChoice> suggested_person;
  std::optional<double> preview_start_seconds;
  double talk_seconds = 0;
  std::uint32_t line_count = 0;
  std::optional<std::string> quote;
  nlohmann::ordered_json to_json() const;
};

struct ClientVoiceOffer {
  std::string speaker_id;
  std::string client_name;
  double preview_start_seconds = 0;
  std::int64_t consent_sequence = 0;
  nlohmann::ordered_json to_json() const;
};

struct SessionVoiceView {
  VoiceSessionVersion version;
  bool checked = false;
  std::vector<VoiceTrackReview> tracks;
  std::optional<ClientVoiceOffer> client_offer;
  nlohmann::ordered_json to_json() const;
};

// The 5 seconds of the track offered as the client's voice.
struct ClientCandidate {
  std::string speaker_id;
  std::uint32_t first_sample = 0;
  std::uint32_t end_sample = 0;
};

inline constexpr std::uint32_t kOfferSpeech = 960'000;  // 60 s of the candidate's speech
inline constexpr std::uint32_t kOfferPreview = 80'000;  // 5 s

// The one track to offer as the session client's voice, if any: the session has a client whose
// consent allows it, no stored voice of the client, exactly one settled clinician track and
// exactly one other track with a minute of speech, not given to anyone but the client.
std::expected<std::optional<ClientCandidate>, VoiceError> first_client_candidate(
    const VoiceIdentityInput& snapshot, const std::vector<TrackDecision>& decisions, bool suppressed);

}  // namespace talvorin::domain::voice
