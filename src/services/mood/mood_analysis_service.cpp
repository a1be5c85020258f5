/*
 * Runs the mood analysis of one speaker in a session as a background job. `start` and
 * `restart_job` check what is needed, open a run in the vault and pass it to `launch`, which
 * registers it, checks consent and starts `run_task`. There `analyse` lets one thread tokenize
 * lines while its own loop sends the batches through `classify` and averages the scores into one
 * moment per line, then stores them. A run that was opened but not stored must be given back with
 * `release_run`. Copies of one stop source connect `cancel` with all the waiting steps.
 */
#include "services/mood/mood_analysis_service.hpp"

#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/mood/mood.hpp"
#include "domain/mood/mood_inputs.hpp"
#include "ondevice/models/model_paths.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"
#include "services/mood/batch_channel.hpp"
#include "vault/consent/consent.hpp"
#include "vault/sessions/transcription_runs.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::mood {

using Clock = std::chrono::steady_clock;

namespace detail {
// Sums over all batches of a run. `classify` counts only attempts that finished; time spent in a
// preempted attempt appears in neither `classify` nor `queue_wait`.
struct ClassificationTimings {
  std::uint64_t windows = 0;
  std::uint64_t batches = 0;
  std::uint32_t preemptions = 0;
  std::chrono::steady_clock::duration queue_wait{};
  std::chrono::steady_clock::duration worker_wait{};
  std::chrono::steady_clock::duration model_load{};
  std::chrono::steady_clock::duration transfer{};
  std::chrono::steady_clock::duration classify{};
};

}  // namespace detail

namespace {

using detail::ClassificationTimings;
using std::chrono::milliseconds;

constexpr std::string_view kRequestStopped = "The mood analysis request stopped unexpectedly.";
constexpr std::string_view kCancelled = "Mood analysis cancelled.";
constexpr std::string_view kReady = "Mood analysis ready.";
constexpr std::string_view kDidNotStart = "Mood analysis did not start.";
constexpr std::string_view kPreparingWords = "Preparing words";
constexpr std::string_view kAnalysingWords = "Analysing words";
constexpr std::string_view kSaving = "Saving mood analysis";

WorkspaceError cancelled() { return WorkspaceError::cancelled(std::string(kCancelled)); }
WorkspaceError task_stopped() { return WorkspaceError::internal(std::string(core::tasks::kTaskStoppedMessage)); }
WorkspaceError no_longer_listed() { return WorkspaceError::not_found("This job is no longer listed."); }

// Work the caller waits for but must not stop by going away: a thread of its own.
template <class Work>
auto detached(Work work) -> decltype(work()) {
  return core::tasks::run_on_own_thread(std::move(work), WorkspaceError::internal(std::string(kRequestStopped)));
}

// Cuts off the fraction, so 1.9 ms is logged as 1.
std::int64_t ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

using Channel = BatchChannel<WindowBatch>;

// The tokenizing step: the lines' windows in batches of at most 16, sent in line order.
Status tokenize_lines(const EmotionTokenizer& tokenizer,
                      const std::vector<domain::session::TranscriptLineRecord>& lines, Channel& channel,
                      std::stop_token token) {
  WindowBatch batch;
  for (const auto& line : lines) {
    if (token.stop_requested()) return std::unexpected(cancelled());
    auto windows = TRY(tokenizer.windows(line.text));
    // A line without windows would yield no moment, and the run must end with exactly one moment
    // per line.
    if (windows.empty()) return std::unexpected(WorkspaceError::validation("This speaker has no words to analyse."));
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (token.stop_requested()) return std::unexpected(cancelled());
      // The last flag tells the receiver when a line is complete, since batches ignore line
      // borders: a line of 20 windows that opens a batch of 16 puts 16 windows there and 4 in the
      // next, with the flag on the 20th.
      batch.push_back(
          TokenizedWindow{line.id, line.start_seconds, line.end_seconds, windows[i], i + 1 == windows.size()});
      if (batch.size() == kBatchWindows) {
        // A failed send means cancellation or that the loop has given up; in the second case
        // `analyse` reports the loop's own error instead of this one.
        if (!channel.send(std::move(batch), token)) return std::unexpected(cancelled());
        // Gives the moved-from batch a known empty state before it is filled again.
        batch = {};
      }
    }
  }
  // The last batch is usually not full and has not been sent by the loop.
  if (!batch.empty() && !channel.send(std::move(batch), token)) return std::unexpected(cancelled());
  return {};
}

// Takes counts, durations and the compute units only, so no transcript text or ids get into the
// log.
void log_run(const ClassificationTimings& t, platform::log::Token compute_units, std::size_t lines,
             Clock::duration save, Clock::duration tokenizer_load, Clock::duration total) {
  platform::log::info(
      "mood batches={} classifyMs={} computeUnits={} lines={} modelLoadMs={} preemptions={} queueWaitMs={} "
      "saveMs={} tokenizerLoadMs={} totalMs={} transferMs={} windows={} workerWaitMs={}",
      t.batches, ms(t.classify), compute_units, lines, ms(t.model_load), t.preemptions, ms(t.queue_wait), ms(save),
      ms(tokenizer_load), ms(total), ms(t.transfer), t.windows, ms(t.worker_wait));
}

}  // namespace

// Shared between `launch` and the task thread, and kept alive by the task until the run has ended.
// Copies of `token` share one stop state, so a stop requested through the entry in `runs_` is seen
// here.
struct MoodAnalysisService::RunState {
  workflow::jobs::JobHandle handle;
  vault::mood::MoodRun run;
  std::stop_source token;
  std::optional<workflow::jobs::WorkspaceRun> registration;
  Clock::time_point launched;
  detail::ClassificationTimings timings;
};

std::shared_ptr<MoodAnalysisService> MoodAnalysisService::create(
    std::shared_ptr<vault::Vault> vault, std::shared_ptr<ondevice::engine::ModelCoordinator> models,
    std::shared_ptr<workflow::jobs::JobManager> jobs) {
  return std::shared_ptr<MoodAnalysisService>(
      new MoodAnalysisService(std::move(vault), std::move(models), std::move(jobs)));
}

// Takes its own vault access, as `start` has already handed its first one to the audio check.
Result<vault::mood::MoodRun> MoodAnalysisService::begin(const std::string& session_id, const std::string& speaker_id) {
  auto access = TRY(vault_->try_access());
  return core::tasks::workspace_blocking(std::move(access), [vault = vault_, session_id, speaker_id] {
    return vault::mood::begin_mood_analysis(*vault, domain::mood::StartMoodAnalysisInput{session_id, speaker_id});
  });
}

Result<JobRecord> MoodAnalysisService::start(std::string session_id, std::string speaker_id) {
  // Taken before the thread is made, so a refused access returns to the caller at once.
  auto access = TRY(vault_->try_access());
  return detached([self = shared_from_this(), access = std::move(access), session_id = std::move(session_id),
                   speaker_id = std::move(speaker_id)]() mutable -> Result<JobRecord> {
    TRY_VOID(core::tasks::workspace_blocking(std::move(access), [vault = self->vault_, session_id] {
      return vault::sessions::require_session_audio(*vault, session_id);
    }));
    // Checked before the run is opened, so that a failure here leaves nothing to release.
    TRY_VOID(self->models_->state().require_ready(domain::speech::ModelCapability::MoodAnalysis));
    auto run = TRY(self->begin(session_id, speaker_id));
    // The speaker id goes along with the job because `restart_job` has to find it again in the
    // record.
    auto handle = self->jobs_->create_with_speaker(workflow::jobs::JobKind::mood_analysis(session_id),
                                                   std::string(kJobLabel), speaker_id);
    return self->launch(std::move(handle), std::move(run));
  });
}

// `expected` is the one status the job may be restarted from: `resume_after_unlock` passes Paused,
// and a job in another status is refused before anything is opened.
Result<JobRecord> MoodAnalysisService::restart_job(std::string job_id, workflow::jobs::JobStatus expected) {
  auto access = TRY(vault_->try_access());
  return detached([self = shared_from_this(), access = std::move(access), job_id = std::move(job_id),
                   expected]() -> Result<JobRecord> {
    auto record = self->jobs_->get(job_id);
    if (!record) return std::unexpected(no_longer_listed());
    if (record->kind.type != workflow::jobs::JobType::MoodAnalysis) {
      return std::unexpected(WorkspaceError::validation("This is not a mood analysis job."));
    }
    if (record->status != expected) {
      return std::unexpected(WorkspaceError::conflict("Only mood analysis that failed can be tried again."));
    }
    TRY_VOID(self->models_->state().require_ready(domain::speech::ModelCapability::MoodAnalysis));
    if (!record->mood_speaker_id || record->mood_speaker_id->empty()) {
      return std::unexpected(WorkspaceError::conflict("Choose a speaker and start mood analysis again."));
    }
    auto run = TRY(self->begin(record->kind.session_id, *record->mood_speaker_id));
    auto handle = self->jobs_->restart(job_id);
    // The status may have changed since it was compared above. The run is already open by now, so
    // it has to be given back before returning.
    if (!handle) {
      self->release_run(run.identity);
      return std::unexpected(WorkspaceError::conflict("This mood analysis is already running."));
    }
    return self->launch(std::move(*handle), std::move(run));
  });
}

// Restarts the paused jobs one after the other. A job that cannot restart is marked Failed with
// the reason, and the rest are still tried; other kinds of job are left alone.
void MoodAnalysisService::resume_after_unlock(const std::vector<workflow::jobs::JobHandle>& handles) {
  for (auto handle : handles) {
    const auto record = jobs_->get(handle.id());
    if (!record || record->kind.type != workflow::jobs::JobType::MoodAnalysis) continue;
    if (auto resumed = restart_job(handle.id(), workflow::jobs::JobStatus::Paused); !resumed) {
      handle.finish_with(workflow::jobs::JobStatus::Failed, resumed.error().message(), resumed.error().message());
    }
  }
}

// Only asks the run to stop and does not wait. `run_task` sets the final status later, so the
// returned record may still show the job as running. A job without an entry in `runs_` just has
// its record returned.
Result<JobRecord> MoodAnalysisService::cancel(std::string_view job_id) {
  std::lock_guard lock(runs_mutex_);
  if (auto it = runs_.find(job_id); it != runs_.end()) it->second.token.request_stop();
  auto record = jobs_->get(job_id);
  if (!record) return std::unexpected(no_longer_listed());
  return *record;
}

void MoodAnalysisService::release_run(const vault::mood::MoodRunIdentity& run) {
  auto released = core::tasks::blocking(
      [vault = vault_, run]() -> Result<bool> { return vault::mood::finish_mood_run(*vault, run); });
  // A failure is only logged, because the callers are already ending the run and have their own
  // outcome to report.
  if (!released) {
    platform::log::warning("mood run could not be reset ({})", released.error().code());
  }
}

std::size_t MoodAnalysisService::running() const {
  std::lock_guard lock(runs_mutex_);
  return runs_.size();
}

Result<JobRecord> MoodAnalysisService::launch(workflow::jobs::JobHandle handle, vault::mood::MoodRun run) {
  auto state = std::make_shared<RunState>(RunState{handle, std::move(run), {}, std::nullopt, Clock::now(), {}});
  // Read before the task starts, so the caller gets the job as it was at launch, not its later
  // progress.
  auto record = jobs_->get(handle.id());
  if (!record) {
    release_run(state->run.identity);
    return std::unexpected(WorkspaceError::internal("The mood job was not recorded."));
  }
  // Called on the spot, so that TRY leaves only this lambda and every failure passes through the
  // one clean-up below.
  auto launched = [&]() -> Status {
    state->registration.emplace(
        TRY(jobs_->register_workspace_run(handle, state->token, state->run.identity.session_id)));
    auto access = TRY(vault_->try_access());
    return core::tasks::workspace_blocking(
        std::move(access), [vault = vault_, session = state->run.identity.session_id] {
          return vault::consent::require_session_consent(*vault, session,
                                                         domain::consent::ConsentScope::TranscriptionAndAnalysis);
        });
  }();
  if (!launched) {
    release_run(state->run.identity);
    handle.finish_with(workflow::jobs::JobStatus::Cancelled, std::string(kDidNotStart), std::nullopt);
    // Dropped last, as in `run_task`: the registration stands until the run is released and the
    // job has its final status.
    state->registration.reset();
    return std::unexpected(launched.error());
  }
  {
    // The entry must be there before the task starts; a run that ended very quickly would
    // otherwise find nothing to erase, and its entry would stay. A restarted job may replace the
    // entry of its previous run, which is why the generation is stored with it.
    std::lock_guard lock(runs_mutex_);
    runs_.insert_or_assign(handle.id(), RunEntry{state->token, state->run.identity.generation});
  }
  (void)core::tasks::runtime().spawn_thread(
      [self = shared_from_this(), state](std::stop_token) { self->run_task(state); });
  return *record;
}

// Scores one batch and starts it again from the beginning each time the engine is taken away for
// other work. It returns scores for the whole batch or an error, never a part. `percent` is the
// progress to show again once waiting is over.
Result<ondevice::engine::EmotionOutput> MoodAnalysisService::classify(RunState& state, const WindowBatch& batch,
                                                                      std::uint8_t percent) {
  const std::stop_token token = state.token.get_token();
  std::vector<domain::mood::TokenWindow> windows;
  windows.reserve(batch.size());
  for (const auto& item : batch) windows.push_back(item.window);
  const auto paths = ondevice::models::emotion_paths(models_->state().models_folder());
  while (true) {
    const auto queued = Clock::now();
    // Built anew for each attempt but always with the launch time of the run, so a preempted batch
    // does not queue as newer work.
    ondevice::engine::EngineWork work{state.handle.id(), state.launched, kMoodPriority,
                                      domain::speech::EngineWorkKind::MoodAnalysis};
    auto lease = TRY(models_->acquire_work(
        work, token, [&](std::size_t position) { state.handle.queued_behind(position, std::nullopt); }));
    state.timings.queue_wait += Clock::now() - queued;
    state.handle.running(std::string(kAnalysingWords), percent, std::nullopt);
    const auto began = Clock::now();
    auto attempt = models_->execute_attempt(lease, token, [&](std::stop_token stop) {
      return ondevice::engine::classify_emotion(models_->sidecar(), paths, windows, stop);
    });
    if (attempt.is_done()) {
      // The engine is given up before the result is handled, so other work need not wait for the
      // averaging.
      lease.release();
      state.timings.classify += Clock::now() - began;
      return attempt.take();
    }
    const bool preempted = attempt.is_preempted();
    // An unfinished attempt passes its lease on here instead of releasing it; the batch is tried
    // again only if this succeeds.
    TRY_VOID(models_->reap_after_attempt(std::move(lease)));
    if (!preempted)
      return std::unexpected(WorkspaceError::cancelled(std::string(ondevice::engine::kAttemptCancelledMessage)));
    // Stops at the largest value instead of wrapping to zero.
    if (state.timings.preemptions < UINT32_MAX) ++state.timings.preemptions;
  }
}

// Runs the tokenizing step and the classifying loop; true when the moments were stored.
Result<bool> MoodAnalysisService::analyse(RunState& state) {
  const std::stop_token token = state.token.get_token();
  auto& handle = state.handle;
  const auto& lines = state.run.lines;
  if (token.stop_requested()) return std::unexpected(cancelled());
  handle.running(std::string(kPreparingWords), 0, std::nullopt);
  const auto paths = ondevice::models::emotion_paths(models_->state().models_folder());
  const auto load_began = Clock::now();
  auto tokenizer = TRY(core::tasks::blocking([folder = paths.model_dir] { return EmotionTokenizer::load(folder); }));
  const auto tokenizer_load = Clock::now() - load_began;

  // Declared before the thread, as is `tokenized`, because the thread uses both by reference and
  // they must outlive it.
  Channel channel(kChannelBatches);
  Status tokenized;
  std::jthread tokenizing([&, stop = token] {
    try {
      tokenized = tokenize_lines(tokenizer, lines, channel, stop);
    } catch (...) {
      // An exception leaving a thread's function would end the whole process, so it becomes an
      // ordinary error.
      tokenized = std::unexpected(WorkspaceError::internal(std::string(kLinePreparationFailed)));
    }
    // Reached on success and on failure alike; without it the loop would wait forever for another
    // batch.
    channel.close();
  });
  handle.running(std::string(kAnalysingWords), 0, std::nullopt);

  std::vector<domain::mood::MoodMoment> moments;
  moments.reserve(lines.size());
  std::vector<std::array<float, domain::mood::kLabelCount>> rows;
  // Keeps the division valid for a run without lines. With 30 lines and 7 finished, 700 / 30 shows
  // as 23 percent.
  const std::size_t denominator = lines.size() < 2 ? 1 : lines.size();
  auto loop = [&]() -> Status {
    while (true) {
      std::optional<WindowBatch> batch;
      const auto received = channel.receive(batch, token);
      if (received == Channel::Received::Cancelled) return std::unexpected(cancelled());
      if (received == Channel::Received::End) return {};
      if (batch->empty() || batch->size() > kBatchWindows) {
        return std::unexpected(WorkspaceError::internal("The emotion batch exceeds its limits."));
      }
      auto scored = TRY(classify(state, *batch, static_cast<std::uint8_t>(moments.size() * 100 / denominator)));
      ++state.timings.batches;
      state.timings.windows += batch->size();
      // Scores are matched to windows by position alone, so a missing row would credit scores to
      // the wrong line.
      if (scored.rows.size() != batch->size()) {
        return std::unexpected(WorkspaceError::internal("The emotion model returned incomplete scores."));
      }
      for (std::size_t i = 0; i < batch->size(); ++i) {
        // Rows stay here across batches until their line is complete. This relies on windows
        // arriving in line order; otherwise the mean would mix two lines.
        rows.push_back(scored.rows[i]);
        const auto& item = (*batch)[i];
        if (!item.last) continue;
        domain::mood::MoodMoment moment;
        moment.line_id = item.line_id;
        moment.start_seconds = item.start_seconds;
        moment.end_seconds = item.end_seconds;
        moment.probabilities = TRY(domain::mood::mean_window_probabilities(rows));
        moments.push_back(std::move(moment));
        rows.clear();
      }
      const auto percent = static_cast<std::uint8_t>(moments.size() * 100 / denominator);
      handle.running(std::string(kAnalysingWords), percent,
                     std::to_string(moments.size()) + " of " + std::to_string(lines.size()) + " lines");
    }
  };
  Status looped = loop();
  // The channel also ends when tokenizing failed, so an End by itself does not prove that every
  // line was seen.
  if (looped && (!rows.empty() || moments.size() != lines.size())) {
    looped = std::unexpected(WorkspaceError::internal("The transcript was not fully analysed."));
  }
  // Must come before the join: after an error in the loop the tokenizing thread may be blocked on
  // a full channel, and only this wakes it if nobody cancelled.
  channel.abandon();
  // `tokenized` is written by the other thread, so it may be read only after this.
  tokenizing.join();
  // The loop's error explains the run better than the tokenizing step's own.
  TRY_VOID(looped);
  TRY_VOID(tokenized);

  handle.running(std::string(kSaving), 100, std::nullopt);
  const std::string compute_units(
      ondevice::worker_codec::wire_name(paths.compute_units, ondevice::worker_codec::kComputeUnits));
  const auto save_began = Clock::now();
  // The lambda may capture by reference because the call waits for its result. False means that
  // nothing was stored, which `run_task` reports as cancelled.
  const bool stored = TRY(core::tasks::blocking(
      [&] { return vault::mood::persist_mood_analysis(*vault_, state.run.identity, moments, token, compute_units); }));
  if (stored) {
    log_run(state.timings, platform::log::name_in<ondevice::worker_codec::kComputeUnits>(paths.compute_units),
            lines.size(), Clock::now() - save_began, tokenizer_load, Clock::now() - state.launched);
  }
  return stored;
}

// Gives the job its final status, whatever happens in `analyse`; exceptions are turned into an
// error first. Of the three outcomes, only a stored result skips `release_run`.
void MoodAnalysisService::run_task(std::shared_ptr<RunState> state) {
  Result<bool> outcome = [&]() -> Result<bool> {
    try {
      return analyse(*state);
    } catch (...) {
      return std::unexpected(task_stopped());
    }
  }();
  auto& handle = state->handle;
  if (outcome && *outcome) {
    handle.complete(std::string(kReady));
  } else if (outcome) {
    release_run(state->run.identity);
    handle.finish_with(workflow::jobs::JobStatus::Cancelled, std::string(kCancelled), std::nullopt);
  } else {
    release_run(state->run.identity);
    // The stop request decides, not the kind of error, since a cancelled run can fail in many
    // places with different messages.
    if (state->token.stop_requested()) {
      handle.finish_with(workflow::jobs::JobStatus::Cancelled, std::string(kCancelled), std::nullopt);
    } else {
      const std::string message = outcome.error().message();
      handle.finish_with(workflow::jobs::JobStatus::Failed, message, message);
    }
  }
  state->registration.reset();
  std::lock_guard lock(runs_mutex_);
  // A restart under the same job id may already have put its own entry here. If this run has
  // generation 3 and the entry says 4, it belongs to the newer run and must stay, or `cancel`
  // could no longer reach that run.
  if (auto it = runs_.find(handle.id()); it != runs_.end() && it->second.generation == state->run.identity.generation) {
    runs_.erase(it);
  }
}

}  // namespace talvorin::services::mood
