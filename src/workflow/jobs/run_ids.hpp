// Keys of runs without a job: fresh random (version 4) UUIDs, lower-case hyphenated.
#pragma once

#include <string>

namespace talvorin::workflow::jobs {

std::string new_run_uuid();

}  // namespace talvorin::workflow::jobs
