/*
 * Starts logging, then passes the arguments after the program name to run_worker, whose result
 * becomes the exit code.
 */
#include <string_view>
#include <vector>

#include "engine/entry.hpp"
#include "platform/log/log.hpp"

int main(int argc, char** argv) {
  talvorin::platform::log::start("talvorin-speech");
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return speech::engine::run_worker(arguments);
}
