// The two modes the process can start in; each is provided by the area that owns it.
#pragma once

#include "app/entry/process_entry.hpp"

namespace talvorin::app::entry {

EntryPoints default_entry_points();

}  // namespace talvorin::app::entry
