// The session store's tables, each created by opening::initialize in its order: the sessions
// table with its indexes, and the transcript tables.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::sessions {
Status initialize(Connection& connection);  // sessions.cpp
}  // namespace talvorin::vault::sessions

namespace talvorin::vault::sessions::transcripts {
Status initialize(Connection& connection);  // transcript_schema.cpp
}  // namespace talvorin::vault::sessions::transcripts
