#include <iostream>
#include <string>
#include <vector>

#include "app/entry/entry_points.hpp"
#include "platform/log/log.hpp"
#include "platform/process/quit_signals.hpp"

int main(int argc, char** argv) {
  // First of all: a quit asked while starting is then answered by a clean exit.
  talvorin::platform::process::catch_quit_signals();
  talvorin::platform::log::start("talvorin");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = talvorin::app::entry::dispatch(args, talvorin::app::entry::default_entry_points());
  return talvorin::app::entry::exit_status(result, std::cerr);
}
