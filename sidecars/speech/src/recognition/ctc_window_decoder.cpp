/*
 * Decodes a window of samples into timed tokens by the best CTC path. `decode` runs the encoder
 * and the output layer, works out the frame and window lengths in seconds, and passes the rows to
 * `greedy_tokens`, which takes the top class of each frame and merges runs. Times count from the
 * start of the window.
 */
#include "recognition/ctc_window_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "recognition/ctc_keyword_model.hpp"

namespace speech::recognition::ctc {

// With pieces 0 and 1 and blank 2, best classes 0 0 2 0 1 give three tokens, 0, 0 and 1, from
// frames 0, 3 and 4. At 0.08 s a frame the first lasts from 0 to 0.16.
std::vector<WindowToken> greedy_tokens(std::span<const float> log_probs, std::int64_t frames,
                                       const std::vector<Piece>& pieces, double frame_seconds, double audio_seconds) {
  const auto classes = static_cast<std::int64_t>(pieces.size()) + 1;
  const std::int64_t blank = classes - 1;
  std::vector<WindowToken> out;
  // Starting on the blank means the first piece opens a token, so `out.back()` below has an entry
  // whenever a run goes on.
  std::int64_t previous = blank;
  // Stops at the last complete row if there are fewer values than `frames` promises.
  for (std::int64_t f = 0; f < frames && (f + 1) * classes <= std::ssize(log_probs); ++f) {
    const auto row = log_probs.subspan(static_cast<std::size_t>(f * classes), static_cast<std::size_t>(classes));
    const auto best = std::ranges::max_element(row);
    const auto id = static_cast<std::int64_t>(best - row.begin());
    // Rounding can leave a log-probability slightly above 0, hence the clamp.
    const auto probability = static_cast<float>(std::clamp(std::exp(static_cast<double>(*best)), 0.0, 1.0));
    const double end = std::min(static_cast<double>(f + 1) * frame_seconds, audio_seconds);
    if (id != blank && id == previous) {
      // The run goes on: the same token, longer.
      out.back().token.end = std::max(out.back().token.start, end);
      // A run keeps its highest frame probability.
      out.back().token.confidence = std::max(out.back().token.confidence, probability);
    } else if (id != blank) {
      const Piece& piece = pieces[static_cast<std::size_t>(id)];
      // A piece that is not spellable keeps its id and times but carries empty text.
      TokenTiming token{.text = piece.spellable ? piece.text : std::string(),
                        .id = static_cast<std::int32_t>(id),
                        .start = std::min(static_cast<double>(f) * frame_seconds, audio_seconds),
                        .end = 0,
                        .confidence = probability};
      // The last frame can reach past the audio: one second gives 13 frames of 0.08 s, and the
      // last, 0.96 to 1.04, is cut to end at 1.0. The maximum keeps the end from preceding the
      // start.
      token.end = std::max(token.start, end);
      out.push_back({std::move(token), static_cast<int>(f)});
    }
    // Set for blanks too, which is what separates a repeated piece into two tokens.
    previous = id;
  }
  return out;
}

CtcWindowDecoder::CtcWindowDecoder(std::shared_ptr<const ModelFile> model, int threads)
    : model_(std::move(model)), encoder_(model_, threads), head_(model_, threads) {}

int CtcWindowDecoder::samples_per_frame() const {
  const auto& s = model_->settings();
  return s.hop * s.subsampling;
}

frames::Result<std::vector<WindowToken>> CtcWindowDecoder::decode(std::span<const float> window,
                                                                  std::stop_token cancel) {
  if (window.empty()) return std::vector<WindowToken>{};
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  const auto encoded = TRY(encoder_.encode(window, cancel));
  const auto log_probs = TRY(head_.log_probs(encoded.values, encoded.frames, cancel));
  const auto& s = model_->settings();
  const double frame_seconds = static_cast<double>(samples_per_frame()) / s.sample_rate;
  const double audio_seconds = static_cast<double>(window.size()) / s.sample_rate;
  return greedy_tokens(log_probs, encoded.frames, model_->pieces(), frame_seconds, audio_seconds);
}

frames::Result<std::shared_ptr<WindowDecoder>> load_ctc_window_decoder(const frames::ModelPaths& paths, int threads,
                                                                       SharedModelFile& files) {
  auto model = TRY(files.read(ctc_model_path(paths)));
  // Live times are counted at the worker's one sample rate.
  if (model->settings().sample_rate != kSpeechSampleRate)
    return frames::Failure::worker(
        "The vocabulary model file is damaged or incomplete. Prepare speech processing again to replace it.");
  return std::shared_ptr<WindowDecoder>(std::make_shared<CtcWindowDecoder>(std::move(model), threads));
}

}  // namespace speech::recognition::ctc
