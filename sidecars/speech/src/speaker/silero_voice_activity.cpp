#include "speaker/silero_voice_activity.hpp"

#include "compute/cpu_backend.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>

#include <whisper-graphs.h>
#include <whisper.h>

namespace speech::speaker {
namespace {

// Whole detector windows, about ten seconds, between two looks at the cancellation and two
// reports of the speech so far.
constexpr std::size_t kBlockWindows = 300;
// Silero's 16 kHz window.
constexpr std::int32_t kWindow = 512;

// whisper.cpp reports every call at the info level; only its warnings and errors reach the log,
// without their text, which may name files.
void on_whisper_log(ggml_log_level level, const char*, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR)
    talvorin::platform::log::warning("voice activity: the speech library reported a warning or error");
}

void quiet_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

// whisper.cpp trusts every count in the file, so a damaged file is checked first: the header of
// the 16 kHz Silero layout, then each tensor record inside the file with a short name.
class VadFileCheck {
 public:
  explicit VadFileCheck(const std::filesystem::path& file) : in_(file, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    size_ = std::int64_t(in_.tellg());
    in_.seekg(0);
  }

  bool valid() {
    if (!in_ || next() != 0x67676d6c) return false;
    const std::int32_t type_length = next();
    if (type_length <= 0 || type_length > 64 || !skip(type_length)) return false;
    for (int i = 0; i < 3; ++i) next();  // version
    if (next() != kWindow) return false;
    next();  // context
    // Four convolutions (in, out, kernel), the LSTM's input and hidden sizes, the last convolution.
    constexpr std::array<std::int32_t, 17> layout{4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    for (std::int32_t expected : layout)
      if (next() != expected) return false;
    int tensors = 0;
    while (in_.peek() != std::char_traits<char>::eof()) {
      const std::int32_t dims = next(), name_length = next(), type = next();
      if (!in_ || dims < 0 || dims > 4 || name_length <= 0 || name_length > 64 || (type != 0 && type != 1))
        return false;
      std::int64_t values = 1;
      for (std::int32_t d = 0; d < dims; ++d) {
        const std::int32_t n = next();
        if (n <= 0 || n > (1 << 20)) return false;
        values *= n;
      }
      if (!skip(name_length) || !skip(values * (type == 1 ? 2 : 4))) return false;
      ++tensors;
    }
    return tensors == 15;
  }

 private:
  std::int32_t next() {
    std::int32_t v = 0;
    in_.read(reinterpret_cast<char*>(&v), 4);
    return in_ ? v : -1;
  }
  bool skip(std::int64_t n) {
    const std::int64_t at = std::int64_t(in_.tellg());
    if (!in_ || n < 0 || at < 0 || n > size_ - at) return false;
    in_.seekg(n, std::ios::cur);
    return bool(in_);
  }
  std::ifstream in_;
  std::int64_t size_ = 0;
};

struct VadFree {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
};

class SileroVoiceActivity final : public recognition::VoiceActivity {
 public:
  SileroVoiceActivity(std::unique_ptr<whisper_vad_context, VadFree> context, std::size_t window)
      : context_(std::move(context)), window_(window) {}

  frames::Result<recognition::SpeechProbabilities> detect(std::span<const float> samples,
                                                          std::stop_token cancel) override {
    return detect_in_blocks(samples, std::move(cancel), {});
  }

  frames::Result<recognition::SpeechProbabilities> detect_in_blocks(std::span<const float> samples,
                                                                    std::stop_token cancel,
                                                                    const SpeechSoFar& so_far) override {
    recognition::SpeechProbabilities out{{}, double(window_) / recognition::kSpeechSampleRate};
    out.values.reserve(samples.size() / window_ + 1);
    whisper_vad_reset_state(context_.get());
    const std::size_t block = kBlockWindows * window_;
    for (std::size_t at = 0; at < samples.size(); at += block) {
      if (cancel.stop_requested()) return frames::Failure::cancellation();
      const std::size_t n = std::min(block, samples.size() - at);
      if (!whisper_vad_detect_speech_no_reset(context_.get(), samples.data() + at, int(n)))
        return frames::Failure::runtime("the voice activity detector could not run");
      // One probability per started window, or the file's window is not the one assumed here.
      const auto count = std::size_t(whisper_vad_n_probs(context_.get()));
      if (count != (n + window_ - 1) / window_)
        return frames::Failure::runtime("the voice activity model has another window");
      const float* probs = whisper_vad_probs(context_.get());
      out.values.insert(out.values.end(), probs, probs + count);
      if (so_far) so_far(out);
    }
    return out;
  }

 private:
  std::unique_ptr<whisper_vad_context, VadFree> context_;
  std::size_t window_;
};

frames::Result<std::unique_ptr<whisper_vad_context, VadFree>> open_detector(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
    return frames::Failure::runtime("the voice activity model is missing: " + file.filename().string());
  if (!VadFileCheck(file).valid())
    return frames::Failure::runtime("the voice activity model is damaged: " + file.filename().string());
  quiet_whisper_logs();
  TRY(compute::load_cpu_backend());
  auto params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  std::unique_ptr<whisper_vad_context, VadFree> context;
  try {
    context.reset(whisper_vad_init_from_file_with_params(file.c_str(), params));
  } catch (const std::exception&) {
    context.reset();
  }
  if (!context) return frames::Failure::runtime("the voice activity model does not load: " + file.filename().string());
  return context;
}

}  // namespace

frames::Result<std::shared_ptr<recognition::VoiceActivity>> load_silero_voice_activity(
    const std::filesystem::path& file) {
  auto context = TRY(open_detector(file));
  return std::shared_ptr<recognition::VoiceActivity>(
      std::make_shared<SileroVoiceActivity>(std::move(context), kWindow));
}

frames::Result<compute::GraphOperations> silero_window_operations(const std::filesystem::path& file) {
  auto context = TRY(open_detector(file));
  if (whisper_vad_n_window(context.get()) != kWindow)
    return frames::Failure::runtime("the voice activity model has another window");
  compute::GraphOperations ops;
  const auto visit = [](ggml_cgraph* graph, void* data) {
    *static_cast<compute::GraphOperations*>(data) = compute::graph_operations(graph);
  };
  if (!whisper_vad_visit_graph(context.get(), visit, &ops))
    return frames::Failure::runtime("the voice activity detector could not build its graph");
  return ops;
}

frames::Result<std::shared_ptr<recognition::VoiceActivity>> load_installed_voice_activity(const std::string& folder) {
  if (folder.empty()) return frames::Failure::worker(std::string(kVoiceActivityMissing));
  const auto file = std::filesystem::path(folder) / kVoiceActivityFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
    return frames::Failure::worker(std::string(kVoiceActivityMissing));
  auto detector = load_silero_voice_activity(file);
  if (!detector) {
    talvorin::platform::log::error("voice activity: the detector does not load kind={} code={}", detector.error().kind,
                                   detector.error().code_name());
    return frames::Failure::worker(std::string(kVoiceActivityDamaged));
  }
  return detector;
}

}  // namespace speech::speaker
