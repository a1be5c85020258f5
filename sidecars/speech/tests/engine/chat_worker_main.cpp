// The engine worker whose assistant writes a script instead of what its model would: the turns'
// texts in order, from TALVORIN_CHAT_SCRIPT or else the file "chat-script.json" of the working
// folder (a JSON list of texts; the desktop starts its worker with a bare environment).
// TALVORIN_TEST_SUMMARY_MEMORY_BYTES, when set, is the memory the language model's cache tiers go
// by instead of this machine's. Everything else is the real worker on the real model code, for
// tests that drive the process.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "chat_script.hpp"
#include "engine/entry.hpp"
#include "platform/log/log.hpp"
#include "recognition/recognition_seams.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  talvorin::platform::log::start("talvorin-speech");
  auto script = std::make_shared<speech::testing::ChatScript>();
  std::string text;
  if (const char* env = std::getenv("TALVORIN_CHAT_SCRIPT")) {
    text = env;
  } else if (std::ifstream file("chat-script.json"); file) {
    std::ostringstream read;
    read << file.rdbuf();
    text = read.str();
  }
  {
    const auto turns = nlohmann::json::parse(text, nullptr, false);
    if (turns.is_array())
      for (const auto& t : turns)
        if (t.is_string()) script->turns.push_back(t.get<std::string>());
  }
  std::optional<std::uint64_t> memory;
  if (const char* env = std::getenv("TALVORIN_TEST_SUMMARY_MEMORY_BYTES")) memory = std::strtoull(env, nullptr, 10);
  speech::engine::run_engine_worker(
      {}, {}, [script] { return std::make_unique<speech::testing::ScriptedTokens>(script); }, memory);
  return 0;
}
