/*
 * Decides which candidate, if any, to suggest for each speaker track. recognize refuses
 * inconsistent input through inputs_valid, starts one decision per track and, given a policy,
 * weighs the score_track results across both candidates and tracks. A person already assigned is
 * carried over as Manual and is not replaced by a suggestion. Policies are handed out only for the
 * calibrated fingerprint, and recognize turns down one whose fingerprint differs from that of its
 * input.
 */
#include "domain/voice/policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "domain/voice/profile.hpp"
#include "domain/voice/spans.hpp"

namespace talvorin::domain::voice {
namespace {

// One table serves as_str and parse_decision_kind, so the two directions cannot drift apart. The
// words must stay distinct, since the first match wins.
constexpr std::array kDecisionWords{
    std::pair{DecisionKind::Unknown, std::string_view("unknown")},
    std::pair{DecisionKind::Manual, std::string_view("manual")},
    std::pair{DecisionKind::Confirmed, std::string_view("confirmed")},
    std::pair{DecisionKind::Suggested, std::string_view("suggested")},
    std::pair{DecisionKind::Automatic, std::string_view("automatic")},
};

bool calibrated(std::string_view fingerprint) {
  return fingerprint.size() == 64 && fingerprint == kCalibratedFingerprint;
}

bool inputs_valid(const Uuid& client_id, std::string_view fingerprint, const std::vector<TrackProbe>& tracks,
                  const std::vector<Candidate>& candidates) {
  if (client_id.is_nil() || !valid_fingerprint(fingerprint)) return false;
  if (candidates.size() > 2 || tracks.size() > kMaxSpeakers) return false;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& track = tracks[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (tracks[j].track == track.track) return false;
    }
    if (!valid_track(track.track) || track.windows.size() > kMaxWindows || track.fingerprint != fingerprint) {
      return false;
    }
    for (std::size_t w = 0; w < track.windows.size(); ++w) {
      const auto& window = track.windows[w];
      // Tested before the subtraction, which is unsigned and would wrap to a huge length if end
      // came before start.
      if (window.end <= window.start) return false;
      const std::uint32_t length = window.end - window.start;
      if (length < kShortestWindow || length > kLongestWindow) return false;
      // Windows must be in time order, with at least kEdgeGuard between neighbours. The sum is
      // made in 64 bits so that it cannot wrap near the top of the 32-bit range.
      if (w > 0 && std::uint64_t(window.start) < std::uint64_t(track.windows[w - 1].end) + kEdgeGuard) return false;
    }
    if (track.assigned && track.assigned->kind == SpeakerIdentity::Kind::Client &&
        track.assigned->client_id != client_id) {
      return false;
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (candidates[j].identity == candidate.identity) return false;
    }
    const auto kind = candidate.identity.kind;
    if (kind == SpeakerIdentity::Kind::Unknown) return false;
    // A client candidate must be the client this call is about, so another client's profile cannot
    // be suggested here.
    if (kind == SpeakerIdentity::Kind::Client && candidate.identity.client_id != client_id) return false;
    if (candidate.revision == 0 || candidate.fingerprint != fingerprint) return false;
  }
  return true;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  if (values.size() == 1) return values[0];
  if (values.size() == 2) return (values[0] + values[1]) / 2.0;
  // With three sorted values index 1 is the middle one: 0.9, 0.4 and 0.7 give 0.7. The list must
  // not be empty, which score_track ensures by returning early for a track without windows.
  return values[1];
}

}  // namespace

std::string_view as_str(DecisionKind kind) {
  for (const auto& [value, word] : kDecisionWords) {
    if (value == kind) return word;
  }
  return "unknown";
}

std::optional<DecisionKind> parse_decision_kind(std::string_view text) {
  for (const auto& [value, word] : kDecisionWords) {
    if (word == text) return value;
  }
  return std::nullopt;
}

std::expected<CalibratedPolicy, VoiceError> suggestions_policy(std::string_view fingerprint) {
  if (!calibrated(fingerprint)) return std::unexpected(VoiceError::CalibrationRequired);
  // Only the fingerprint is filled in; the thresholds keep the defaults of the type.
  CalibratedPolicy policy;
  policy.fingerprint = std::string(fingerprint);
  return policy;
}

std::expected<EnrollmentPolicy, VoiceError> enrollment_policy(std::string_view fingerprint) {
  if (!calibrated(fingerprint)) return std::unexpected(VoiceError::CalibrationRequired);
  EnrollmentPolicy policy;
  policy.fingerprint = std::string(fingerprint);
  return policy;
}

std::vector<CandidateScore> score_track(const TrackProbe& track, const std::vector<Candidate>& candidates,
                                        const CalibratedPolicy& policy) {
  const std::size_t n = candidates.size();
  std::vector<CandidateScore> scores(n);
  // The result still has one entry per candidate, so recognize can index it without checking its
  // size.
  if (track.windows.empty() || n == 0) return scores;
  std::vector<std::vector<double>> similarity(n);
  std::vector<std::size_t> votes(n, 0);
  for (const auto& window : track.windows) {
    std::vector<double> row(n);
    for (std::size_t j = 0; j < n; ++j) {
      row[j] = VoiceVector::dot(window.vector, candidates[j].centroid);
      similarity[j].push_back(row[j]);
    }
    for (std::size_t j = 0; j < n; ++j) {
      // A window votes for a candidate that reaches the minimum score and leads each other
      // candidate by the margin. If the margin were 0.1, a row of 0.70 and 0.65 would give no
      // vote, while 0.70 and 0.55 could give one to the first. A lone candidate needs the score
      // only.
      if (row[j] < policy.minimum_score) continue;
      bool leads = true;
      for (std::size_t k = 0; k < n; ++k) {
        if (k != j && row[j] - row[k] < policy.minimum_margin) leads = false;
      }
      if (leads) {
        ++votes[j];
        // One vote per window at most, even if the margin allowed a tie.
        break;
      }
    }
  }
  std::size_t all_votes = 0;
  for (std::size_t v : votes) all_votes += v;
  for (std::size_t j = 0; j < n; ++j) {
    scores[j].score = median(similarity[j]);
    // The equal totals mean that no window voted for someone else. Windows without a vote are
    // tolerated: two votes from three windows can pass, but two against one cannot. The median
    // must reach the minimum as well.
    scores[j].eligible =
        track.windows.size() >= 2 && votes[j] >= 2 && all_votes == votes[j] && scores[j].score >= policy.minimum_score;
  }
  return scores;
}

std::expected<std::vector<TrackDecision>, VoiceError> recognize(const Uuid& client_id, std::string_view fingerprint,
                                                                const std::vector<TrackProbe>& tracks,
                                                                const std::vector<Candidate>& candidates,
                                                                const CalibratedPolicy* policy) {
  if (!inputs_valid(client_id, fingerprint, tracks, candidates)) return std::unexpected(VoiceError::InvalidProfile);
  std::vector<TrackDecision> decisions;
  decisions.reserve(tracks.size());
  for (const auto& track : tracks) {
    TrackDecision decision;
    decision.track = track.track;
    if (track.assigned) {
      decision.person = *track.assigned;
      decision.method = DecisionKind::Manual;
    }
    decisions.push_back(std::move(decision));
  }
  // Without a policy nothing is suggested: assigned tracks are Manual and the others keep their
  // default decision.
  if (policy == nullptr) return decisions;
  if (policy->fingerprint != fingerprint) return std::unexpected(VoiceError::CalibrationRequired);

  std::vector<std::vector<CandidateScore>> scores;
  scores.reserve(tracks.size());
  // Assigned tracks are scored too, which keeps scores in step with tracks by index.
  for (const auto& track : tracks) scores.push_back(score_track(track, candidates, *policy));

  const auto assigned_anywhere = [&](const SpeakerIdentity& identity) {
    return std::ranges::any_of(tracks, [&](const TrackProbe& t) { return t.assigned && *t.assigned == identity; });
  };
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].assigned) continue;
    for (std::size_t j = 0; j < candidates.size(); ++j) {
      // Someone already assigned to one track is not suggested for another.
      if (assigned_anywhere(candidates[j].identity) || !scores[i][j].eligible) continue;
      const double t = scores[i][j].score;
      std::optional<double> margin;
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        // margin becomes the smallest lead over the other candidates on this track; the first
        // rival sets it and later ones can only lower it.
        if (k != j) margin = std::min(margin.value_or(t - scores[i][k].score), t - scores[i][k].score);
      }
      for (std::size_t other = 0; other < tracks.size(); ++other) {
        // The track must also lead the other open tracks that are eligible for the same person.
        // Scores of 0.80 here and 0.78 there leave a margin of 0.02, and if the policy asks for
        // more, neither track gets the suggestion.
        if (other == i || tracks[other].assigned || !scores[other][j].eligible) continue;
        const double lead = t - scores[other][j].score;
        margin = std::min(margin.value_or(lead), lead);
      }
      // With no rival candidate or track, margin stays empty and the suggestion goes ahead without
      // one.
      if (margin && *margin < policy->minimum_margin) continue;
      auto& decision = decisions[i];
      decision.person = candidates[j].identity;
      decision.method = DecisionKind::Suggested;
      decision.score = t;
      decision.margin = margin;
      decision.profile_revision = candidates[j].revision;
      decision.policy_version = policy->policy_version;
      // Eligibility needs all the votes of a track, so at most one candidate can have it and
      // stopping here misses no better match.
      break;
    }
  }
  return decisions;
}

}  // namespace talvorin::domain::voice
