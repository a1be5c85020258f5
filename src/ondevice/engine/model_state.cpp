/*
 * Keeps what the page and the background tasks share about the models: the state, the ready flags,
 * the job handles and the stop sources. Changes to the state and the flags are made under their
 * own mutex and announced after it is released. Stopping is by request only: the methods signal
 * the tokens and return without waiting for the work to end or emptying its slot.
 */
#include "ondevice/engine/model_state.hpp"

#include <ranges>
#include <vector>

#include "ondevice/models/model_manifest.hpp"

namespace talvorin::ondevice::engine {

namespace {

bool& flag(ModelCapabilities& ready, ModelCapability capability) {
  switch (capability) {
    case ModelCapability::Transcription:
      return ready.transcription;
    case ModelCapability::MoodAnalysis:
      return ready.mood_analysis;
    case ModelCapability::Summary:
      return ready.summary;
    case ModelCapability::SearchAndLearning:
      return ready.search_and_learning;
    case ModelCapability::VoiceRecognition:
      return ready.voice_recognition;
  }
  // Reached only by a value that no case names.
  return ready.transcription;
}

bool still_running(const workflow::jobs::JobManager& jobs, const workflow::jobs::JobHandle& handle) {
  // A job the manager has no record of counts as not running, so `begin_job` goes on to restart or
  // replace it.
  const auto record = jobs.get(handle.id());
  return record &&
         (record->status == workflow::jobs::JobStatus::Queued || record->status == workflow::jobs::JobStatus::Running);
}

}  // namespace

ModelCoordinatorState::ModelCoordinatorState(std::filesystem::path models,
                                             std::shared_ptr<workflow::jobs::JobManager> jobs,
                                             std::shared_ptr<workflow::events::WorkspaceEvents> events,
                                             std::optional<std::string> unsupported_reason)
    : models_(std::move(models)), jobs_(std::move(jobs)), events_(std::move(events)) {
  // The starting state is set directly, without an announcement.
  if (unsupported_reason) {
    state_ = domain::speech::ModelUnsupported{std::move(*unsupported_reason)};
  } else {
    state_ = domain::speech::ModelChecking{};
  }
}

ModelState ModelCoordinatorState::state() const {
  core::base::MutexLock lock(state_mutex_);
  return state_;
}

void ModelCoordinatorState::set_state(ModelState next) {
  {
    core::base::MutexLock lock(state_mutex_);
    // Setting an equal state again ends here without an event.
    if (state_ == next) return;
    state_ = std::move(next);
  }
  events_->mark_model_changed();
}

ProvisionOutcome ModelCoordinatorState::fail_state(std::string message) {
  set_state(domain::speech::ModelFailed{std::move(message), true});
  return ProvisionOutcome::Failed;
}

void ModelCoordinatorState::mark_ready(ModelCapability capability) {
  {
    core::base::MutexLock lock(ready_mutex_);
    flag(ready_, capability) = true;
  }
  // Unlike `set_state`, this announces even when the flag was already set. Nothing in this class
  // turns a flag off again.
  events_->mark_model_changed();
}

bool ModelCoordinatorState::is_ready(ModelCapability capability) const {
  core::base::MutexLock lock(ready_mutex_);
  return ready_.has(capability);
}

Status ModelCoordinatorState::require_ready(ModelCapability capability) const {
  // `is_ready` has released the ready mutex before the state mutex is taken; holding it would
  // reverse the lock order. A ready capability passes whatever the overall state says.
  if (is_ready(capability)) return {};
  core::base::MutexLock lock(state_mutex_);
  if (const auto* unsupported = std::get_if<domain::speech::ModelUnsupported>(&state_)) {
    return std::unexpected(WorkspaceError::model_unavailable(unsupported->reason));
  }
  return std::unexpected(WorkspaceError::model_unavailable(kModelsNotReady));
}

ModelStatus ModelCoordinatorState::status() const {
  ModelStatus status;
  {
    // Both locks are held together, so the state and the flags in one status belong to the same
    // moment.
    core::base::MutexLock state_lock(state_mutex_);
    status.state = state_;
    core::base::MutexLock ready_lock(ready_mutex_);
    status.capabilities = ready_;
  }
  status.total_bytes = models::pack_total_bytes();
  for (const auto& entry : models::manifest()) status.models.push_back(entry.to_info());
  return status;
}

workflow::jobs::JobHandle ModelCoordinatorState::begin_job(const workflow::jobs::JobKind& kind) {
  // Every kind other than a download is treated as preparation and uses that slot.
  const bool download = kind.type == workflow::jobs::JobType::ModelDownload;
  const char* label = download ? "Download on-device models" : "Prepare on-device models";
  const workflow::jobs::JobKind slot_kind =
      download ? workflow::jobs::JobKind::model_download() : workflow::jobs::JobKind::model_preparation();
  // Held from the look at the slot until it is filled, so two callers at once cannot each create a
  // job for it.
  core::base::MutexLock lock(provisioning_mutex_);
  auto& slot = download ? provisioning_.download_job : provisioning_.preparation_job;
  if (slot && still_running(*jobs_, *slot)) return *slot;
  std::optional<workflow::jobs::JobHandle> handle;
  // A download that starts again says at once that it waits for a connection; until then the page
  // keeps its last words, not a queued job that moves for a moment.
  if (slot) handle = jobs_->restart(slot->id(), !download);
  // Covers both an empty slot and a restart that gave no handle.
  if (!handle) handle = jobs_->create_with_speaker(slot_kind, label, std::nullopt);
  slot = handle;
  return *handle;
}

bool ModelCoordinatorState::workspace_busy() const {
  core::base::MutexLock lock(provisioning_mutex_);
  // Only a run in progress counts; a pending wait for the next run does not make the workspace
  // busy.
  return provisioning_.run != nullptr;
}

std::optional<ModelCapability> ModelCoordinatorState::provisioning_capability() const {
  core::base::MutexLock lock(capability_mutex_);
  return provisioning_capability_;
}

void ModelCoordinatorState::set_provisioning_capability(std::optional<ModelCapability> capability) {
  core::base::MutexLock lock(capability_mutex_);
  provisioning_capability_ = capability;
}

std::stop_token ModelCoordinatorState::preparation_abort_token() const {
  core::base::MutexLock lock(abort_mutex_);
  return preparation_abort_.get_token();
}

void ModelCoordinatorState::renew_preparation_abort() {
  core::base::MutexLock lock(abort_mutex_);
  // A stop source cannot be reset, so a new one takes its place. Tokens handed out earlier stay
  // with the old source and stay stopped, so work that starts after the renewal has to fetch its
  // token again.
  preparation_abort_ = std::stop_source();
}

void ModelCoordinatorState::cancel_cache_repair() {
  core::base::MutexLock lock(repair_mutex_);
  if (cache_repair_) cache_repair_->token->request_stop();
}

void ModelCoordinatorState::pause_download() {
  // The flag goes up before any stop is requested, so work that wakes from one of these stops
  // already finds the pause set.
  set_download_paused(true);
  cancel_cache_repair();
  core::base::MutexLock lock(provisioning_mutex_);
  // Stop callbacks registered on this token run on this thread inside the call, with the
  // provisioning mutex held; one that used `with_provisioning` would deadlock.
  if (provisioning_.run) provisioning_.run->request_stop();
  if (provisioning_.retry_timer) provisioning_.retry_timer->request_stop();
}

void ModelCoordinatorState::cancel_preparation_for_workspace_release() {
  pause_download();
  core::base::MutexLock lock(abort_mutex_);
  // Tokens fetched from now on are already stopped, until `renew_preparation_abort` puts in a new
  // source.
  preparation_abort_.request_stop();
}

void ModelCoordinatorState::clear_pause_and_throttle() {
  // Lifts the pause only: it starts no run and leaves a stopped preparation-abort source as it is.
  set_download_paused(false);
  core::base::MutexLock lock(not_before_mutex_);
  check_not_before_.reset();
}

}  // namespace talvorin::ondevice::engine
