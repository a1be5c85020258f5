// The identifier check for every id the page sends. Pure.
#pragma once

#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain {

// Trims white space, accepts any standard textual UUID form and gives the lower-case
// hyphenated text; otherwise "{label} is not a valid identifier." (validation).
Result<std::string> validate_uuid_id(std::string_view text, std::string_view label);

}  // namespace talvorin::domain
