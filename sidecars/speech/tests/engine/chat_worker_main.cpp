// The engine worker whose assistant writes a script instead of what its model would: the turns'
// texts in order, from TALVORIN_CHAT_SCRIPT (a JSON list of texts). Everything else is the real
// worker on the real model code, for tests that drive the process.
#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "chat_script.hpp"
#include "engine/entry.hpp"
#include "platform/log/log.hpp"
#include "recognition/recognition_seams.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  talvorin::platform::log::start("talvorin-speech");
  auto script = std::make_shared<speech::testing::ChatScript>();
  if (const char* text = std::getenv("TALVORIN_CHAT_SCRIPT")) {
    const auto turns = nlohmann::json::parse(text, nullptr, false);
    if (turns.is_array())
      for (const auto& t : turns)
        if (t.is_string()) script->turns.push_back(t.get<std::string>());
  }
  speech::engine::run_engine_worker({}, {},
                                    [script] { return std::make_unique<speech::testing::ScriptedTokens>(script); });
  return 0;
}
