// The rules of one vocabulary term or alias and the words a transcript correction introduces (offered as vocabulary candidates).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::vocabulary {

inline constexpr std::size_t kMaxTermChars = 128;
inline constexpr std::size_t kMaxAliases = 8;

// Single line of at most 128 characters, at least two characters with a letter or digit; trimmed.
Result<std::string> validate_term(std::string_view text);

// The words of `new_text` that `previous_text` did not have, in order, each once.
std::vector<std::string> correction_candidates(std::string_view previous_text, std::string_view new_text);

}  // namespace talvorin::domain::vocabulary
