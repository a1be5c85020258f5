// The engine worker over scripted recognition models, for tests that drive the real process:
// "good morning" at the start and "doctor" at 12.5 s, two speakers.
#include <csignal>

#include "entry.hpp"
#include "scripted_recognition.hpp"

int main() {
  using namespace speech::testing;
  std::signal(SIGPIPE, SIG_IGN);
  auto recognizer = std::make_shared<RecognizerScript>();
  recognizer->tokens = {{"\u2581good", 0, 8'000, 0.9F},
                        {"\u2581morn", 16'000, 24'000, 0.8F},
                        {"ing", 24'000, 30'000, 0.6F},
                        {"\u2581doctor", 200'000, 260'000, 0.95F}};
  auto diarizer = std::make_shared<DiarizerScript>();
  diarizer->turns = {{0, 0.0, 2.0}, {1, 12.0, 17.0}};
  speech::run_engine_worker(scripted_backends(recognizer, diarizer), {});
  return 0;
}
