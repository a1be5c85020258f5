// ML-DSA-65 sign and verify through the encoded public key, as the release signature uses it.
#pragma once

#include <expected>
#include <string>

namespace talvorin::crypto_qualification {

std::expected<void, std::string> ml_dsa_check();

}  // namespace talvorin::crypto_qualification
