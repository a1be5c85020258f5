/*
 * Hands run_worker the arguments after the program name; its result is the exit status.
 */
#include <string_view>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return speech::run_worker(arguments);
}
