// The rule of every single-line text field typed by the user. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain {

// Trimmed of white space; at most `max_chars` scalar values; no control character
// (tab and line feed included). The length is checked first.
Result<std::string> clean_single_line(std::string_view text, std::size_t max_chars, std::string_view label);

}  // namespace talvorin::domain
