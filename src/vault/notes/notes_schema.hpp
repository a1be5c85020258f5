// The notes store's tables, each created by opening::initialize in its order: the note tables
// (note formats, drafted summaries, finalised note versions) and the writing-style learning tables.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::notes {
Status initialize(Connection& connection);  // notes_schema.cpp
}  // namespace talvorin::vault::notes

namespace talvorin::vault::notes::learning {
Status initialize(Connection& connection);  // learning_schema.cpp
}  // namespace talvorin::vault::notes::learning
