// Diarization side by side, on a full-size random-weight speaker model and the Silero detector
// converted from its pinned weights, over an espeak-ng dialogue of two voices repeated to length:
// the bare speaker network on exactly the windows the diarizer embeds (the baseline), and the
// whole diarizer (detector, windows, clustering, per-frame activity). Counters give seconds of
// audio per second; read the ratio of the two, not the times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "campplus_test_model.hpp"
#include "silero_vad_conversion.hpp"
#include "silero_voice_activity.hpp"
#include "speaker_activity.hpp"
#include "speaker_diarizer.hpp"
#include "speaker_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace speech;
using namespace speech::diarization;

int threads() { return static_cast<int>(std::clamp(::sysconf(_SC_NPROCESSORS_ONLN) / 2, 1L, 4L)); }

std::vector<float> spoken(const fs::path& folder, const std::string& voice, const std::string& text) {
  const fs::path wav = folder / "line.wav";
  const std::string speak = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
  if (std::system(speak.c_str()) != 0) return {};
  FILE* pipe =
      ::popen(("ffmpeg -v error -i '" + wav.string() + "' -f f32le -ac 1 -ar 16000 - 2>/dev/null").c_str(), "r");
  if (!pipe) return {};
  std::string raw;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) raw.append(buffer, n);
  ::pclose(pipe);
  std::vector<float> samples(raw.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  return samples;
}

struct Fixture {
  Fixture() {
    folder = fs::temp_directory_path() / ("talvorin-diarization-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    testing::write_campplus_model(folder / "campplus.gguf");
    const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
    if (!onnx) onnx = TALVORIN_SILERO_ONNX_DEFAULT;
    if (!fs::exists(onnx)) {
      error = "the pinned Silero weights are missing: run scripts/bootstrap";
      return;
    }
    testing::convert_silero_onnx(onnx, folder / std::string(kVoiceActivityFile));
    const std::pair<const char*, const char*> lines[] = {
        {"en-us", "How have you been sleeping since we last met?"},
        {"en-us+f3", "Not very well. I keep waking up at four and my mind starts racing."},
        {"en-us", "What goes through your mind when that happens?"},
        {"en-us+f3", "Mostly work, the deadlines and everything I did not finish."},
    };
    for (const auto& [voice, text] : lines) {
      const auto line = spoken(folder, voice, text);
      if (line.empty()) {
        error = "espeak-ng or ffmpeg is not installed";
        return;
      }
      dialogue.insert(dialogue.end(), line.begin(), line.end());
      dialogue.insert(dialogue.end(), 8'000, 0.0F);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::vector<float> audio(std::size_t seconds) const {
    std::vector<float> out;
    while (out.size() < seconds * 16'000) out.insert(out.end(), dialogue.begin(), dialogue.end());
    out.resize(seconds * 16'000);
    return out;
  }
  fs::path folder;
  std::vector<float> dialogue;
  std::string error;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void audio_rate(benchmark::State& state, std::size_t samples) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(double(samples) / 16'000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

const DiarizerPreset& preset() { return *find_diarizer_preset("vad-campp-ahc-v1"); }

void BM_BareWindows(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto detector = load_silero_voice_activity(f.folder / std::string(kVoiceActivityFile));
  auto model = speaker::SpeakerModel::load(f.folder / "campplus.gguf", threads());
  if (!detector || !model) return state.SkipWithError("the models do not load");
  // The windows the diarizer embeds, chosen once outside the timing.
  const auto speech =
      speech_per_frame(*(*detector)->detect(audio, {}), activity_frame_count(std::int64_t(audio.size())));
  std::vector<SampleRange> windows;
  for (const auto& w : embedding_windows(std::int64_t(audio.size()), {24'000, 12'000, 8'000}))
    if (speech_share(speech, w) >= preset().min_speech_share) windows.push_back(w);
  for (auto _ : state)
    for (const auto& w : windows)
      benchmark::DoNotOptimize((*model)->embed(std::span(audio).subspan(std::size_t(w.start), std::size_t(w.length))));
  state.counters["windows"] = double(windows.size());
  audio_rate(state, audio.size());
}

void BM_Diarizer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto diarizer = load_diarizer({f.folder.string(), "campplus.gguf", "vad-campp-ahc-v1"},
                                *load_silero_voice_activity(f.folder / std::string(kVoiceActivityFile)), threads());
  if (!diarizer) return state.SkipWithError(diarizer.error().description().c_str());
  for (auto _ : state) benchmark::DoNotOptimize((*diarizer)->activity(audio, {}, {}));
  audio_rate(state, audio.size());
}

void BM_VoiceActivity(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto detector = load_silero_voice_activity(f.folder / std::string(kVoiceActivityFile));
  if (!detector) return state.SkipWithError("the detector does not load");
  for (auto _ : state) benchmark::DoNotOptimize((*detector)->detect(audio, {}));
  audio_rate(state, audio.size());
}

BENCHMARK(BM_VoiceActivity)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWindows)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Diarizer)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
