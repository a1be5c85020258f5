// The engine worker over scripted recognition models and a keyword model with ideal posteriors,
// for tests that drive vocabulary checking through the real process: the recogniser hears
// "sir tra line" where the audio (written by the test) spells "sertraline", in a final
// transcription, a live session and a dictation alike. A `ctcDir` holding the vocabulary model
// file gets the real model instead, so a test can see it load and run inside the worker.
#include <csignal>
#include <tuple>

#include <filesystem>

#include "engine/entry.hpp"
#include "keyword_model_fake.hpp"
#include "recognition/ctc_keyword_model.hpp"
#include "scripted_recognition.hpp"
#include "vocabulary/ctc_final_vocabulary.hpp"

namespace {

// Live and dictation hear the same three words. The test's clips are shorter than the left
// context, so every window starts at the stream's first sample and the tokens sit at fixed frames.
class FixedWindowDecoder final : public speech::recognition::WindowDecoder {
 public:
  int samples_per_frame() const override { return 1'280; }
  speech::frames::Result<std::vector<speech::recognition::WindowToken>> decode(std::span<const float> window,
                                                                               std::stop_token) override {
    std::vector<speech::recognition::WindowToken> out;
    for (const auto& [text, start, end] :
         {std::tuple{"\u2581sir", 3'840, 7'680}, std::tuple{"\u2581tra", 7'680, 11'520},
          std::tuple{"\u2581line", 11'520, 16'640}}) {
      if (end > static_cast<int>(window.size())) continue;
      out.push_back(
          {.token = {.text = text, .id = 1, .start = start / 16'000.0, .end = end / 16'000.0, .confidence = 0.5F},
           .frame = start / 1'280});
    }
    return out;
  }
};

}  // namespace

int main() {
  using namespace speech::testing;
  std::signal(SIGPIPE, SIG_IGN);
  auto recognizer = std::make_shared<RecognizerScript>();
  recognizer->tokens = {
      {"\u2581sir", 3'840, 7'680, 0.5F}, {"\u2581tra", 7'680, 11'520, 0.5F}, {"\u2581line", 11'520, 16'640, 0.5F}};
  auto diarizer = std::make_shared<DiarizerScript>();
  diarizer->turns = {{0, 0.0, 2.0}};
  auto backends = scripted_backends(recognizer, diarizer);
  backends.keyword_model = [](const speech::frames::ModelPaths& paths)
      -> speech::frames::Result<std::shared_ptr<speech::recognition::KeywordModel>> {
    if (std::filesystem::is_regular_file(std::filesystem::path(paths.ctc_dir) /
                                         speech::recognition::ctc::kCtcModelFile))
      return speech::recognition::ctc::load_ctc_keyword_model(paths, 2);
    return std::shared_ptr<speech::recognition::KeywordModel>(std::make_shared<FakeKeywordModel>());
  };
  backends.window_decoder = [](const speech::frames::ModelPaths&)
      -> speech::frames::Result<std::shared_ptr<speech::recognition::WindowDecoder>> {
    return std::shared_ptr<speech::recognition::WindowDecoder>(std::make_shared<FixedWindowDecoder>());
  };
  speech::engine::run_engine_worker(std::move(backends), speech::vocabulary::ctc_final_vocabulary_factory());
  return 0;
}
