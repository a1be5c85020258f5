#include <string_view>
#include <vector>

#include "engine/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return speech::engine::run_worker(arguments);
}
