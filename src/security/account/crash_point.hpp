// Test builds only: a named point at which the process ends at once when the file named by
// TALVORIN_TEST_CRASH_FILE holds that name, so the end-to-end tests can kill the application
// between two steps of a sign-in or a sign-out; and a named step that fails while a line of the
// file named by TALVORIN_TEST_FAILURE_FILE holds its name, so the tests can make each step of a
// transition fail in turn. Other builds compile both to nothing. Any thread.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "security/account/build_settings.hpp"

namespace talvorin::security::account {

inline void crash_point(std::string_view name) {
  if constexpr (build::kEnvironmentOverrides) {
    const char* file = std::getenv("TALVORIN_TEST_CRASH_FILE");
    if (file == nullptr) return;
    std::ifstream in(file);
    std::string armed;
    if (in && std::getline(in, armed) && armed == name) std::_Exit(86);
  }
}

inline bool failure_point(std::string_view name) {
  if constexpr (build::kEnvironmentOverrides) {
    const char* file = std::getenv("TALVORIN_TEST_FAILURE_FILE");
    if (file == nullptr) return false;
    std::ifstream in(file);
    for (std::string armed; in && std::getline(in, armed);) {
      if (armed == name) return true;
    }
  }
  return false;
}

}  // namespace talvorin::security::account
