// provisioning/: getting the models ready and letting them go: the provisioning run (this
// header), the background repair of the compiled-model cache and the release of on-device work
// at lock and sign-out. Built on engine/ (the coordinator) and models/ (the files).
//
// The model provisioning run: which capabilities are ready, downloading what is missing (up
// to three models at once, with retries), preparing each capability as soon as its own
// models are present, and reporting through the model state, the two model jobs and the
// model-status event. At most one run at a time; it runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::provisioning {

// One part per manifest model and the preparing flag, under one mutex. Each model's attempt in
// flight is known too, and whether a byte of it has arrived: while none moves, the download job
// says it waits for a connection (or the retry notice of a model between attempts) rather than a
// count of bytes that stands still.
class DownloadProgress {
 public:
  DownloadProgress(std::vector<std::uint64_t> expected, std::vector<std::uint64_t> present);
  void report(std::size_t model, std::uint64_t present);
  void set_preparing(bool preparing);
  // An attempt of `model` starts (its retry notice goes) or ends.
  void attempt_started(std::size_t model);
  void attempt_ended(std::size_t model);
  // What `model` waits for until its next attempt at `at` (of the coordinator's clock): the job
  // says `why`, then the seconds left at each publish ("… Trying again in 30 s.").
  void set_retry_notice(std::size_t model, std::string why, std::chrono::steady_clock::time_point at);
  std::uint64_t remaining() const;
  std::uint64_t downloaded() const;

 private:
  friend void publish_provisioning_progress(engine::ModelCoordinator& coordinator, DownloadProgress& progress);
  struct Attempt {
    bool running = false;
    std::uint64_t started_at = 0;
    bool moved = false;
    std::optional<std::string> retry_notice;
    std::chrono::steady_clock::time_point retry_at{};
  };
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> expected_;
  std::vector<std::uint64_t> present_;
  std::vector<Attempt> attempts_;
  bool preparing_ = false;
};

// Starts a run when one is needed; returns at once; never fails.
void ensure_provisioned(const std::shared_ptr<engine::ModelCoordinator>& coordinator);
// Clears the paused flag and the check throttle, then `ensure_provisioned`.
void resume_preparation(const std::shared_ptr<engine::ModelCoordinator>& coordinator);
void publish_provisioning_progress(engine::ModelCoordinator& coordinator, DownloadProgress& progress);

struct SetupStatus {
  engine::ModelStatus status;
  std::optional<engine::ModelCapability> capability;
  std::uint64_t bytes_on_disk = 0;
  std::optional<std::uint64_t> available_bytes;
};
Result<SetupStatus> setup_status(engine::ModelCoordinator& coordinator);

}  // namespace talvorin::ondevice::provisioning
