// The release signature: an ML-DSA-65 signature published beside each bundle (its name plus
// ".pqsig") over a transcript binding a domain label, the version, the target and the bundle's
// SHA-512. An update installs only when this and the updater's own signature both verify.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/update/install_failure.hpp"

namespace talvorin::services::update::pq_verify {

inline constexpr std::string_view kDomainLabel = "talvorin-release-sig1";
static_assert(kDomainLabel.size() == 21);
inline constexpr std::size_t kMaxSignatureFileBytes = 8192;

std::string_view target();
InstallFailure failed();

// The release host as scheme, host and port; the bundle must be served from exactly there.
struct ReleaseOrigin {
  std::string host;
  std::uint16_t port = 443;
};

std::expected<std::string, InstallFailure> sidecar_url(std::string_view bundle_url, std::string_view version,
                                                       std::string_view target_text, const ReleaseOrigin& origin);
std::vector<std::uint8_t> transcript(std::string_view version, std::string_view target_text,
                                     std::span<const std::uint8_t> bundle);
// The same transcript for a bundle known by its SHA-512.
std::vector<std::uint8_t> transcript_of_digest(std::string_view version, std::string_view target_text,
                                               std::span<const std::uint8_t, 64> sha512);
// `public_key` is the raw ML-DSA-65 key.
std::expected<void, InstallFailure> verify(std::span<const std::uint8_t> public_key, std::string_view version,
                                           std::string_view target_text, std::span<const std::uint8_t> bundle,
                                           std::string_view signature_file);
// The signature a signature file holds, when it is one canonical signature.
std::optional<std::vector<std::uint8_t>> parse_signature_file(std::string_view signature_file);
// Fetches the signature file: no redirects, status 200, at most 8,192 bytes.
std::expected<std::string, InstallFailure> fetch_signature_file(const ReleaseOrigin& origin,
                                                                const std::string& trust_anchors_pem,
                                                                std::string_view bundle_url, std::string_view version,
                                                                std::string_view target_text);
// Fetches the signature file (no redirects, at most 8,192 bytes) and verifies the bundle.
std::expected<void, InstallFailure> verify_download(std::span<const std::uint8_t> public_key,
                                                    const ReleaseOrigin& origin, const std::string& trust_anchors_pem,
                                                    std::string_view bundle_url, std::string_view version,
                                                    std::string_view target_text, std::span<const std::uint8_t> bundle);

}  // namespace talvorin::services::update::pq_verify
