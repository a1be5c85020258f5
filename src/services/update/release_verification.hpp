// Both signatures of a downloaded bundle. Each reads the whole bundle (the updater's digest, the
// release signature's SHA-512), so the two passes run side by side on two threads; the ML-DSA
// check runs only once the updater's own signature holds. Stateless; blocks its caller.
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
                                                std::span<const std::uint8_t> bundle, std::string_view signature_file);

}  // namespace talvorin::services::update
