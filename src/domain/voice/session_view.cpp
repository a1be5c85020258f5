/*
 * Turns the session voice review into JSON and picks the track to offer as the client's voice. The
 * pick narrows step by step: consent and stored profiles, input bounds, one evidenced clinician
 * track, one other track with enough speech, no conflicting identity, and last a preview cut from
 * that track's clean windows. An empty optional means there is nothing to offer; an error means
 * the input broke a bound.
 */
#include "domain/voice/session_view.hpp"

#include <algorithm>

#include "core/base/try.hpp"
#include "domain/voice/spans.hpp"

namespace talvorin::domain::voice {
using Json = nlohmann::ordered_json;

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool human(DecisionKind method) { return method == DecisionKind::Manual || method == DecisionKind::Confirmed; }

// A person's choice settles the clinician by itself. A suggested or automatic decision counts only
// with its score, profile revision and policy version; the margin is not required.
bool evidenced_therapist(const TrackDecision& d) {
  if (d.person.kind != SpeakerIdentity::Kind::Therapist) return false;
  if (human(d.method)) return true;
  return (d.method == DecisionKind::Suggested || d.method == DecisionKind::Automatic) && d.score &&
         d.profile_revision && d.policy_version;
}

}  // namespace

std::string_view as_str(VoicePersonChoice person) {
  switch (person) {
    case VoicePersonChoice::Therapist:
      return "therapist";
    case VoicePersonChoice::Client:
      return "client";
    case VoicePersonChoice::SomeoneElse:
      return "someoneElse";
  }
  return "someoneElse";
}

// Inverse of as_str. The match is exact, so a word in another case or an empty one gives nullopt.
std::optional<VoicePersonChoice> parse_person_choice(std::string_view word) {
  if (word == "therapist") return VoicePersonChoice::Therapist;
  if (word == "client") return VoicePersonChoice::Client;
  if (word == "someoneElse") return VoicePersonChoice::SomeoneElse;
  return std::nullopt;
}

Json VoiceTrackReview::to_json() const {
  Json out;
  out["speakerId"] = speaker_id;
  // Enums go through as_str here because or_null would write their underlying number.
  out["method"] = method ? Json(as_str(*method)) : Json(nullptr);
  out["person"] = person ? Json(as_str(*person)) : Json(nullptr);
  out["name"] = name;
  out["suggestedName"] = or_null(suggested_name);
  out["suggestedPerson"] = suggested_person ? Json(as_str(*suggested_person)) : Json(nullptr);
  out["previewStartSeconds"] = or_null(preview_start_seconds);
  out["talkSeconds"] = talk_seconds;
  out["lineCount"] = line_count;
  out["quote"] = or_null(quote);
  return out;
}

Json ClientVoiceOffer::to_json() const {
  Json out;
  out["speakerId"] = speaker_id;
  out["clientName"] = client_name;
  out["previewStartSeconds"] = preview_start_seconds;
  out["consentSequence"] = consent_sequence;
  return out;
}

Json SessionVoiceView::to_json() const {
  Json out;
  out["version"] = version.to_json();
  out["checked"] = checked;
  // Set to an array first, so a session without tracks gives [] and not null.
  out["tracks"] = Json::array();
  for (const auto& track : tracks) out["tracks"].push_back(track.to_json());
  out["clientOffer"] = client_offer ? client_offer->to_json() : Json(nullptr);
  return out;
}

std::expected<std::optional<ClientCandidate>, VoiceError> first_client_candidate(
    const VoiceIdentityInput& snapshot, const std::vector<TrackDecision>& decisions, bool suppressed) {
  using None = std::optional<ClientCandidate>;
  const auto client = SpeakerIdentity::client(snapshot.client_id);
  if (suppressed || !snapshot.client_voice_enabled || snapshot.client_id.is_nil()) return None{};
  // Sequence 0 passes without a grant; with any other sequence the grant must be present.
  if (snapshot.client_voice_sequence != 0 && !snapshot.client_voice_granted) return None{};
  // The clinician's profile has no client id, so it never matches here.
  if (std::ranges::any_of(snapshot.profiles,
                          [&](const VoiceProfile& p) { return p.subject.client_id == snapshot.client_id; })) {
    return None{};
  }
  // These bounds are tested only after the early exits, so a session with nothing to offer returns
  // empty even when its input is over a limit.
  if (decisions.size() > kMaxTracks || snapshot.tracks.size() > kMaxTracks || snapshot.spans.size() > kMaxTurns) {
    return std::unexpected(VoiceError::InvalidSample);
  }
  for (const auto& turn : snapshot.spans) {
    if (turn.speaker >= kMaxSpeakers || turn.end > snapshot.total_samples) {
      return std::unexpected(VoiceError::InvalidSample);
    }
  }
  const TrackDecision* therapist = nullptr;
  for (const auto& d : decisions) {
    if (!evidenced_therapist(d)) continue;
    // Two evidenced clinician tracks are ambiguous, so nothing is offered.
    if (therapist != nullptr) return None{};
    therapist = &d;
  }
  if (therapist == nullptr ||
      std::ranges::find(snapshot.tracks, therapist->track, &VoiceSourceTrack::speaker_id) == snapshot.tracks.end()) {
    return None{};
  }
  const VoiceSourceTrack* candidate = nullptr;
  for (const auto& track : snapshot.tracks) {
    if (track.speaker_id == therapist->track) continue;
    std::vector<VoiceSpan> own;
    for (const auto& turn : snapshot.spans) {
      if (turn.speaker == track.channel) own.push_back({turn.start, turn.end});
    }
    std::uint64_t speech = 0;
    // Merging first keeps overlapping turns from counting twice: [0, 600,000) and [500,000,
    // 1,000,000) give 1,000,000 samples, not 1,100,000, which still meets the 960,000 needed.
    for (const auto& span : merge(std::move(own))) speech += span.length();
    if (speech < kOfferSpeech) continue;
    // A second track with enough speech could equally be the client, so the offer is dropped
    // rather than given to the longer one.
    if (candidate != nullptr) return None{};
    candidate = &track;
  }
  if (candidate == nullptr) return None{};
  if (candidate->person && *candidate->person != client) return None{};
  for (const auto& d : decisions) {
    if (d.track != candidate->speaker_id || d.person.kind == SpeakerIdentity::Kind::Unknown) continue;
    // Any decision that names someone on this track blocks the offer, except a manual or confirmed
    // one for this client. Even a mere suggestion of the client blocks it.
    if (!(human(d.method) && d.person == client)) return None{};
  }
  const auto windows = TRY(select_windows(candidate->channel, snapshot.spans, snapshot.total_samples));
  for (const auto& window : windows) {
    // Windows come in time order and may be as short as 48,000 samples, so this takes the earliest
    // that can hold the 80,000-sample preview.
    if (window.length() < kOfferPreview) continue;
    // Centres the preview: a window [100,000, 200,000) leaves 20,000 samples spare, so the preview
    // is [110,000, 190,000).
    const std::uint64_t first = std::uint64_t(window.start) + (window.length() - kOfferPreview) / 2;
    const std::uint64_t end = first + kOfferPreview;
    if (end > UINT32_MAX) return std::unexpected(VoiceError::InvalidSample);
    return None(ClientCandidate{candidate->speaker_id, std::uint32_t(first), std::uint32_t(end)});
  }
  return None{};
}

}  // namespace talvorin::domain::voice
