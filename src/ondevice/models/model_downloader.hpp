// The seam through which a provisioning run fetches one model: download its files (resuming
// partial ones), verify and promote them into the model's ready folder. The run decides on
// retries; the downloader says whether a failure is worth retrying. Implementations are
// called from the run's threads, several models at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/models/model_manifest.hpp"

namespace talvorin::ondevice::models {

// How one attempt at one model failed: stopped by the token, worth another attempt, or not.
struct DownloadError {
  enum class Kind { Cancelled, Retryable, Fatal };
  Kind kind;
  WorkspaceError error;

  static DownloadError cancelled();
  static DownloadError retryable(WorkspaceError error) { return {Kind::Retryable, std::move(error)}; }
  static DownloadError fatal(WorkspaceError error) { return {Kind::Fatal, std::move(error)}; }
};

inline DownloadError DownloadError::cancelled() {
  return {Kind::Cancelled, WorkspaceError::cancelled("On-device model setup paused.")};
}

using DownloadResult = std::expected<void, DownloadError>;

class ModelDownloader {
 public:
  virtual ~ModelDownloader() = default;
  // `on_bytes` receives the model's bytes present as data arrives (throttled).
  virtual DownloadResult download(const std::filesystem::path& models, const models::ModelManifest& entry,
                                  std::stop_token cancel, const std::function<void(std::uint64_t)>& on_bytes) = 0;
};

// Builds the download client of one run; its failure fails the run.
using DownloaderFactory = std::function<Result<std::shared_ptr<ModelDownloader>>()>;

inline constexpr const char* kDownloaderUnavailable = "The model downloader could not start.";

}  // namespace talvorin::ondevice::models
