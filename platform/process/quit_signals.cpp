/*
 * One handler serves both signals and sets a process-wide flag that stays set.
 */
#include "platform/process/quit_signals.hpp"

#include <csignal>

namespace talvorin::platform::process {
namespace {

volatile std::sig_atomic_t caught = 0;

extern "C" void remember_quit(int) { caught = 1; }

}  // namespace

void catch_quit_signals() {
  struct sigaction action {};
  action.sa_handler = remember_quit;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls that support it resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
}

bool quit_signal_caught() { return caught != 0; }

}  // namespace talvorin::platform::process
