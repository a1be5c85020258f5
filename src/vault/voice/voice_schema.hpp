// The voice tables: one profile per subject (the clinician, or a client with consent), its
// samples, and the per-session speaker decisions.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice {

// Created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::voice
