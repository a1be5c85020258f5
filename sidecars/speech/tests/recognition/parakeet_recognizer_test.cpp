// Final recognition on whisper.cpp's Parakeet engine with random-weight models written in the
// hosted layout: the load and its errors, the timings the engine's tokens get, long audio in
// windows over k states (the same tokens for every k), progress, cancellation, the windowed
// decoder of the streaming geometry, and the real widths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml.h"
#include "parakeet_test_model.hpp"
#include "recognition/parakeet_recognizer.hpp"
#include "recognition/recognition_windows.hpp"

namespace speech::recognition {
namespace {

namespace fs = std::filesystem;

// Tones with a moving pitch over noise, and a quiet 100 ms now and then.
std::vector<float> audio(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> d(-0.05F, 0.05F);
  std::vector<float> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    phase += 2 * std::numbers::pi * (300 + 200 * std::sin(double(i) / 9'000)) / 16'000;
    const bool pause = (i / 1'600) % 37 == 0;
    out[i] = pause ? d(random) * 0.1F : float(0.4 * std::sin(phase)) + d(random);
  }
  return out;
}

void expect_valid(const std::vector<TokenTiming>& tokens, std::size_t samples) {
  const double limit = double(samples) / 16'000;
  for (const auto& t : tokens) {
    EXPECT_GE(t.start, 0);
    EXPECT_LE(t.start, t.end);
    EXPECT_LE(t.end, limit);
    EXPECT_GE(t.confidence, 0);
    EXPECT_LE(t.confidence, 1);
    EXPECT_FALSE(t.text.starts_with("<"));
  }
}

bool same_tokens(const std::vector<TokenTiming>& a, const std::vector<TokenTiming>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || a[i].id != b[i].id || a[i].start != b[i].start || a[i].end != b[i].end ||
        a[i].confidence != b[i].confidence)
      return false;
  }
  return true;
}

class ParakeetModelFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("talvorin-parakeet-" + std::to_string(::getpid())));
    testing::write_parakeet_model(tiny(), testing::tiny_parakeet_shape());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*folder_, ec);
    delete folder_;
  }
  static fs::path tiny() { return *folder_ / "tiny" / kParakeetModelFile; }
  static fs::path variant(const std::string& name, const testing::ParakeetWriteOptions& options,
                          const testing::ParakeetShape& shape = testing::tiny_parakeet_shape()) {
    const auto file = *folder_ / name / kParakeetModelFile;
    testing::write_parakeet_model(file, shape, options);
    return file;
  }
  // Few threads: ggml's threads wait for each other on every small decoder step, which a busy
  // machine turns into minutes.
  static std::shared_ptr<ParakeetModels> load_tiny(int threads = 1) {
    auto models = load_parakeet_file(tiny(), {.threads = threads, .voice_activity = nullptr});
    if (!models) ADD_FAILURE() << models.error().description();
    return models ? *models : nullptr;
  }
  static fs::path* folder_;
};
fs::path* ParakeetModelFiles::folder_ = nullptr;

// ggml's log while a model loads: its CPU backend names each weight it repacks.
struct LoadLog {
  std::mutex mutex;
  std::string text;
  static void capture(ggml_log_level, const char* line, void* self) {
    auto* log = static_cast<LoadLog*>(self);
    std::lock_guard lock(log->mutex);
    if (line != nullptr) log->text += line;
  }
};

TEST_F(ParakeetModelFiles, LoadsFromTheModelFolderAndNamesTheFixForABadFile) {
  const std::string missing = "The transcription model is not installed. Prepare speech processing and try again.";
  const std::string damaged =
      "The transcription model file is damaged or incomplete. Prepare speech processing again to replace it.";
  const auto cut_short = *folder_ / "cut" / kParakeetModelFile;
  fs::create_directories(cut_short.parent_path());
  fs::copy_file(tiny(), cut_short, fs::copy_options::overwrite_existing);
  fs::resize_file(cut_short, fs::file_size(cut_short) - 10);
  const auto no_tensors = *folder_ / "header" / kParakeetModelFile;
  fs::create_directories(no_tensors.parent_path());
  fs::copy_file(tiny(), no_tensors, fs::copy_options::overwrite_existing);
  fs::resize_file(no_tensors, 1'000);  // the engine would take a file without tensors as an empty model
  auto mels = testing::tiny_parakeet_shape();
  mels.window = mels.fft + 1;

  struct Case {
    const char* name;
    fs::path file;
    std::string failure;  // empty: loads
  };
  const Case cases[] = {
      {"the tiny model", tiny(), ""},
      // The converter writes the batch-norm step count as a float scalar without sizes.
      {"a scalar without sizes",
       variant("scalar", {.alter =
                              [](auto& t) {
                                if (t.name.ends_with("num_batches_tracked")) {
                                  t.sizes.clear();
                                  t.type = GGML_TYPE_F32;
                                }
                              }}),
       ""},
      {"no file", *folder_ / "absent" / kParakeetModelFile, missing},
      {"a folder", *folder_ / "tiny", missing},
      {"GGUF, not the ggml layout", variant("gguf", {.magic = 0x46554747}), damaged},
      {"cut short", cut_short, damaged},
      {"only the header", no_tensors, damaged},
      {"a tensor missing",
       variant("dropped", {.alter =
                               [](auto& t) {
                                 if (t.name == "joint.enc.bias") t.name.clear();
                               }}),
       damaged},
      {"an unknown tensor",
       variant("renamed", {.alter =
                               [](auto& t) {
                                 if (t.name == "joint.enc.bias") t.name = "joint.enc.offset";
                               }}),
       damaged},
      {"a wrong shape",
       variant("shape", {.alter =
                             [](auto& t) {
                               if (t.name == "joint.pred.weight") t.sizes = {4, 16};
                             }}),
       damaged},
      {"a matrix of another type",
       variant("type", {.alter =
                            [](auto& t) {
                              if (t.name == "joint.pred.weight") t.type = GGML_TYPE_F16;
                            }}),
       damaged},
      {"a window longer than the transform", variant("window", {}, mels), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = load_parakeet_file(c.file);
    if (c.failure.empty()) {
      EXPECT_TRUE(models);
      continue;
    }
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().kind, frames::FailureKind::Worker);
    EXPECT_EQ(models.error().message, c.failure);
  }

  frames::ModelPaths paths;
  paths.asr_dir = tiny().parent_path().string();
  EXPECT_TRUE(load_parakeet_models(paths));
  paths.asr_dir = (*folder_ / "absent").string();
  auto absent = load_parakeet_models(paths);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, missing);
}

TEST_F(ParakeetModelFiles, TheFinalRecognizerAndTheWindowDecoderShareOneLoad) {
  const auto file = *folder_ / "shared" / kParakeetModelFile;
  fs::create_directories(file.parent_path());
  fs::copy_file(tiny(), file, fs::copy_options::overwrite_existing);
  frames::ModelPaths paths;
  paths.asr_dir = paths.live_asr_dir = file.parent_path().string();
  ParakeetLoader loader({.threads = 1, .voice_activity = nullptr});
  auto final = loader.final_recognizer(paths);
  ASSERT_TRUE(final);
  // The file is gone: only weights already loaded can serve the decoder.
  fs::remove(file);
  auto decoder = loader.window_decoder(paths);
  ASSERT_TRUE(decoder) << decoder.error().description();
  final->reset();
  auto again = loader.final_recognizer(paths);
  ASSERT_TRUE(again);  // the decoder kept them
  decoder->reset();
  again->reset();
  auto reloaded = loader.final_recognizer(paths);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message,
            "The transcription model is not installed. Prepare speech processing and try again.");
}

// A detector that hears speech everywhere and counts the buffers it was given.
class CountingVoiceActivity final : public VoiceActivity {
 public:
  frames::Result<SpeechProbabilities> detect(std::span<const float> samples, std::stop_token) override {
    ++calls;
    return SpeechProbabilities{std::vector<float>(samples.size() / 512 + 1, 0.9F), 0.032};
  }
  int calls = 0;
};

TEST_F(ParakeetModelFiles, TheLoaderGivesEachFinalRecognizerTheDetectorOfItsPaths) {
  frames::ModelPaths paths;
  paths.asr_dir = paths.live_asr_dir = tiny().parent_path().string();
  paths.voice_activity_dir = "/m/vad";
  auto detector = std::make_shared<CountingVoiceActivity>();
  std::vector<std::string> asked;
  bool fail = false;
  ParakeetLoader loader({.threads = 1, .voice_activity = nullptr},
                        [&](const frames::ModelPaths& p) -> frames::Result<std::shared_ptr<VoiceActivity>> {
                          asked.push_back(p.voice_activity_dir);
                          if (fail) return frames::Failure::worker("no detector");
                          return std::shared_ptr<VoiceActivity>(detector);
                        });
  auto models = loader.final_recognizer(paths);
  ASSERT_TRUE(models) << models.error().description();
  EXPECT_EQ(asked, std::vector<std::string>{"/m/vad"});
  auto recognizer = (*models)->make_recognizer(2);
  ASSERT_TRUE(recognizer);
  // Past one engine call the seams are placed by the detector, once for the whole buffer.
  const auto samples = audio(recognition::kWholeBufferSamples + 16'000, 9);
  auto tokens = (*recognizer)->recognize(samples, {}, {});
  ASSERT_TRUE(tokens) << tokens.error().description();
  expect_valid(*tokens, samples.size());
  EXPECT_EQ(detector->calls, 1);

  // Its failure is the recogniser's; the window decoder needs no detector.
  fail = true;
  auto refused = loader.final_recognizer(paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no detector");
  EXPECT_TRUE(loader.window_decoder(paths));
}

TEST_F(ParakeetModelFiles, ShortAudioIsOneCallWithTimesOnEncoderFrames) {
  auto models = load_tiny();
  ASSERT_TRUE(models);
  auto recognizer = models->make_recognizer(4);
  ASSERT_TRUE(recognizer);
  for (std::size_t n : {1UL, 1'279UL, 16'000UL, 16'001UL, 480'000UL}) {
    SCOPED_TRACE(n);
    const auto samples = audio(n, 5);
    std::vector<double> fractions;
    auto tokens = (*recognizer)->recognize(samples, [&](double f) { fractions.push_back(f); }, {});
    ASSERT_TRUE(tokens) << tokens.error().description();
    expect_valid(*tokens, n);
    EXPECT_EQ(fractions, std::vector<double>{1.0});
    if (n < 1'280) {
      EXPECT_TRUE(tokens->empty());
      continue;
    }
    EXPECT_FALSE(tokens->empty());
    // Every time is a whole number of 80 ms frames unless the audio's end cut it.
    for (const auto& t : *tokens) {
      for (double time : {t.start, t.end}) {
        if (time == double(n) / 16'000) continue;
        EXPECT_NEAR(std::remainder(time, 0.08), 0.0, 1e-9) << time;
      }
    }
  }
  EXPECT_FALSE(models->make_recognizer(0));
  EXPECT_FALSE(models->make_recognizer(9));
}

TEST_F(ParakeetModelFiles, LongAudioGivesTheSameTokensForEveryParallelChunkCount) {
  auto models = load_tiny(2);  // two threads for one state, one each for more
  ASSERT_TRUE(models);
  const auto samples = audio(1'800'000, 9);  // 112.5 s: five windows
  const auto windows = recognition::plan_windows(samples, nullptr, {});
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 5U);
  std::vector<TokenTiming> first;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    auto recognizer = models->make_recognizer(k);
    ASSERT_TRUE(recognizer);
    std::vector<double> fractions;
    auto tokens = (*recognizer)->recognize(samples, [&](double f) { fractions.push_back(f); }, {});
    ASSERT_TRUE(tokens) << tokens.error().description();
    expect_valid(*tokens, samples.size());
    ASSERT_EQ(fractions.size(), windows->size());
    for (std::size_t i = 0; i < fractions.size(); ++i) EXPECT_DOUBLE_EQ(fractions[i], double(i + 1) / 5);
    for (std::size_t i = 1; i < tokens->size(); ++i) {
      // Words come in order across the seams.
      if (recognition::starts_word((*tokens)[i])) {
        EXPECT_GE((*tokens)[i].start, (*tokens)[i - 1].start);
      }
    }
    if (k == 1) {
      first = *tokens;
      ASSERT_GT(first.size(), 50U);
      EXPECT_GT(first.back().start, 100.0);
    } else {
      EXPECT_TRUE(same_tokens(*tokens, first));
    }
  }
}

// A seam's repair is decoded as soon as its two windows are, beside the windows still decoding: the
// tokens must be those of decoding every window, merging them, then decoding each repair in turn.
// Gaps at the seams need tokens as sparse as in speech; how sparse a random model's are turns on the
// blank's weight, so a few weights are tried and at least one must leave gaps.
TEST_F(ParakeetModelFiles, RepairsBesideTheWindowsGiveTheTokensOfRepairsAfterThem) {
  const auto samples = audio(1'800'000, 9);
  const auto total = std::int64_t(samples.size());
  const auto windows = recognition::plan_windows(samples, nullptr, {});
  ASSERT_TRUE(windows);
  std::size_t gaps = 0;
  for (float blank_bias : {2.75F, 3.0F, 3.25F}) {
    SCOPED_TRACE(blank_bias);
    auto shape = testing::tiny_parakeet_shape();
    shape.blank_bias = blank_bias;
    auto models = load_parakeet_file(variant("sparse-" + std::to_string(blank_bias), {}, shape),
                                     {.threads = 1, .voice_activity = nullptr});
    ASSERT_TRUE(models) << models.error().description();
    auto one = (*models)->make_recognizer(1);
    ASSERT_TRUE(one);
    auto decode = [&](SampleWindow w) {
      auto tokens = (*one)->recognize(std::span(samples).subspan(std::size_t(w.begin), std::size_t(w.size())), {}, {});
      EXPECT_TRUE(tokens);
      return tokens ? *tokens : std::vector<TokenTiming>{};
    };
    std::vector<WindowTokens> heard;
    for (const auto& w : *windows) heard.push_back({w, decode(w)});
    auto expected = merge_windows(heard, total);
    gaps += expected.gaps.size();
    for (std::size_t i = expected.gaps.size(); i-- > 0;)
      splice_repair(expected.tokens, expected.gaps[i], decode(expected.gaps[i].repair), total);
    for (int k : {1, 3, 8}) {
      SCOPED_TRACE(k);
      auto recognizer = (*models)->make_recognizer(k);
      ASSERT_TRUE(recognizer);
      auto tokens = (*recognizer)->recognize(samples, {}, {});
      ASSERT_TRUE(tokens) << tokens.error().description();
      EXPECT_TRUE(same_tokens(*tokens, expected.tokens));
    }
  }
  EXPECT_GT(gaps, 0U);
}

TEST_F(ParakeetModelFiles, CancellationEndsRecognitionBeforeOrBetweenWindows) {
  auto models = load_tiny();
  ASSERT_TRUE(models);
  auto recognizer = models->make_recognizer(2);
  ASSERT_TRUE(recognizer);
  const auto samples = audio(1'800'000, 9);
  std::stop_source before;
  before.request_stop();
  auto cancelled = (*recognizer)->recognize(samples, {}, before.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, frames::FailureKind::Cancelled);

  // Cancelled when the first window is done: no further window is reported.
  std::stop_source during;
  int reports = 0;
  auto stopped = (*recognizer)
                     ->recognize(
                         samples,
                         [&](double) {
                           ++reports;
                           during.request_stop();
                         },
                         during.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, frames::FailureKind::Cancelled);
  EXPECT_LE(reports, 2);

  // The recogniser still works afterwards.
  auto again = (*recognizer)->recognize(std::span(samples).first(32'000), {}, {});
  EXPECT_TRUE(again);
}

TEST_F(ParakeetModelFiles, WindowDecoderGivesEncoderFramesOfTheStreamingGeometry) {
  auto models = load_tiny();
  ASSERT_TRUE(models);
  auto decoder = models->window_decoder();
  ASSERT_TRUE(decoder);
  EXPECT_EQ((*decoder)->samples_per_frame(), 1'280);
  const auto window = audio(96 * 1'280, 13);
  auto tokens = (*decoder)->decode(window, {});
  ASSERT_TRUE(tokens) << tokens.error().description();
  ASSERT_FALSE(tokens->empty());
  auto again = (*decoder)->decode(window, {});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), tokens->size());
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const auto& t = (*tokens)[i];
    // The engine's centred analysis adds one frame past the window, where times are clamped.
    EXPECT_GE(t.frame, 0);
    EXPECT_LE(t.frame, 96);
    EXPECT_NEAR(t.token.start, std::min(t.frame * 0.08, 96 * 0.08), 1e-9);
    EXPECT_EQ((*again)[i].frame, t.frame);
    EXPECT_EQ((*again)[i].token.text, t.token.text);
  }
}

TEST_F(ParakeetModelFiles, RealWidthsLoadAndRecogniseASecond) {
  const auto file = variant("real", {}, testing::real_width_parakeet_shape(2));
  auto models = load_parakeet_file(file, {.threads = 2, .voice_activity = nullptr});
  ASSERT_TRUE(models) << models.error().description();
  auto recognizer = (*models)->make_recognizer(2);
  ASSERT_TRUE(recognizer);
  const auto samples = audio(16'000, 21);
  auto tokens = (*recognizer)->recognize(samples, {}, {});
  ASSERT_TRUE(tokens) << tokens.error().description();
  expect_valid(*tokens, samples.size());
  for (const auto& t : *tokens) EXPECT_LT(t.id, 8'192);
  std::error_code ec;
  fs::remove(file, ec);
}

// The convolution's two pointwise layers are matrix products like the rest, so on a processor whose
// kernels repack Q8_0 (AVX2 without AVX-512, or with AVX-512 VNNI or AVX-VNNI, short of AMX) their
// weights are repacked too, not left on the slower plain kernels.
TEST_F(ParakeetModelFiles, TheConvolutionsPointwiseWeightsAreRepackedWithTheOtherProducts) {
  ASSERT_TRUE(load_tiny());  // the engine has set its own log callback by now
  const std::string cpu = speech::compute::cpu_variant();
  if (cpu != "haswell" && cpu != "cascadelake" && cpu != "icelake" && cpu != "cooperlake" && cpu != "zen4" &&
      cpu != "alderlake")
    GTEST_SKIP() << "this variant does not repack Q8_0";
  auto shape = testing::real_width_parakeet_shape(1);
  shape.file_type = GGML_FTYPE_MOSTLY_Q8_0;
  const auto file = variant("q8", {}, shape);
  ggml_log_callback engine_callback = nullptr;
  void* engine_data = nullptr;
  ggml_log_get(&engine_callback, &engine_data);
  LoadLog log;
  ggml_log_set(&LoadLog::capture, &log);
  auto models = load_parakeet_file(file, {.threads = 1, .voice_activity = nullptr});
  ggml_log_set(engine_callback, engine_data);
  ASSERT_TRUE(models) << models.error().description();
  for (const char* weight : {"enc_0_ff1_linear1_w", "enc_0_conv_pw1_w", "enc_0_conv_pw2_w"})
    EXPECT_NE(log.text.find(std::string("repack tensor ") + weight + " with"), std::string::npos) << weight;
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace
}  // namespace speech::recognition
