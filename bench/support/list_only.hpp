// A benchmark with a main of its own answers `--benchmark_list_tests` as Google Benchmark's do:
// it names its cases and measures nothing, so the test run can start every benchmark once,
// cheaply, and a benchmark that no longer starts fails there.
#pragma once

#include <string_view>

namespace talvorin::bench {

inline bool listing_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--benchmark_list_tests") return true;
  return false;
}

}  // namespace talvorin::bench
