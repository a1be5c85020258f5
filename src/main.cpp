#include <iostream>
#include <string>
#include <vector>

#include "app/entry/entry_points.hpp"
#include "platform/log/log.hpp"
#include "platform/process/quit_signals.hpp"

namespace {

// Before the libraries' constructors, which take most of a start before main: a quit asked
// that early is then answered by a clean exit too. Runs once the loader has placed everything.
void catch_quit_signals_first(int, char**, char**) { talvorin::platform::process::catch_quit_signals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kCatchQuitSignalsFirst)(int, char**,
                                                                                   char**) = catch_quit_signals_first;

}  // namespace

int main(int argc, char** argv) {
  // Again, in case a library's constructor changed them: a quit asked while starting is then
  // answered by a clean exit.
  talvorin::platform::process::catch_quit_signals();
  talvorin::platform::log::start("talvorin");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = talvorin::app::entry::dispatch(args, talvorin::app::entry::default_entry_points());
  return talvorin::app::entry::exit_status(result, std::cerr);
}
