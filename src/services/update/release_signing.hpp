// The release-signing side: key pairs for the updater's signature (Ed25519, minisign text) and
// the release signature (ML-DSA-65), and signing a bundle with both. Used by the packaging tool
// and by tests; the application itself only verifies. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/secret/secret_bytes.hpp"
#include "platform/updater/minisign.hpp"

namespace talvorin::services::update::signing {

struct UpdaterKey {
  platform::updater::minisign::PublicKey public_key;
  std::string private_pem;  // PKCS#8 PEM
};

struct ReleaseKey {
  std::vector<std::uint8_t> public_key;  // raw
  core::secret::SecretBytes secret_key;
  std::string public_spki_base64() const;
};

UpdaterKey generate_updater_key();
// From the PEM form written by generate_updater_key.
UpdaterKey load_updater_key(const std::string& private_pem);
ReleaseKey generate_release_key();

// The minisign signature file (prehashed) with "version:<version>" in its trusted comment.
std::string sign_bundle(const UpdaterKey& key, std::span<const std::uint8_t> bundle, const std::string& version,
                        const std::string& file_name);
// The ".pqsig" text: the signature's base64 and a line break.
std::string sign_release(std::span<const std::uint8_t> secret_key, const std::string& version,
                         const std::string& target, std::span<const std::uint8_t> bundle);

}  // namespace talvorin::services::update::signing
