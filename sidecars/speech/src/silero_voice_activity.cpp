/*
 * Runs whisper.cpp's Silero detector over 16 kHz audio and returns one speech probability per
 * 512-sample window. The loader checks the file and hands its context to a detector object, which
 * frees it at the end. Each detection resets the model's state once, then feeds the audio block by
 * block so that the state carries across blocks. The context changes during a run, so calls on one
 * detector must not overlap.
 */
#include "silero_voice_activity.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <whisper.h>

namespace speech {
namespace {

// Whole detector windows, about ten seconds, between two looks at the cancellation.
constexpr std::size_t kBlockWindows = 300;

struct VadFree {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
};

class SileroVoiceActivity final : public VoiceActivity {
 public:
  SileroVoiceActivity(std::unique_ptr<whisper_vad_context, VadFree> context, std::size_t window)
      : context_(std::move(context)), window_(window) {}

  Result<SpeechProbabilities> detect(std::span<const float> samples, std::stop_token cancel) override {
    SpeechProbabilities out{{}, double(window_) / kSpeechSampleRate};
    out.values.reserve(samples.size() / window_ + 1);
    whisper_vad_reset_state(context_.get());
    // 300 windows of 512 samples make 153,600 samples, 9.6 s. A block is whole windows, so only
    // the last one can end in a partial window.
    const std::size_t block = kBlockWindows * window_;
    for (std::size_t at = 0; at < samples.size(); at += block) {
      if (cancel.stop_requested()) return Failure::cancellation();
      const std::size_t n = std::min(block, samples.size() - at);
      if (!whisper_vad_detect_speech_no_reset(context_.get(), samples.data() + at, int(n)))
        return Failure::runtime("the voice activity detector could not run");
      // One probability per started window, or the file's window is not the one assumed here.
      const auto count = std::size_t(whisper_vad_n_probs(context_.get()));
      // Rounds up: a last block of 1,000 samples must give (1,000 + 511) / 512 = 2 probabilities.
      if (count != (n + window_ - 1) / window_) return Failure::runtime("the voice activity model has another window");
      // The array belongs to the context, so it is copied out before the next block runs.
      const float* probs = whisper_vad_probs(context_.get());
      out.values.insert(out.values.end(), probs, probs + count);
    }
    return out;
  }

 private:
  std::unique_ptr<whisper_vad_context, VadFree> context_;
  std::size_t window_;
};

}  // namespace

Result<std::shared_ptr<VoiceActivity>> load_silero_voice_activity(const std::filesystem::path& file, int threads) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused like a missing file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
    return Failure::runtime("the voice activity model is missing: " + file.filename().string());
  auto params = whisper_vad_default_context_params();
  params.n_threads = std::max(1, threads);
  params.use_gpu = false;
  std::unique_ptr<whisper_vad_context, VadFree> context;
  try {
    context.reset(whisper_vad_init_from_file_with_params(file.c_str(), params));
  } catch (const std::exception&) {
    context.reset();
  }
  // A null result and an exception both end here, as one failure.
  if (!context) return Failure::runtime("the voice activity model does not load: " + file.filename().string());
  // Silero's 16 kHz window; the file gives it, but whisper.cpp keeps it private.
  constexpr std::size_t kWindow = 512;
  return std::shared_ptr<VoiceActivity>(std::make_shared<SileroVoiceActivity>(std::move(context), kWindow));
}

}  // namespace speech
