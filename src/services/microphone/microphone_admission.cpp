/*
 * Lets one use hold the microphone at a time, through a lease that frees it on release. A
 * recording request sets a separate flag that keeps new non-recording uses out until the request
 * is destroyed, and a mutex guards both states.
 */
#include "services/microphone/microphone_admission.hpp"

#include <utility>

namespace talvorin::services::microphone {

MicrophoneLease& MicrophoneLease::operator=(MicrophoneLease&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
  }
  return *this;
}

void MicrophoneLease::release() {
  if (!admission_) return;
  // The local pointer keeps the admission, and with it the mutex, alive until the lock is
  // released.
  auto admission = std::exchange(admission_, nullptr);
  std::lock_guard lock(admission->mutex_);
  admission->holder_.reset();
}

RecordingRequest::~RecordingRequest() {
  if (!admission_) return;
  std::lock_guard lock(admission_->mutex_);
  admission_->recording_requested_ = false;
}

std::expected<MicrophoneLease, MicrophoneBusy> MicrophoneAdmission::try_acquire(MicrophoneUse use) {
  std::lock_guard lock(mutex_);
  if (use != MicrophoneUse::Recording && recording_requested_)
    return std::unexpected(MicrophoneBusy{MicrophoneUse::Recording});
  if (holder_) return std::unexpected(MicrophoneBusy{*holder_});
  holder_ = use;
  return MicrophoneLease(shared_from_this());
}

std::expected<RecordingRequest, MicrophoneBusy> MicrophoneAdmission::request_recording() {
  std::lock_guard lock(mutex_);
  // Another use holding the microphone is no obstacle: the request succeeds, and recording can
  // acquire once that lease ends.
  if (recording_requested_ || holder_ == MicrophoneUse::Recording) {
    return std::unexpected(MicrophoneBusy{MicrophoneUse::Recording});
  }
  recording_requested_ = true;
  return RecordingRequest(shared_from_this());
}

std::optional<MicrophoneUse> MicrophoneAdmission::holder() {
  std::lock_guard lock(mutex_);
  return holder_;
}

}  // namespace talvorin::services::microphone
