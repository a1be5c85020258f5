// The two modes the process can start in; each is provided by the area that owns it.
#pragma once

#include "entry/process_entry.hpp"

namespace talvorin::entry {

EntryPoints default_entry_points();

}  // namespace talvorin::entry
