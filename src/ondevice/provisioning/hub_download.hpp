// The real model downloader: fetches a model's files from the model hub over HTTPS, one file
// after another, into the model's staging folder. Each file resumes from what is staged with a
// range request, is hashed as it is written, must end at the table's size and SHA-256, and the
// complete folder is promoted into place with its `verified.json`. Retries are the run's: an
// attempt only says whether its failure is worth another. The hub and an extra trust anchor
// are settings of the build (test builds: TALVORIN_MODEL_HUB_URL, TALVORIN_MODEL_HUB_CA_FILE).
//
// Thread safety: a `HubDownloader` is immutable; `download` may run for several models at once.
// Each file uses the calling thread to receive and one writer thread to hash and write, joined
// by a bounded queue, so a slow disk slows the transfer instead of filling memory.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondevice/models/model_downloader.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "core/net/client.hpp"

namespace talvorin::ondevice::provisioning {

struct HubSettings {
  std::string base_url;  // https, no trailing slash
  std::vector<std::string> content_hosts;
  std::string trust_anchors_pem;  // empty: the system store
};

// The build's hub, replaced in test builds by the environment's.
Result<HubSettings> hub_settings_from_build();

struct DownloadTuning {
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds read_timeout{60'000};  // the longest wait for the next byte
  std::chrono::milliseconds progress_interval{250};
  std::size_t chunk_bytes = 1 << 20;
  std::size_t queued_chunks = 8;
};

inline constexpr std::string_view kConnectionFailed = "On-device models couldn't be downloaded. Check your connection.";
inline constexpr std::string_view kLargerThanExpected = "A downloaded model file was larger than expected.";
inline constexpr std::string_view kDidNotVerify = "A downloaded model file did not verify. Retrying.";
inline constexpr std::string_view kWriterLost = "A model file could not be written.";
std::string server_status_message(long status);

// <base>/<repository>/resolve/<revision>/<path>; the table's names need no escaping.
std::string model_file_url(std::string_view base_url, const models::ModelSource& source, const models::ModelFile& file);

// Follows at most four redirects, each only to https on the hub's own host and port or a
// content host on the default port.
core::net::client::RedirectAction redirect_decision(const HubSettings& hub,
                                                    const core::net::client::RedirectAttempt& attempt);

// An open staged file and the SHA-256 of its first `written` bytes.
struct Staging {
  int fd = -1;
  std::uint64_t written = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{nullptr, EVP_MD_CTX_free};

  Staging() = default;
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();
};

// None when the staged file is complete (its size and digest match); otherwise the file opened
// to continue from its length (0 after a restart). Refuses links, folders and shared inodes.
Result<std::optional<Staging>> resume_point(const std::filesystem::path& staged, const models::ModelFile& file);
Status restart_staging(Staging& staging);

class HubDownloader final : public models::ModelDownloader {
 public:
  HubDownloader(HubSettings hub, DownloadTuning tuning) : hub_(std::move(hub)), tuning_(tuning) {}
  models::DownloadResult download(const std::filesystem::path& models, const models::ModelManifest& entry,
                                  std::stop_token cancel, const std::function<void(std::uint64_t)>& on_bytes) override;

 private:
  HubSettings hub_;
  DownloadTuning tuning_;
};

// The coordinator's factory: reads the build's hub for each run; a bad setting fails the run
// with "The model downloader could not start.".
models::DownloaderFactory hub_downloader_factory(DownloadTuning tuning = {});
models::DownloaderFactory hub_downloader_factory(HubSettings hub, DownloadTuning tuning = {});

}  // namespace talvorin::ondevice::provisioning
