// Both signatures of a downloaded bundle, over the digests taken while it arrived (the updater's
// BLAKE2b-512, the release signature's SHA-512); the ML-DSA check runs only once the updater's own
// signature holds. Stateless; blocks its caller.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/updater/updater.hpp"
#include "services/update/install_failure.hpp"

namespace talvorin::services::update {

std::expected<void, InstallFailure> verify_both(const platform::updater::Updater& updater,
                                                const platform::updater::Release& release,
                                                std::span<const std::uint8_t> release_public_key,
                                                const platform::updater::BundleFile& bundle,
                                                std::string_view signature_file);

}  // namespace talvorin::services::update
