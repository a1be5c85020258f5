// Identifiers of runs: fresh random keys for work without a job, and the page's chat ids
// checked as UUIDs (any standard textual form, kept lower-case and hyphenated).
#pragma once

#include <string>
#include <string_view>

#include "ipc/workspace_error.hpp"

namespace talvorin::jobs {

// A random (version 4) UUID in lower-case hyphenated form.
std::string new_run_uuid();

// Trimmed and parsed as a UUID, else validation "<label> is not a valid identifier.".
Result<std::string> parse_uuid_id(std::string_view text, std::string_view label);

}  // namespace talvorin::jobs
