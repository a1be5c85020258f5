// The worker's process entry: the role from the command line, then that role's run.
#pragma once

#include <span>
#include <string_view>

namespace speech {

enum class Role { Engine, Capture, Encoder, Document };

// Whole, case-sensitive arguments in any position; "--document" wins, then "--encode".
Role parse_role(std::span<const std::string_view> arguments);

int run_worker(std::span<const std::string_view> arguments);

}  // namespace speech
