/*
 * Checks a downloaded bundle against a detached ML-DSA-65 signature published beside it.
 * `verify_download` derives the signature's address from the bundle's, fetches the small text file
 * within fixed time and size limits, and hands it to `verify`. That decodes the signature and
 * checks it over a message rebuilt from the version, the target and the bundle's SHA-512 digest.
 * Refusals share the one failure from `failed`, so the page sees the same sentence whatever the
 * cause.
 */
#include "services/update/pq_verify.hpp"

#include <array>

#include <charconv>

#include <openssl/evp.h>

#include "core/base/try.hpp"
#include "core/net/client.hpp"
#include "platform/updater/base64.hpp"
#include "platform/updater/url.hpp"
#include "core/crypto/ml_dsa.hpp"

namespace talvorin::services::update::pq_verify {
namespace net = core::net::client;
namespace {

std::unexpected<InstallFailure> refuse() { return std::unexpected(failed()); }

// Strict check: besides broken sequences it refuses overlong forms, surrogates and values above
// 0x10FFFF. The bytes C3 A9 give 3, then 3 * 64 + 0x29 = 0xE9, and pass; C0 80 gives 0, which
// needs one byte and not two, and is refused.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at `i + extra`, so that index must lie inside the text; a
    // lone C3 at the end gives 1 >= 1 and is refused.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string_view target() { return platform::updater::kTarget; }

InstallFailure failed() {
  return {UpdateFailedStage::Verify, "The update could not be verified. Check for a new release and try again.",
          std::nullopt};
}

// Builds the address from the bundle's own after tying it to the release origin, this build's
// target and the given version. For version 1.4.0 and target T, the path /v1.4.0/T/app.bin becomes
// /v1.4.0/T/app.bin.pqsig.
std::expected<std::string, InstallFailure> sidecar_url(std::string_view bundle_url, std::string_view version,
                                                       std::string_view target_text, const ReleaseOrigin& origin) {
  const auto url = platform::updater::parse_url(bundle_url);
  if (!url || url->scheme != "https") return refuse();
  if (url->host != origin.host) return refuse();
  if (url->effective_port() != origin.port) return refuse();
  // The suffix is appended to the path alone, so an address with a user, password, query or
  // fragment is refused and not silently shortened.
  if (url->has_user || url->has_password || url->has_query || url->has_fragment) return refuse();
  if (target_text != target()) return refuse();
  const std::string prefix = "/v" + std::string(version) + "/" + std::string(target_text) + "/";
  // A path equal to the prefix names no file and is refused too.
  if (!url->path.starts_with(prefix) || url->path.size() == prefix.size()) return refuse();
  std::string out = "https://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out + url->path + ".pqsig";
}

// The exact bytes that are signed, so any change of order or separator makes existing signatures
// fail. The zero bytes keep the fields apart: without them version 1.2 with target 3x would read
// the same as version 1.23 with target x. The digest has a fixed length and needs none after it.
std::vector<std::uint8_t> transcript_of_digest(std::string_view version, std::string_view target_text,
                                               std::span<const std::uint8_t, 64> sha512) {
  std::vector<std::uint8_t> out(kDomainLabel.begin(), kDomainLabel.end());
  out.push_back(0);
  out.insert(out.end(), version.begin(), version.end());
  out.push_back(0);
  out.insert(out.end(), target_text.begin(), target_text.end());
  out.push_back(0);
  out.insert(out.end(), sha512.begin(), sha512.end());
  return out;
}

std::vector<std::uint8_t> transcript(std::string_view version, std::string_view target_text,
                                     std::span<const std::uint8_t> bundle) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  EVP_Digest(bundle.data(), bundle.size(), digest.data(), &length, EVP_sha512(), nullptr);
  return transcript_of_digest(version, target_text, digest);
}

std::optional<std::vector<std::uint8_t>> parse_signature_file(std::string_view signature_file) {
  // The limit counts the line ends trimmed below as well.
  if (signature_file.size() > kMaxSignatureFileBytes || !valid_utf8(signature_file)) return std::nullopt;
  while (!signature_file.empty() && (signature_file.back() == '\n' || signature_file.back() == '\r'))
    signature_file.remove_suffix(1);
  // Only the canonical padded text of exactly one signature is accepted.
  auto signature = platform::updater::base64_decode_strict(signature_file);
  // Text that decodes to another length than one signature is refused here, before any
  // verification.
  if (!signature || signature->size() != core::crypto::ml_dsa65::kSignatureBytes) return std::nullopt;
  return signature;
}

// The file is parsed before the bundle is hashed, so a malformed one costs no pass over the
// bundle. Version and target are the caller's, so a signature made for another release or platform
// does not match.
std::expected<void, InstallFailure> verify(std::span<const std::uint8_t> public_key, std::string_view version,
                                           std::string_view target_text, std::span<const std::uint8_t> bundle,
                                           std::string_view signature_file) {
  const auto signature = parse_signature_file(signature_file);
  if (!signature) return refuse();
  const auto message = transcript(version, target_text, bundle);
  if (!core::crypto::ml_dsa65::verify(public_key, message, *signature)) return refuse();
  return {};
}

std::expected<std::string, InstallFailure> fetch_signature_file(const ReleaseOrigin& origin,
                                                                const std::string& trust_anchors_pem,
                                                                std::string_view bundle_url, std::string_view version,
                                                                std::string_view target_text) {
  // Checked before a client is built: a refused address causes no request.
  const auto address = sidecar_url(bundle_url, version, target_text, origin);
  if (!address) return std::unexpected(address.error());
  net::HttpClientOptions options;  // redirects are answered, never followed
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(30);
  options.trust_anchors_pem = trust_anchors_pem;
  auto client = net::build_http_client(std::move(options));
  if (!client) return refuse();
  std::string body;
  bool too_long = false;
  const net::ResponseStart start = [&](long status, const std::vector<net::Header>& headers) {
    if (status != 200) return false;
    for (const auto& [name, value] : headers) {
      // The name is compared exactly; a missing or differently written header is passed over, and
      // the sink still bounds the body.
      if (name != "content-length") continue;
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be one decimal number: an empty value, "12 " or "+12" is refused like
      // one above the limit.
      if (error != std::errc() || end != value.data() + value.size() || length > kMaxSignatureFileBytes) {
        too_long = true;
        return false;
      }
    }
    return true;
  };
  const net::BodySink sink = [&](std::span<const std::uint8_t> chunk) {
    // Counts the bytes that really arrive, since the header may be absent or wrong; a chunk that
    // would pass the limit is refused before it is appended.
    if (body.size() + chunk.size() > kMaxSignatureFileBytes) {
      too_long = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto response = client->send(net::HttpRequest("GET", *address), start, sink);
  // The status is checked again here, so a partial or refused exchange does not depend on what
  // `send` returns after a callback stopped it.
  if (too_long || !response || response->status != 200) return refuse();
  return body;
}

std::expected<void, InstallFailure> verify_download(std::span<const std::uint8_t> public_key,
                                                    const ReleaseOrigin& origin, const std::string& trust_anchors_pem,
                                                    std::string_view bundle_url, std::string_view version,
                                                    std::string_view target_text,
                                                    std::span<const std::uint8_t> bundle) {
  // A failed fetch returns its failure at once. The same version and target serve the address and
  // the signed message, so both must agree with the release.
  const auto body = TRY(fetch_signature_file(origin, trust_anchors_pem, bundle_url, version, target_text));
  return verify(public_key, version, target_text, bundle, body);
}

}  // namespace talvorin::services::update::pq_verify
