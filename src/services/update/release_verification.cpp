#include "services/update/release_verification.hpp"

#include <thread>
#include <vector>

#include "security/crypto/ml_dsa.hpp"
#include "services/update/pq_verify.hpp"

namespace talvorin::services::update {

std::expected<void, InstallFailure> verify_both(const platform::updater::Updater& updater,
                                                const platform::updater::Release& release,
                                                std::span<const std::uint8_t> release_public_key,
                                                std::span<const std::uint8_t> bundle, std::string_view signature_file) {
  const auto signature = pq_verify::parse_signature_file(signature_file);
  if (!signature) return std::unexpected(pq_verify::failed());
  std::vector<std::uint8_t> transcript;
  {
    // Joined at the end of this block, before either result is read.
    std::jthread digest([&] { transcript = pq_verify::transcript(release.version, release.target, bundle); });
    if (auto own = updater.verify(release, bundle); !own) {
      digest.join();
      return std::unexpected(plugin_failure(UpdateFailedStage::Download, own.error()));
    }
  }
  if (!security::crypto::ml_dsa65::verify(release_public_key, transcript, *signature))
    return std::unexpected(pq_verify::failed());
  return {};
}

}  // namespace talvorin::services::update
