/*
 * Prepares token ids for the emotion classifier and turns its scores into the view of one
 * speaker's moods. windows cuts a line into overlapping inputs, mean_window_probabilities reduces
 * the score rows to one probability per label, and aggregate combines the moments that carry such
 * probabilities. A position stands for the same label in score rows, probabilities and
 * kEmotionLabels. The functions share no state, and one bad value fails the whole call without a
 * partial result.
 */
#include "domain/mood/mood.hpp"

#include <algorithm>
#include <cmath>

#include "domain/json_fields.hpp"
#include "domain/mood/mood_windows.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::mood {

Result<MoodAnalysisView> aggregate(std::string_view speaker_id, std::string_view analyzed_at, bool stale,
                                   double duration_seconds, std::vector<MoodMoment> moments) {
  if (!std::isfinite(duration_seconds) || duration_seconds <= 0 || moments.empty()) {
    return std::unexpected(WorkspaceError::vault("Mood analysis has invalid timing or no moments."));
  }
  const WorkspaceError invalid = WorkspaceError::vault("Mood analysis contains invalid timings or scores.");
  std::array<double, kLabelCount> sums{};
  MoodAnalysisView view;
  for (const auto& moment : moments) {
    // A moment may have zero length or end exactly at the duration. Order and overlap are not
    // checked, and the timeline keeps the order given.
    if (!std::isfinite(moment.start_seconds) || !std::isfinite(moment.end_seconds) || moment.start_seconds < 0 ||
        moment.start_seconds > moment.end_seconds || moment.end_seconds > duration_seconds) {
      return std::unexpected(invalid);
    }
    std::size_t strongest = 0;
    for (std::size_t i = 0; i < kLabelCount; ++i) {
      const float p = moment.probabilities[i];
      if (!std::isfinite(p) || p < 0 || p > 1) return std::unexpected(invalid);
      sums[i] += p;
      // The strict comparison leaves a tie with the label that comes first in model order.
      if (p > moment.probabilities[strongest]) strongest = i;
    }
    view.timeline.push_back(MoodTimelinePoint{moment.line_id, moment.start_seconds, moment.end_seconds,
                                              std::string(kEmotionLabels[strongest]), moment.probabilities[strongest]});
  }
  for (std::size_t i = 0; i < kLabelCount; ++i) {
    view.groups.push_back(MoodGroup{std::string(kEmotionLabels[i]), sums[i] / static_cast<double>(moments.size())});
    view.legend.emplace_back(kEmotionLabels[i]);
  }
  // Stable, so labels with equal means stay in model order. The legend is not sorted and still
  // matches the positions in each moment's probabilities.
  std::stable_sort(view.groups.begin(), view.groups.end(),
                   [](const MoodGroup& a, const MoodGroup& b) { return a.mean > b.mean; });
  view.speaker_id = speaker_id;
  view.analyzed_at = analyzed_at;
  view.stale = stale;
  // Has to be read before the move below empties the vector.
  view.moment_count = moments.size();
  view.moments = std::move(moments);
  return view;
}

nlohmann::ordered_json MoodAnalysisView::to_json() const {
  nlohmann::ordered_json out;
  out["speakerId"] = speaker_id;
  out["analyzedAt"] = analyzed_at;
  out["stale"] = stale;
  out["policyVersion"] = policy_version;
  out["momentCount"] = moment_count;
  // Starting from an array makes an empty list come out as [] and not as null.
  auto group_list = nlohmann::ordered_json::array();
  for (const auto& g : groups) group_list.push_back(nlohmann::ordered_json{{"label", g.label}, {"mean", g.mean}});
  out["groups"] = std::move(group_list);
  auto points = nlohmann::ordered_json::array();
  for (const auto& p : timeline) {
    nlohmann::ordered_json point;
    point["lineId"] = p.line_id;
    point["startSeconds"] = p.start_seconds;
    point["endSeconds"] = p.end_seconds;
    point["label"] = p.label;
    point["probability"] = p.probability;
    points.push_back(std::move(point));
  }
  out["timeline"] = std::move(points);
  out["legend"] = legend;
  auto moment_list = nlohmann::ordered_json::array();
  for (const auto& m : moments) {
    nlohmann::ordered_json item;
    item["lineId"] = m.line_id;
    item["startSeconds"] = m.start_seconds;
    item["endSeconds"] = m.end_seconds;
    item["probabilities"] = m.probabilities;
    moment_list.push_back(std::move(item));
  }
  out["moments"] = std::move(moment_list);
  return out;
}

Result<Probabilities> mean_window_probabilities(const std::vector<std::array<float, kLabelCount>>& score_rows) {
  if (score_rows.empty()) return std::unexpected(WorkspaceError::internal("The emotion model returned no scores."));
  std::array<double, kLabelCount> sums{};
  for (const auto& row : score_rows) {
    for (std::size_t i = 0; i < kLabelCount; ++i) {
      const double s = row[i];
      if (!std::isfinite(s))
        return std::unexpected(WorkspaceError::internal("The emotion model returned invalid scores."));
      // Both forms are the logistic function, chosen so that exp gets no positive argument and
      // cannot overflow. A score of 800 gives 1 / (1 + 0) = 1, where the other form would divide
      // infinity by infinity. Averaging comes afterwards: scores 0 and 800 give (0.5 + 1) / 2 =
      // 0.75.
      sums[i] += s >= 0 ? 1.0 / (1.0 + std::exp(-s)) : std::exp(s) / (1.0 + std::exp(s));
    }
  }
  Probabilities out{};
  for (std::size_t i = 0; i < kLabelCount; ++i)
    out[i] = static_cast<float>(sums[i] / static_cast<double>(score_rows.size()));
  return out;
}

Result<std::vector<TokenWindow>> windows(const std::vector<std::uint32_t>& token_ids) {
  for (std::uint32_t id : token_ids) {
    if (id > kMaxTokenId)
      return std::unexpected(WorkspaceError::internal("The transcript contains invalid token ids."));
  }
  std::vector<TokenWindow> out;
  std::size_t begin = 0;
  std::size_t end = std::min(token_ids.size(), kWindowIds);
  // Neighbouring windows share 126 - 94 = 32 ids. For 200 ids the windows cover 0 to 125 and 94 to
  // 199; up to 126 ids fit in one, and an empty line gives none.
  while (begin < end) {
    TokenWindow window;
    window.ids.fill(kPadToken);
    window.ids[0] = kStartToken;
    const std::size_t n = end - begin;
    for (std::size_t k = 0; k < n; ++k) window.ids[k + 1] = static_cast<std::int32_t>(token_ids[begin + k]);
    // A full window of 126 ids puts the end token in the last position, 127. The mask covers the
    // ids and both added tokens, and the padding keeps its 0.
    window.ids[n + 1] = kEndToken;
    for (std::size_t k = 0; k <= n + 1; ++k) window.mask[k] = 1;
    out.push_back(window);
    // Without this exit the last window would repeat forever, since begin stays 32 below an end
    // that no longer moves.
    if (end == token_ids.size()) break;
    begin = end - (kWindowIds - kWindowStride);
    end = std::min(token_ids.size(), end + kWindowStride);
  }
  return out;
}

}  // namespace talvorin::domain::mood
