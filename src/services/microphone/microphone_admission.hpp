// MicrophoneAdmission: the one microphone, given to one feature at a time (recording, the
// microphone test, dictation, voice enrollment). A starting recording first claims it with a
// RecordingRequest, which holds the others back while the current holder lets go.
// Thread-safe: the state sits under one plain lock held for a few instructions; leases and
// requests may be dropped on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace talvorin::services::microphone {

enum class MicrophoneUse : std::uint8_t { Recording = 0, Preview = 1, Dictation = 2, VoiceEnrollment = 3 };

struct MicrophoneBusy {
  MicrophoneUse holder;
};

class MicrophoneAdmission;

// Proof that its owner holds the microphone; dropping it frees the microphone.
class MicrophoneLease {
 public:
  MicrophoneLease(MicrophoneLease&& other) noexcept : admission_(std::move(other.admission_)) {}
  MicrophoneLease& operator=(MicrophoneLease&& other) noexcept;
  MicrophoneLease(const MicrophoneLease&) = delete;
  ~MicrophoneLease() { release(); }

 private:
  friend class MicrophoneAdmission;
  explicit MicrophoneLease(std::shared_ptr<MicrophoneAdmission> admission) : admission_(std::move(admission)) {}
  void release();
  std::shared_ptr<MicrophoneAdmission> admission_;
};

// Proof that a recording start has claimed the microphone ahead of the other uses.
class RecordingRequest {
 public:
  RecordingRequest(RecordingRequest&& other) noexcept : admission_(std::move(other.admission_)) {}
  RecordingRequest& operator=(RecordingRequest&&) = delete;
  RecordingRequest(const RecordingRequest&) = delete;
  ~RecordingRequest();

 private:
  friend class MicrophoneAdmission;
  explicit RecordingRequest(std::shared_ptr<MicrophoneAdmission> admission) : admission_(std::move(admission)) {}
  std::shared_ptr<MicrophoneAdmission> admission_;
};

class MicrophoneAdmission : public std::enable_shared_from_this<MicrophoneAdmission> {
 public:
  static std::shared_ptr<MicrophoneAdmission> create() {
    return std::shared_ptr<MicrophoneAdmission>(new MicrophoneAdmission);
  }

  std::expected<MicrophoneLease, MicrophoneBusy> try_acquire(MicrophoneUse use);
  std::expected<RecordingRequest, MicrophoneBusy> request_recording();
  std::optional<MicrophoneUse> holder();

 private:
  friend class MicrophoneLease;
  friend class RecordingRequest;
  MicrophoneAdmission() = default;

  std::mutex mutex_;
  bool recording_requested_ = false;
  std::optional<MicrophoneUse> holder_;
};

}  // namespace talvorin::services::microphone
