#include <iostream>
#include <string>
#include <vector>

#include "entry/entry_points.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = talvorin::entry::dispatch(args, talvorin::entry::default_entry_points());
  return talvorin::entry::exit_status(result, std::cerr);
}
