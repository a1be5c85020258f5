/*
 * Accepts a bundle only when both signatures hold, working from the digests the bundle already
 * carries. The signature file is parsed first, then the updater's signature is checked, then the
 * ML-DSA one; the first failure ends the call.
 */
#include "services/update/release_verification.hpp"

#include <vector>

#include "core/crypto/ml_dsa.hpp"
#include "services/update/pq_verify.hpp"

namespace talvorin::services::update {

std::expected<void, InstallFailure> verify_both(const platform::updater::Updater& updater,
                                                const platform::updater::Release& release,
                                                std::span<const std::uint8_t> release_public_key,
                                                const platform::updater::BundleFile& bundle,
                                                std::string_view signature_file) {
  const auto signature = pq_verify::parse_signature_file(signature_file);
  if (!signature) return std::unexpected(pq_verify::failed());
  if (auto own = updater.verify(release, bundle); !own)
    return std::unexpected(plugin_failure(UpdateFailedStage::Download, own.error()));
  // Version and target come from the release, so a signature made for version 1.2 does not pass
  // for a release that says 1.3.
  const auto transcript = pq_verify::transcript_of_digest(release.version, release.target, bundle.sha512);
  if (!core::crypto::ml_dsa65::verify(release_public_key, transcript, *signature))
    return std::unexpected(pq_verify::failed());
  return {};
}

}  // namespace talvorin::services::update
