/*
 * Takes an audio import from admission to a saved session. start() runs admit() on its own thread,
 * which creates the session, registers a run and spawns a RunTask; the task waits for the single
 * conversion slot, streams encoded audio into the vault, publishes it and offers the samples to
 * transcription. The Run is what the service and the task share: cancel() and shutdown() request a
 * stop on it and wait until the task calls end(). An admitted import keeps its place from admit()
 * to the end of its task, whether it is queued or converting.
 */
#include "services/audio_import/import_service.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <stop_token>
#include <thread>

#include "core/tasks/own_thread.hpp"
#include "core/tasks/runtime.hpp"
#include "core/audio/archive_buffer.hpp"
#include "ondevice/encoders/parallel_encoder.hpp"
#include "services/audio_import/conversion.hpp"
#include "vault/recording/imports.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::audio_import {
namespace ds = domain::session;
namespace vi = vault::recording::imports;
using core::audio::probe::ProbedAudio;

namespace {

constexpr const char* kClosing = "Audio preparation is closing.";
constexpr const char* kClosedReason = "Audio preparation stopped when Talvorin closed. Choose the file again.";
constexpr const char* kUnregisteredReason = "Audio import stopped. Choose the file again.";
constexpr const char* kCancelledReason = "Audio import cancelled. Choose the file again.";
constexpr const char* kAdmissionLost = "Audio import admission stopped unexpectedly.";
// Imports of at least three minutes use the parallel encoder, provided the control allows more
// than one encoder.
constexpr std::uint32_t kParallelSeconds = 180;
constexpr auto kWaitStep = std::chrono::milliseconds(20);
constexpr std::array<std::uint32_t, 14> kEncoderRates = {8'000,  11'025, 12'000, 16'000, 22'050, 24'000,  32'000,
                                                         44'100, 48'000, 64'000, 88'200, 96'000, 176'400, 192'000};

// Converting leads either to Saving and Saved or to CancelRequested. Both moves are
// compare-exchanges from Converting, so a cancel() call and the start of saving cannot both win.
enum Phase : std::uint8_t { Converting, Saving, Saved, CancelRequested };

// A listed source rate is encoded unconverted: 44,100 stays 44,100, while 37,800 is not listed and
// goes to 48,000.
std::uint32_t encoder_rate(std::uint32_t source) {
  for (auto rate : kEncoderRates) {
    if (rate == source) return rate;
  }
  return kStoredRate;
}

}  // namespace

// The state a waiter shares with the task; the waiter keeps it by shared pointer even after the
// entry has left runs_.
struct ImportService::Run {
  std::stop_source cancel;
  std::atomic<std::uint8_t> phase{Converting};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    ended_cv.wait(lock, [&] { return ended; });
  }
};

// Everything one admitted import holds until it ends.
struct RunTask {
  std::shared_ptr<ImportService> service;
  std::shared_ptr<ImportService::Run> run;
  ProbedAudio probed;
  ds::SessionRecord session;
  std::string media_id;
  workflow::jobs::JobHandle job;
  std::optional<workflow::jobs::WorkspaceRun> registration;
  std::optional<vault::Vault::ReadGuard> access;
  EncoderFactory factory;
  RetainedChunks retained;
  std::optional<ondevice::encoders::PcmReservation> reservation;

  void operator()();
  Result<ds::SessionRecord> convert();
  void hand_to_transcription();
  Status wait_for_conversion_slot();
};

std::shared_ptr<ImportService> ImportService::create(Parts parts) {
  return std::shared_ptr<ImportService>(new ImportService(std::move(parts)));
}

EncoderFactory ImportService::encoder_factory(const ProbedAudio& probed) const {
  const std::uint32_t rate = encoder_rate(probed.sample_rate);
  const bool parallel = probed.duration_seconds >= kParallelSeconds && parts_.control->encoder_limit() > 1;
  // What the encoder needs is copied in, because convert() calls the factory later, on the task's
  // thread, after this method has returned.
  return [worker = parts_.worker, pressure = parts_.memory_pressure, rate, parallel](
             std::stop_token cancel, std::shared_ptr<ondevice::encoders::ImportControl> control,
             workflow::jobs::JobHandle job) -> Result<std::unique_ptr<ondevice::encoders::AudioEncoder>> {
    if (parallel) {
      ondevice::encoders::ParallelEncoder::Config config;
      config.control = control;
      config.cancel = cancel;
      config.pressure = pressure;
      config.activity = [job](bool active) mutable {
        if (active) {
          job.audio_import_active();
        } else {
          job.waiting(kPaused);
        }
      };
      config.rate = rate;
      config.executable = worker;
      return TRY(ondevice::encoders::ParallelEncoder::create(std::move(config)));
    }
    auto slot = TRY(control->acquire_encoder(cancel, [job]() mutable { job.waiting(kPaused); }));
    job.audio_import_active();
    ondevice::encoders::CaptureEncoder::Config config;
    config.cancel = cancel;
    config.observer = control->observe_pressure(pressure);
    config.utility = control->capture_flag();
    config.rate = rate;
    config.executable = worker;
    return TRY(ondevice::encoders::CaptureEncoder::configured(std::move(config)));
  };
}

Result<ds::SessionRecord> ImportService::start(ds::CreateSessionInput input, ProbedAudio probed,
                                               EncoderFactory factory) {
  return core::tasks::run_on_own_thread(
      [self = shared_from_this(), input = std::move(input), probed = std::move(probed),
       factory = std::move(factory)]() mutable {
        return self->admit(std::move(input), std::move(probed), std::move(factory));
      },
      WorkspaceError::internal(kAdmissionLost));
}

bool ImportService::take_admission() {
  core::base::MutexLock lock(admissions_mutex_);
  if (admitted_ >= kMaxAdmitted) return false;
  ++admitted_;
  return true;
}

void ImportService::release_admission() {
  core::base::MutexLock lock(admissions_mutex_);
  --admitted_;
}

Result<ds::SessionRecord> ImportService::admit(ds::CreateSessionInput input, ProbedAudio probed,
                                               EncoderFactory factory) {
  if (closing_.load(std::memory_order_acquire)) return std::unexpected(WorkspaceError::cancelled(kClosing));
  std::shared_lock gate(gate_);
  // Asked again under the gate. shutdown() sets closing_ and then waits for the gate exclusively,
  // so an admission past this point has either failed or put its run in runs_ by the time
  // shutdown() collects them.
  if (closing_.load(std::memory_order_acquire)) return std::unexpected(WorkspaceError::cancelled(kClosing));
  if (!take_admission()) {
    return std::unexpected(WorkspaceError::conflict("Wait for an audio import to finish before adding another."));
  }
  bool handed_over = false;
  // Gives the place back on an early return; once handed_over is set, the end of the task does it
  // instead.
  struct Permit {
    ImportService& service;
    bool& handed_over;
    ~Permit() {
      if (!handed_over) service.release_admission();
    }
  } permit{*this, handed_over};

  auto access = TRY(parts_.vault->try_access());
  auto created = TRY(vi::create_import_session(*parts_.vault, input, probed));
  // The session now exists in the vault, so a later refusal has to mark it failed or it would stay
  // behind as an unfinished import.
  const auto fail_created = [&](const char* reason) -> Status {
    return vi::fail_import(*parts_.vault, created.session.id, created.media_id, reason);
  };
  if (closing_.load(std::memory_order_acquire)) {
    TRY_VOID(fail_created(kClosedReason));
    return std::unexpected(WorkspaceError::cancelled(kClosing));
  }
  auto job = parts_.jobs->create_with_speaker(workflow::jobs::JobKind::audio_import(created.session.id), kJobTitle,
                                              std::nullopt);
  auto run = std::make_shared<Run>();
  auto registration = parts_.jobs->register_workspace_run(job, run->cancel, created.session.id);
  if (!registration) {
    const auto failed = fail_created(kUnregisteredReason);
    const WorkspaceError error = failed ? registration.error() : failed.error();
    job.finish_with(workflow::jobs::JobStatus::Failed, error.message(), error.message());
    return std::unexpected(error);
  }
  {
    // Listed before the thread starts: a task that ended first would find nothing to erase, and
    // the late entry would stay in runs_.
    core::base::MutexLock lock(runs_mutex_);
    runs_[job.id()] = run;
  }
  job.waiting(kQueued);
  handed_over = true;
  (void)core::tasks::runtime().spawn_thread(
      [task = RunTask{shared_from_this(), run, std::move(probed), created.session, created.media_id, job,
                      std::move(*registration), std::move(access), std::move(factory)}](std::stop_token) mutable {
        task();
      });
  return created.session;
}

Status RunTask::wait_for_conversion_slot() {
  std::unique_lock lock(service->conversion_mutex_);
  while (service->converting_) {
    if (run->cancel.stop_requested()) return std::unexpected(ondevice::encoders::import_cancelled());
    // A stop request does not signal this condition variable, so the wait is cut into 20 ms steps
    // to notice a cancel while queued.
    service->conversion_free_.wait_for(lock, kWaitStep);
  }
  // Asked once more, as the loop is skipped when the slot is free at once, and a stop may also
  // arrive with the wakeup.
  if (run->cancel.stop_requested()) return std::unexpected(ondevice::encoders::import_cancelled());
  service->converting_ = true;
  return {};
}

Result<ds::SessionRecord> RunTask::convert() {
  const auto cancel = run->cancel.get_token();
  auto& control = service->parts_.control;
  const auto pause = [this]() mutable { job.waiting(kPaused); };
  TRY_VOID(control->wait(cancel, pause));
  auto file = TRY(core::audio::import::open_source(probed));
  auto encoder = TRY(factory(cancel, control, job));
  ConvertOptions options;
  if (encoder->input_rate() != kStoredRate) options.native_rate = encoder->input_rate();
  options.cancel = cancel;
  // The copy is kept only when the budget holds the declared length (capped) and ten seconds.
  const auto& parts = service->parts_;
  if (parts.start_transcription && parts.pcm_budget && parts.transcription_ready && parts.transcription_ready()) {
    const std::uint64_t seconds = std::min(probed.duration_seconds, core::audio::probe::kMaxSeconds);
    // The same sum as the budget in convert_stream, and the two must stay equal: 60 s reserves
    // 960,000 + 160,000 = 1,120,000 samples. Were the other larger, more samples could be kept
    // than are reserved.
    reservation = parts.pcm_budget->reserve(seconds * std::uint64_t{kAnalysisRate} + 10 * kAnalysisRate);
  }
  options.retain_pcm = reservation.has_value();

  // Whole chunks go to the vault four at a time; the last, shorter one at the end.
  core::audio::archive::ArchiveBuffer archive;
  std::vector<std::uint8_t> batch;
  std::uint64_t batch_first = 0;
  vault::Vault& store = *service->parts_.vault;
  const auto write_batch = [&]() -> Status {
    if (batch.empty()) return {};
    TRY_VOID(vi::append_import_chunks(store, session.id, media_id, batch_first, batch, cancel));
    // Rounds up, so a short last chunk still counts: four whole chunks move batch_first from 0 to
    // 4, and a final two and a half chunks count as three.
    batch_first += (batch.size() + core::audio::archive::kChunkSize - 1) / core::audio::archive::kChunkSize;
    batch.clear();
    return {};
  };
  const core::audio::archive::ChunkCallback keep = [&](std::uint64_t, std::span<const std::uint8_t> bytes) -> Status {
    batch.insert(batch.end(), bytes.begin(), bytes.end());
    if (batch.size() >= vi::kMaxBatchBytes) return write_batch();
    return {};
  };
  const ondevice::encoders::AacSink sink = [&](std::span<const std::byte> bytes) -> Status {
    TRY(archive.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), keep));
    return {};
  };

  job.running("Preparing audio", 0, std::nullopt);
  auto converted = TRY(convert_stream(
      probed, file, *encoder,
      [this](std::uint8_t percent) mutable { job.running("Preparing audio", percent, std::nullopt); }, options,
      [&]() { return control->wait(cancel, pause); }, sink));
  const std::uint32_t delay = encoder->delay_frames();
  // The last partial chunk leaves the archive for batch here, so the final write has to come after
  // it, and both before publishing.
  TRY_VOID(archive.flush(keep));
  TRY_VOID(write_batch());
  auto metadata = TRY(archive.metadata());

  std::uint8_t expected = Converting;
  // Once the exchange succeeds, cancel() is refused. The stop token is tested as well, because
  // shutdown() requests a stop without touching phase.
  if (cancel.stop_requested() || !run->phase.compare_exchange_strong(expected, Saving)) {
    return std::unexpected(ondevice::encoders::import_cancelled());
  }
  job.running("Saving audio", 99, std::nullopt);
  vi::ImportPublication publication;
  publication.session_id = session.id;
  publication.media_id = media_id;
  publication.archive = std::move(metadata);
  publication.overview = {converted.peaks, converted.encoded_frames, converted.sample_rate};
  publication.encoder_delay_frames = delay;
  // Saving completes even when a cancel arrives meanwhile.
  auto published = TRY(vi::publish_import(store, probed, publication, std::stop_token{}));
  run->phase.store(Saved);
  // Handed over only after publishing; on a failure before this the copy is wiped together with
  // converted.
  retained = std::move(converted.retained);
  return published;
}

// The import stays complete whatever the transcription answers: the page can start it again.
void RunTask::hand_to_transcription() {
  // Moved into locals so that an early return below wipes the samples and gives up the
  // reservation.
  auto pcm = std::move(retained);
  auto held = std::move(reservation);
  const auto& parts = service->parts_;
  if (!parts.start_transcription || run->cancel.stop_requested()) return;
  if (parts.transcription_ready && !parts.transcription_ready()) return;
  if (!pcm.chunks.empty() && !held && parts.pcm_budget) {
    std::uint64_t samples = 0;
    for (const auto& chunk : pcm.chunks) samples += chunk.size();
    held = parts.pcm_budget->reserve(samples);
  }
  // Audio without its share of the budget is not passed on: the transcription decodes again.
  if (pcm.chunks.empty() || !held) {
    pcm.wipe();
    pcm.chunks.clear();
    // Audio that ran past its budget has lost its copy but still holds a reservation, which is
    // given up here.
    held.reset();
  }
  if (auto started = parts.start_transcription(session.id, std::move(pcm), std::move(held)); !started) {
    platform::log::warning("talvorin-import: transcription_admission_failed code={}", started.error().code());
  }
}

void RunTask::operator()() {
  Result<ds::SessionRecord> outcome = [&]() -> Result<ds::SessionRecord> {
    // On failure this returns before the slot is released below, so a task that never got it
    // cannot free another task's.
    TRY_VOID(wait_for_conversion_slot());
    auto converted = convert();
    {
      std::lock_guard lock(service->conversion_mutex_);
      service->converting_ = false;
    }
    service->conversion_free_.notify_all();
    return converted;
  }();
  if (outcome) {
    job.publish_result();
    job.complete(kReady);
    access.reset();  // the transcription takes its own
    hand_to_transcription();
  } else {
    // Read from the stop source, not from the error: whatever failed after a stop counts as a
    // cancel.
    const bool cancelled = run->cancel.stop_requested();
    const auto failed = vi::fail_import(*service->parts_.vault, session.id, media_id,
                                        cancelled ? kCancelledReason : outcome.error().message());
    job.publish_result();
    // Failing to mark the session outranks a cancel, and the job then ends as Failed with that
    // error.
    if (!failed) {
      job.finish_with(workflow::jobs::JobStatus::Failed, failed.error().message(), failed.error().message());
    } else if (cancelled) {
      job.finish_with(workflow::jobs::JobStatus::Cancelled, ondevice::encoders::import_cancelled().message(),
                      std::nullopt);
    } else {
      job.finish_with(workflow::jobs::JobStatus::Failed, outcome.error().message(), outcome.error().message());
    }
  }
  access.reset();
  {
    core::base::MutexLock lock(service->runs_mutex_);
    service->runs_.erase(job.id());
  }
  registration.reset();
  service->release_admission();
  auto ending = run;
  service.reset();
  // Waking the waiters comes last: when cancel() or shutdown() returns, the run entry,
  // registration, admission and this task's hold on the service are already gone.
  ending->end();
}

Status ImportService::cancel(const std::string& job_id) {
  std::shared_ptr<Run> run;
  {
    // The map lock must be released before the wait below, because the task takes it to remove its
    // entry before calling end().
    core::base::MutexLock lock(runs_mutex_);
    auto found = runs_.find(job_id);
    if (found == runs_.end())
      return std::unexpected(WorkspaceError::conflict("This audio import has already finished."));
    run = found->second;
  }
  std::uint8_t phase = Converting;
  // A failed exchange leaves the actual value in phase: CancelRequested means an earlier cancel()
  // got here first, and this call joins the wait; Saving and Saved are refused.
  if (!run->phase.compare_exchange_strong(phase, CancelRequested) && phase != CancelRequested) {
    return std::unexpected(WorkspaceError::conflict("The audio is finishing saving or has already been saved."));
  }
  run->cancel.request_stop();
  run->wait();
  return {};
}

void ImportService::shutdown() {
  closing_.store(true, std::memory_order_release);
  // Waits for admissions in progress to leave. Tasks do not take gate_, so holding it during the
  // waits below cannot block them.
  std::unique_lock gate(gate_);
  std::vector<std::shared_ptr<Run>> runs;
  {
    core::base::MutexLock lock(runs_mutex_);
    for (auto& [id, run] : runs_) runs.push_back(run);
  }
  // The stops go out first, so the imports wind down side by side instead of one after another.
  for (auto& run : runs) run->cancel.request_stop();
  for (auto& run : runs) run->wait();
}

}  // namespace talvorin::services::audio_import
