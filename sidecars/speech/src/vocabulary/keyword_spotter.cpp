/*
 * Turns audio into a grid of per-frame log-probabilities and finds where a token sequence fits it
 * best. The spotter encodes the recording, whole or by windows, and place() writes each block at
 * its frame offset while marking those frames computed. align_tokens then reads the grid through
 * row(), which yields nothing for frames that were not encoded, so an alignment cannot run across
 * a gap. Both sides rely on the blank being the last column.
 */
#include "vocabulary/keyword_spotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace speech::vocabulary {
namespace {

// Marks a state that no path has reached; as minus infinity it loses every comparison with a real
// score.
constexpr double kNoPath = -std::numeric_limits<double>::infinity();

frames::Failure malformed() {
  return frames::Failure::runtime("The vocabulary model returned malformed log-probabilities.");
}

}  // namespace

std::span<const float> FrameLogProbs::row(std::int64_t frame) const {
  if (frame < 0 || frame >= frame_count || computed[static_cast<std::size_t>(frame)] == 0) return {};
  return std::span(values).subspan(static_cast<std::size_t>(frame) * static_cast<std::size_t>(width),
                                   static_cast<std::size_t>(width));
}

// Viterbi search over the token and blank states, carrying for each state its best score and the
// frame where that path began. A sequence with equal neighbours needs a frame for the blank
// between them, so two equal tokens in two frames pass the length check but never reach the last
// state and give nothing.
std::optional<CtcAlignment> align_tokens(const FrameLogProbs& frames, std::span<const std::int32_t> tokens, int blank,
                                         std::int64_t from, std::int64_t to) {
  from = std::max<std::int64_t>(from, 0);
  to = std::min(to, frames.frame_count);
  if (tokens.empty() || to - from < static_cast<std::int64_t>(tokens.size())) return std::nullopt;
  for (std::int32_t token : tokens) {
    if (token < 0 || token >= frames.width) return std::nullopt;
  }
  // States alternate token, blank, token, ...; a path may skip a blank between distinct tokens.
  const std::size_t states = 2 * tokens.size() - 1;
  const auto label = [&](std::size_t s) { return s % 2 == 0 ? tokens[s / 2] : blank; };
  std::vector<double> score(states, kNoPath), next(states);
  std::vector<std::int64_t> start(states, 0), next_start(states);
  // Entry k sums the best value of each of the first k frames. With from 10 and a path over frames
  // 12 to 14, the last entry minus entry 2 leaves exactly those three frames.
  std::vector<double> greedy_prefix{0};
  std::optional<CtcAlignment> best;
  for (std::int64_t t = from; t < to; ++t) {
    const auto row = frames.row(t);
    if (row.empty()) return std::nullopt;
    greedy_prefix.push_back(greedy_prefix.back() + *std::ranges::max_element(row));
    for (std::size_t s = 0; s < states; ++s) {
      double via = score[s];
      std::int64_t via_start = start[s];
      if (s >= 1 && score[s - 1] > via) via = score[s - 1], via_start = start[s - 1];
      // The blank may be skipped only between different tokens; CTC would collapse two equal
      // tokens without one into a single token.
      if (s >= 2 && s % 2 == 0 && tokens[s / 2] != tokens[s / 2 - 1] && score[s - 2] > via) {
        via = score[s - 2], via_start = start[s - 2];
      }
      // Scores of log-probabilities are at most zero, so the first token restarts at each frame
      // and leading audio costs nothing. This also opens the first path, when the state is still
      // unreached.
      if (s == 0 && !(via > 0)) via = 0, via_start = t;  // a fresh start beats a losing prefix
      next[s] = via == kNoPath ? kNoPath : via + row[static_cast<std::size_t>(label(s))];
      next_start[s] = via_start;
    }
    std::swap(score, next);
    std::swap(start, next_start);
    const double ending = score[states - 1];
    // The path may end at any frame, and the strict comparison keeps the earliest end among equal
    // scores.
    if (ending != kNoPath && (!best || ending > best->score)) {
      const auto first = start[states - 1];
      best =
          CtcAlignment{ending, greedy_prefix.back() - greedy_prefix[static_cast<std::size_t>(first - from)], first, t};
    }
  }
  return best;
}

KeywordSpotter::KeywordSpotter(std::shared_ptr<recognition::KeywordModel> model, int blank)
    : model_(std::move(model)), blank_(blank) {}

// Checks the block's shape before touching the grid, so a malformed block leaves it as it was.
// Where windows overlap, the later block overwrites the earlier one.
frames::Status KeywordSpotter::place(FrameLogProbs& out, const recognition::CtcPosteriors& posteriors,
                                     std::int64_t first_frame) const {
  const auto width = static_cast<std::size_t>(posteriors.vocabulary_size) + 1;
  if (posteriors.vocabulary_size != blank_ || posteriors.frame_count < 0 ||
      posteriors.log_probs.size() != static_cast<std::size_t>(posteriors.frame_count) * width) {
    return malformed();
  }
  out.frame_seconds = posteriors.frame_seconds;
  out.width = static_cast<int>(width);
  // The model may return more frames than the grid was sized for, so the grid grows and never
  // shrinks. Rows lie one after another at a fixed width, so growing keeps the earlier rows in
  // place.
  const std::int64_t needed = first_frame + posteriors.frame_count;
  if (needed > out.frame_count) out.frame_count = needed;
  out.values.resize(static_cast<std::size_t>(out.frame_count) * width, 0.0f);
  out.computed.resize(static_cast<std::size_t>(out.frame_count), 0);
  std::ranges::copy(posteriors.log_probs, out.values.begin() + static_cast<std::ptrdiff_t>(first_frame * width));
  std::fill_n(out.computed.begin() + first_frame, posteriors.frame_count, std::uint8_t{1});
  return frames::ok();
}

frames::Result<FrameLogProbs> KeywordSpotter::log_probs(std::span<const float> samples,
                                                        std::span<const AudioRange> ranges, std::stop_token cancel) {
  FrameLogProbs out;
  const auto total = static_cast<std::int64_t>(samples.size());
  if (ranges.empty()) {
    const recognition::CtcPosteriors posteriors = TRY(model_->posteriors(samples, cancel));
    TRY(place(out, posteriors, 0));
    out.samples_used = total;
    if (total > 0) out.encoded.push_back({0, total});
    return out;
  }
  const double frame_seconds = model_->frame_seconds();
  const auto frame_samples = static_cast<std::int64_t>(std::llround(frame_seconds * recognition::kSpeechSampleRate));
  if (!(frame_seconds > 0) || frame_samples < 1) return malformed();
  out.frame_seconds = frame_seconds;
  // Rounds up so a partial last frame has a row: 2500 samples at 1000 per frame give 3.
  out.frame_count = (total + frame_samples - 1) / frame_samples;
  out.width = blank_ + 1;
  out.values.resize(static_cast<std::size_t>(out.frame_count) * static_cast<std::size_t>(out.width), 0.0f);
  out.computed.resize(static_cast<std::size_t>(out.frame_count), 0);
  for (const AudioRange& range : ranges) {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    const auto first_frame =
        static_cast<std::int64_t>(std::floor(range.start * recognition::kSpeechSampleRate)) / frame_samples;
    // The start is rounded down and the end up to whole frames, then both are held inside the
    // recording. At 1000 samples per frame, a range over samples 1500 to 2200 of 2500 becomes 1000
    // to 2500.
    const auto begin = std::clamp<std::int64_t>(first_frame * frame_samples, 0, total);
    const auto end =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(range.end * recognition::kSpeechSampleRate /
                                                                     static_cast<double>(frame_samples))) *
                                     frame_samples,
                                 begin, total);
    if (end <= begin) continue;
    const recognition::CtcPosteriors posteriors = TRY(model_->posteriors(
        samples.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)), cancel));
    // The division is exact: begin is a multiple of the frame size unless it was clamped to the
    // end, and then the window was skipped above.
    TRY(place(out, posteriors, begin / frame_samples));
    out.samples_used += end - begin;
    out.encoded.push_back({begin, end});
  }
  return out;
}

}  // namespace speech::vocabulary
