// libFuzzer target: every reader of what a release host sends. The first byte picks the reader
// (the manifest, the updater's signature file, its public key, the release signature file, a
// bundle address, a release date), the rest is the text. Each must accept or refuse, never
// crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"
#include "platform/updater/url.hpp"
#include "services/update/pq_verify.hpp"
#include "services/update/update_service.hpp"

namespace {

using namespace talvorin;

const platform::updater::minisign::PublicKey& fixed_key() {
  static const auto key = [] {
    platform::updater::minisign::PublicKey k;
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(i * 13 + 1);
    for (std::size_t i = 0; i < k.key_id.size(); ++i) k.key_id[i] = static_cast<std::uint8_t>(i + 1);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)platform::updater::read_manifest(text, "1.0.0", "linux-x86_64");
      break;
    case 1:
      (void)platform::updater::minisign::verify(fixed_key(), bytes, text, "1.2.3");
      break;
    case 2:
      (void)platform::updater::minisign::PublicKey::parse(text);
      break;
    case 3:
      (void)services::update::pq_verify::parse_signature_file(text);
      break;
    case 4:
      if (const auto url = platform::updater::parse_url(text)) (void)url->origin();
      (void)services::update::pq_verify::sidecar_url(text, "1.2.3", "linux-x86_64", {"localhost", 443});
      break;
    case 5:
      (void)services::update::render_release_date(text);
      break;
  }
  return 0;
}
