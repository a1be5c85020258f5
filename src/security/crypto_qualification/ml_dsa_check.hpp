// ML-DSA-65 sign and verify through the encoded public key, as the release signature uses it.
#pragma once

#include <expected>
#include <string>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::security::crypto_qualification {

Status ml_dsa_check();

}  // namespace talvorin::security::crypto_qualification
