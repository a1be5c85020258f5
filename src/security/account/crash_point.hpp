// Test builds only: a named point at which the process ends at once when the file named by
// TALVORIN_TEST_CRASH_FILE holds that name, so the end-to-end tests can kill the application
// between two steps of a sign-in or a sign-out. Other builds compile it to nothing.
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

}  // namespace talvorin::security::account
