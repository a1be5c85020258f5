// The engine worker over scripted recognition models and a keyword model with ideal posteriors,
// for tests that drive vocabulary checking through the real process: the recogniser hears
// "sir tra line" where the audio (written by the test) spells "sertraline".
#include <csignal>

#include "ctc_final_vocabulary.hpp"
#include "entry.hpp"
#include "keyword_model_fake.hpp"
#include "scripted_recognition.hpp"

int main() {
  using namespace speech::testing;
  std::signal(SIGPIPE, SIG_IGN);
  auto recognizer = std::make_shared<RecognizerScript>();
  recognizer->tokens = {
      {"\u2581sir", 3'840, 7'680, 0.5F}, {"\u2581tra", 7'680, 11'520, 0.5F}, {"\u2581line", 11'520, 16'640, 0.5F}};
  auto diarizer = std::make_shared<DiarizerScript>();
  diarizer->turns = {{0, 0.0, 2.0}};
  auto backends = scripted_backends(recognizer, diarizer);
  backends.keyword_model = [](const speech::WireModelPaths&) -> speech::Result<std::shared_ptr<speech::KeywordModel>> {
    return std::shared_ptr<speech::KeywordModel>(std::make_shared<FakeKeywordModel>());
  };
  speech::run_engine_worker(std::move(backends), speech::ctc_final_vocabulary_factory());
  return 0;
}
