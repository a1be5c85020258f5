// The engine worker over scripted recognition models, for tests that drive the real process:
// "good morning" at the start and "doctor" at 12.5 s, two speakers; live and dictation hear
// "good morning doctor see you" in positional audio (see scripted_window_decoder.hpp).
#include <csignal>

#include "engine/entry.hpp"
#include "platform/log/log.hpp"
#include "scripted_recognition.hpp"
#include "scripted_window_decoder.hpp"

int main() {
  using namespace speech::testing;
  std::signal(SIGPIPE, SIG_IGN);
  talvorin::platform::log::start("talvorin-speech");
  auto recognizer = std::make_shared<RecognizerScript>();
  recognizer->tokens = {{"\u2581good", 0, 8'000, 0.9F},
                        {"\u2581morn", 16'000, 24'000, 0.8F},
                        {"ing", 24'000, 30'000, 0.6F},
                        {"\u2581doctor", 200'000, 260'000, 0.95F}};
  auto diarizer = std::make_shared<DiarizerScript>();
  diarizer->turns = {{0, 0.0, 2.0}, {1, 12.0, 17.0}};
  auto backends = scripted_backends(recognizer, diarizer);
  backends.window_decoder = [](const speech::frames::ModelPaths&)
      -> speech::frames::Result<std::shared_ptr<speech::recognition::WindowDecoder>> {
    return std::shared_ptr<speech::recognition::WindowDecoder>(
        std::make_shared<ScriptedWindowDecoder>(std::vector<ScriptToken>{{4'000, "\u2581good"},
                                                                         {12'000, "\u2581morn"},
                                                                         {18'000, "ing"},
                                                                         {40'000, "\u2581doctor"},
                                                                         {70'000, "\u2581see"},
                                                                         {80'000, "\u2581you"}}));
  };
  speech::engine::run_engine_worker(std::move(backends), {});
  return 0;
}
