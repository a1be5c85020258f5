// ImportService: turns a chosen audio file into a session. It admits the import (at most
// eight at a time), creates the session "Importing", converts the file in the background as
// the visible job "Prepare uploaded audio" (one conversion at a time, pausing while a
// recording starts or memory is short), appends the encoded audio to the vault as it is
// produced and publishes it ("Audio ready"), then hands the session to its final transcription
// with the 16 kHz copy kept during the conversion; a failure or cancellation fails the import and
// removes what was stored.
//
// Thread-safe. Admission runs on a thread of its own (it completes even if the caller stops
// waiting); each admitted import runs on its own thread until it ends. Each mutex guards the
// members listed under it (GUARDED_BY, checked by clang's build, but for the shared gate and the
// conversion slot, whose waits need the standard mutexes). Lock order: `gate_` (shared,
// admission only; exclusive in shutdown) before `admissions_mutex_` and `runs_mutex_`; those
// two are never held together nor across a wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "core/base/thread_annotations.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "core/audio/probed_audio.hpp"
#include "ondevice/encoders/audio_encoder.hpp"
#include "ondevice/encoders/encoder.hpp"
#include "ondevice/encoders/import_control.hpp"
#include "ondevice/encoders/import_profile.hpp"
#include "services/audio_import/conversion.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::audio_import {

inline constexpr std::size_t kMaxAdmitted = 8;
inline constexpr const char* kJobTitle = "Prepare uploaded audio";
inline constexpr const char* kQueued = "Queued for audio preparation.";
inline constexpr const char* kPaused = "Paused during recording or memory pressure.";
inline constexpr const char* kReady = "Audio is ready.";

using EncoderFactory = std::function<Result<std::unique_ptr<ondevice::encoders::AudioEncoder>>(
    std::stop_token, std::shared_ptr<ondevice::encoders::ImportControl>, workflow::jobs::JobHandle)>;

class ImportService : public std::enable_shared_from_this<ImportService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<workflow::jobs::JobManager> jobs;
    std::shared_ptr<ondevice::encoders::ImportControl> control;  // shared with the recording service
    ondevice::capture::ExecutableLookup worker;
    // Told when the encoders' memory pressure comes or goes (the engine worker listens).
    std::function<void(bool)> memory_pressure;
    // The session's final transcription once its audio is ready. `ready` says whether
    // transcription can run now; only then, and only when `pcm_budget` holds its declared length,
    // is the 16 kHz copy kept. `start` takes the session and that copy with its share of the
    // budget (empty and none when no copy was kept). Both may be empty: no hand-over.
    std::function<bool()> transcription_ready;
    std::function<Status(const std::string& session_id, RetainedChunks pcm,
                         std::optional<ondevice::encoders::PcmReservation> reservation)>
        start_transcription;
    std::shared_ptr<ondevice::encoders::ImportPcmBudget> pcm_budget;
  };
  static std::shared_ptr<ImportService> create(Parts parts);

  // The encoder the import of this file will use: one encoder child, or several in parallel
  // for three minutes or more when the machine allows more than one.
  EncoderFactory encoder_factory(const core::audio::probe::ProbedAudio& probed) const;
  // The new session in the status "Importing"; the conversion continues in the background.
  Result<domain::session::SessionRecord> start(domain::session::CreateSessionInput input,
                                               core::audio::probe::ProbedAudio probed, EncoderFactory factory);
  // Stops an admitted import and returns once it has ended.
  Status cancel(const std::string& job_id);
  // Stops admitting, cancels every import and waits until each has ended.
  void shutdown();

  struct Run;

 private:
  explicit ImportService(Parts parts) : parts_(std::move(parts)) {}
  Result<domain::session::SessionRecord> admit(domain::session::CreateSessionInput input,
                                               core::audio::probe::ProbedAudio probed, EncoderFactory factory);
  bool take_admission();
  void release_admission();

  Parts parts_;
  std::atomic<bool> closing_{false};
  // Held shared by each admission and exclusively by the shutdown, so none is admitted after it.
  std::shared_mutex gate_;
  // How many imports are admitted and not yet ended.
  core::base::Mutex admissions_mutex_;
  std::size_t admitted_ GUARDED_BY(admissions_mutex_) = 0;
  // The imports running, by job id.
  core::base::Mutex runs_mutex_;
  std::map<std::string, std::shared_ptr<Run>> runs_ GUARDED_BY(runs_mutex_);
  // One conversion at a time.
  std::mutex conversion_mutex_;
  std::condition_variable conversion_free_;
  bool converting_ = false;  // under conversion_mutex_

  friend struct RunTask;
};

}  // namespace talvorin::services::audio_import
