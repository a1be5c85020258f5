// Our updater: reads the release manifest ("/latest.json" on the release host), downloads a
// release's bundle with progress, checks the updater's own signature over it and installs it
// beside the running version (install_layout.hpp). Every failure is one UpdaterFailure kind,
// which the update service turns into a sentence. An Updater is an immutable value: any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/updater/install_layout.hpp"
#include "platform/updater/minisign.hpp"

namespace talvorin::platform::updater {

inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::string_view kManifestPath = "/latest.json";
// A bundle larger than this is not a release of ours; it is refused before it fills memory.
inline constexpr std::uint64_t kMaxBundleBytes = 2ull << 30;
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

enum class FailureKind {
  NotConfigured,       // no release host, or one that is not an https origin
  UnsupportedTarget,   // the manifest has no entry for our target
  Network,             // transport failure, unexpected status, redirect, cut body
  Signature,           // the updater's own signature check failed
  InstallNotRestored,  // the previous version could not be kept (detail: where it is)
  Damaged,             // the bundle does not unpack, or its files are not those of its list
  Stalled,             // the host sent nothing for the download's idle bound
  TimedOut,            // the check ran to its deadline, in whichever phase (connect, handshake, answer)
  Cancelled,           // the caller stopped the download
  Other,               // unreadable manifest or version, file errors, a bad package
};

struct UpdaterFailure {
  FailureKind kind = FailureKind::Other;
  std::optional<minisign::SignatureFault> signature;
  std::string detail;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterFailure>;

struct UpdaterSettings {
  std::string release_host;        // "https://host" or "https://host:port"; empty: updates are not set up
  std::string updater_public_key;  // the minisign public key line
  std::string trust_anchors_pem;   // empty: the system's trust store
  std::filesystem::path install_root;
  std::string current_version;
  std::string target = std::string(kTarget);
  // A download that receives nothing for this long fails.
  std::chrono::milliseconds download_idle{60'000};
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the manifest gives it (RFC 3339)
  std::string url;
  std::string signature;  // the minisign signature file's text
  std::string target;
};

// Numeric dotted versions ("1.2.10"); none when `text` is not one.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// Reads a release manifest: the release it offers for `target` when newer than `current_version`,
// none when it is not newer.
UpdaterResult<std::optional<Release>> read_manifest(std::string_view body, std::string_view current_version,
                                                    std::string_view target);

// A downloaded bundle: its file and the digests taken while it arrived.
struct BundleFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 64> sha512{};
  std::array<std::uint8_t, 64> blake2b512{};
};

// Receives each chunk's length and the expected total, when the host declared one.
using ChunkProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  static UpdaterResult<Updater> build(UpdaterSettings settings);

  // The release the manifest offers when it is newer than ours; none when it is not.
  UpdaterResult<std::optional<Release>> check(std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                              std::stop_token cancel = {}) const;
  // Streams the bundle into its bundle file in the install root (owner-only), hashing it as it
  // arrives, with `on_chunk` per piece and `on_end` once the body is complete. No byte for the
  // settings' idle bound ends it (Stalled); `cancel` ends it within about a second (Cancelled).
  // Nothing is left on failure. The updater's own signature is the caller's to check (verify).
  UpdaterResult<BundleFile> download(const Release& release, const ChunkProgress& on_chunk,
                                     const std::function<void()>& on_end, std::stop_token cancel = {}) const;
  UpdaterResult<void> verify(const Release& release, std::span<const std::uint8_t> bundle) const;
  UpdaterResult<void> verify(const Release& release, const BundleFile& bundle) const;
  // Hashes the bundle file again and checks its signature, then installs it beside the running
  // version; the file is gone afterwards.
  UpdaterResult<void> install(const Release& release, const BundleFile& bundle, const InstallHook& hook = {}) const;

  const UpdaterSettings& settings() const { return settings_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key, std::string host, std::uint16_t port)
      : settings_(std::move(settings)), key_(key), host_(std::move(host)), port_(port) {}

  UpdaterSettings settings_;
  minisign::PublicKey key_;
  std::string host_;
  std::uint16_t port_ = 443;
};

// Replaces this process with the installed current version, with `args` after its name.
// Returns only when that could not be started.
void restart_into(const std::filesystem::path& install_root, const std::vector<std::string>& args);

}  // namespace talvorin::platform::updater
