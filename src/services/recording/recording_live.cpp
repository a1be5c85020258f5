// The live transcription attached to a recording, and the page's reads of its feed.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "domain/identifier.hpp"
#include "ondevice/engine/requests/live_request.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/requests/transcription_stage.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/recording/recording_service.hpp"
#include "vault/recording/recording_sessions.hpp"
#include "vault/vocabulary/approved_vocabulary.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::services::recording {

using domain::recording::RecordingPhase;
using domain::speech::EngineWorkKind;
using domain::speech::TranscriptionStage;
using ondevice::worker_codec::EngineStage;
namespace attribution = domain::transcript::attribution;

namespace {

constexpr auto kCapabilityPoll = std::chrono::milliseconds(250);
// The class depends on whether audio is still arriving when the task asks for the engine: 0 while
// it is, 3 once the recording's audio has ended.
constexpr ondevice::engine::Priority kLiveClass = 0;
constexpr ondevice::engine::Priority kFinishedAudioClass = 3;

WorkspaceError not_ready() { return WorkspaceError::not_found("Live transcript is not ready yet."); }
WorkspaceError task_stopped() { return WorkspaceError::internal(std::string(core::tasks::kTaskStoppedMessage)); }

// Engine words on the recording's clock: `origin` is where the live audio started.
std::vector<attribution::RawWord> recording_words(const std::vector<ondevice::worker_codec::WordTiming>& words,
                                                  double origin) {
  // With an origin of 12.5, a word the engine timed at 0.4 to 0.9 becomes 12.9 to 13.4. A missing
  // confidence or missing speaker probabilities leave the field at its default.
  std::vector<attribution::RawWord> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    attribution::RawWord raw;
    raw.text = word.text;
    raw.start = word.start + origin;
    raw.end = word.end + origin;
    if (word.confidence) raw.confidence = *word.confidence;
    raw.vocabulary = word.vocabulary;
    if (word.speaker_probabilities) {
      raw.speaker_probabilities.assign(word.speaker_probabilities->begin(), word.speaker_probabilities->end());
    }
    out.push_back(std::move(raw));
  }
  return out;
}

// Turns arrive checked (channels in range); times go onto the recording's clock as the words do.
std::vector<attribution::RawSpeakerTurn> recording_turns(const std::vector<ondevice::worker_codec::SpeakerTurn>& turns,
                                                         double origin) {
  std::vector<attribution::RawSpeakerTurn> out;
  out.reserve(turns.size());
  for (const auto& turn : turns) {
    // The clamp comes before the narrowing cast: without it a channel of 4294967296 would wrap to
    // 0 and pass for another speaker.
    out.push_back({static_cast<std::uint32_t>(std::min<std::uint64_t>(turn.channel, UINT32_MAX)), turn.start + origin,
                   turn.end + origin});
  }
  return out;
}

// No value means no limit. Settings that cannot be read count the same as Auto, so a failed read
// does not stop the transcription.
std::optional<std::uint32_t> speaker_limit(const Result<domain::workspace::WorkspaceSettings>& settings) {
  if (!settings) return std::nullopt;
  switch (settings->session_defaults.speakers) {
    case domain::workspace::ExpectedSpeakers::Two:
      return 2;
    case domain::workspace::ExpectedSpeakers::Three:
      return 3;
    case domain::workspace::ExpectedSpeakers::Auto:
      break;
  }
  return std::nullopt;
}

// What the finalisation of the feed gives when it saved the draft after a completion.
struct FinalWords {
  std::vector<attribution::RawWord> words;
  std::vector<attribution::RawSpeakerTurn> turns;
  attribution::WordAttribution attribution;
};

}  // namespace

// One recording's live transcription task; runs on a thread of its own and ends on the live
// token at every wait. It keeps the service weakly: snapshot changes stop when it is gone.
class RecordingService::LiveTask {
 public:
  // The vault and the engine are held strongly while the service is held weakly, so the task can
  // still save its draft after the service has gone. weak_from_this needs the service to be owned
  // by a shared_ptr already, which create() sees to.
  LiveTask(RecordingService& service, std::string session_id, std::shared_ptr<LivePcm> pcm,
           std::shared_ptr<LiveFeed> feed, std::stop_token cancel, std::shared_ptr<LiveStageChannel> stages)
      : service_(service.weak_from_this()),
        vault_(service.vault_),
        engine_(service.engine_),
        session_id_(std::move(session_id)),
        pcm_(std::move(pcm)),
        feed_(std::move(feed)),
        cancel_(std::move(cancel)),
        stages_(std::move(stages)) {}

  // Waits for the engine, queues for a lease, runs the attempt, then attributes and saves the
  // words. An empty optional means that no transcription was attempted, which is not an error. A
  // value carries the words and, unless it was preempted, the lease.
  LiveOutcome run() {
    if (!wait_for_capability()) return std::optional<LiveFinalized>{};
    auto coordinator = engine_->coordinator();
    if (!coordinator) return std::optional<LiveFinalized>{};
    auto vocabulary = TRY(core::tasks::blocking([&] { return vault::vocabulary::approved_vocabulary(*vault_); }));

    // A recording whose audio has already ended only needs its audio transcribed.
    ondevice::engine::EngineWork work{session_id_, ondevice::engine::EngineClock::now(), kLiveClass,
                                      EngineWorkKind::LiveTranscription};
    // Decided after the wait for the engine, because the recording may have ended during it.
    if (pcm_->is_finished()) {
      work.priority = kFinishedAudioClass;
      work.kind = EngineWorkKind::Transcription;
    }
    // Held in an optional so that it can be given up before run() ends. While the work queues, the
    // callback shows the page what is holding it back.
    std::optional<ondevice::engine::EngineLease> lease(TRY(
        coordinator->acquire_work(work, cancel_, [&](std::size_t) { show_blocker(coordinator->active_blocker()); })));
    edit([](RecordingSnapshot& s) { s.live_blocker.reset(); });

    // Read after the queue, so a speaker setting changed during the wait still counts.
    const auto limit = speaker_limit(core::tasks::blocking([&] { return vault::workspace::read_settings(*vault_); }));

    // The engine call listens to the stop token of the attempt, while cancel_ goes to
    // execute_attempt. Words come back through apply() and stages through show_stage().
    auto attempt = coordinator->execute_attempt(*lease, cancel_, [&](std::stop_token stop) {
      return ondevice::engine::run_live(
          coordinator->sidecar(), ondevice::models::model_paths(coordinator->state().models_folder()), vocabulary, pcm_,
          [this](ondevice::engine::LiveUpdate update) { apply(std::move(update)); },
          [this](EngineStage stage) { show_stage(stage); }, stop);
    });
    std::optional<ondevice::engine::LiveCompletion> completion;
    std::optional<WorkspaceError> failure;
    if (attempt.is_done()) {
      auto result = attempt.take();
      if (result) {
        completion = std::move(*result);
      } else {
        failure = std::move(result.error());
      }
    } else {
      const bool preempted = attempt.is_preempted();
      auto taken = std::move(*lease);
      // Moving the lease out leaves the optional engaged, so it is reset explicitly; otherwise
      // later checks would take it for a lease still held.
      lease.reset();
      // An attempt that did not finish hands its lease over for reaping. If that fails, its error
      // is reported instead of the cancellation.
      if (auto reaped = coordinator->reap_after_attempt(std::move(taken)); !reaped) {
        failure = reaped.error();
      } else {
        failure = WorkspaceError::cancelled(preempted ? "Live transcript yielded to a new recording."
                                                      : "On-device processing cancelled.");
      }
    }
    // After a failure the engine is given back before the draft is saved. After a completion the
    // lease is kept and passed on in LiveFinalized.
    if (failure) lease.reset();

    // The channel is cleared first and the snapshot second, as in show_stage(), and the channel is
    // cleared even if the service has gone.
    stages_->put(std::nullopt);
    if (auto service = service_.lock()) service->change_live_stage(session_id_, std::nullopt);

    // Runs after a failure too, so that the words shown so far are saved as a draft. It then
    // returns that failure and TRY leaves here, which is why completion can be dereferenced below.
    auto finished = TRY(finalize(completion, failure, limit, lease));
    return std::optional<LiveFinalized>(LiveFinalized{std::move(finished.words), std::move(finished.turns),
                                                      std::move(finished.attribution), std::move(lease),
                                                      completion->complete_coverage});
  }

 private:
  // Until the engine can transcribe (true), or the audio ended or the task was cancelled first.
  bool wait_for_capability() {
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
      // Asked before the end of the audio is checked, so a recording that has already finished is
      // still transcribed when the engine is ready.
      if (engine_->transcription_available()) return true;
      if (pcm_->is_finished() || cancel_.stop_requested()) return false;
      std::unique_lock lock(mutex);
      // Nothing notifies `wake` and the predicate is constantly false, so the wait ends after 250
      // ms or as soon as cancel_ is stopped, and the loop then looks again. The mutex guards no
      // data; the wait just requires one.
      wake.wait_for(lock, cancel_, kCapabilityPoll, [] { return false; });
    }
  }

  // The session check keeps a task that outlasts its recording from writing into the snapshot of
  // the next one.
  void edit(const std::function<void(RecordingSnapshot&)>& change) {
    auto service = service_.lock();
    if (!service) return;
    service->change([&](RecordingSnapshot& s) {
      if (s.session_id == session_id_) change(s);
    });
  }

  void show_blocker(std::optional<domain::speech::EngineBlocker> blocker) {
    edit([&](RecordingSnapshot& s) {
      // The stage is copied out before the blocker is moved from on the next line.
      s.live_stage = blocker ? blocker->stage : std::nullopt;
      s.live_blocker = std::move(blocker);
    });
  }

  // The final transcription reads the channel to know where the live work got to.
  void show_stage(EngineStage stage) {
    stages_->put(stage);
    if (auto service = service_.lock()) service->change_live_stage(session_id_, stage);
  }

  // One engine update onto the feed. Lock order: the feed, then the assembler, then (inside
  // `change`) the snapshot.
  void apply(ondevice::engine::LiveUpdate update) {
    // Held across the whole update, so live_transcript() never reads words whose change has not
    // been recorded yet.
    core::base::MutexLock feed_lock(feed_->mutex);
    {
      core::base::MutexLock lock(assembler_mutex_);
      origin_ = update.origin;
      // The confirmed and volatile words are both shifted by the origin of this update. The index
      // that comes back tells the feed where its transcript began to differ.
      const auto first_changed =
          assembler_.apply(feed_->feed.transcript, recording_words(update.confirmed, update.origin),
                           recording_words(update.volatile_words, update.origin));
      feed_->feed.record_update(first_changed);
    }
    edit([](RecordingSnapshot& s) {
      // An update that arrives after the snapshot went idle must not mark an empty page as ready.
      if (s.phase != RecordingPhase::Idle) s.live_ready = true;
    });
  }

  // Attributes the words, finalises the feed and saves it as the live draft on the blocking
  // pool. After a completion the lease is given up at once if more urgent work preempts it
  // meanwhile.
  Result<FinalWords> finalize(const std::optional<ondevice::engine::LiveCompletion>& completion,
                              const std::optional<WorkspaceError>& failure, std::optional<std::uint32_t> limit,
                              std::optional<ondevice::engine::EngineLease>& lease) {
    // Stays 0.0 if no update ever arrived. It is copied here so that the pool work does not need
    // the assembler lock.
    double origin = 0.0;
    {
      core::base::MutexLock lock(assembler_mutex_);
      origin = origin_;
    }
    auto work = [&]() -> Result<FinalWords> {
      FinalWords out;
      if (completion) {
        out.words = recording_words(completion->confirmed, origin);
        out.turns = recording_turns(completion->speaker_turns, origin);
      }
      // After a failure the words and turns are empty, so this attributes nothing and the result
      // is not used for the feed.
      out.attribution = attribution::attribute_word_speakers_with_limit(out.words, out.turns, limit);
      domain::recording::LiveTranscript copy;
      {
        core::base::MutexLock lock(feed_->mutex);
        // A completion replaces the feed's transcript with the attributed one. A failure passes no
        // transcript.
        feed_->feed.finalize(failure ? std::nullopt : std::optional(out.attribution.transcript));
        // Copied under the lock so that the save to the vault happens outside it and does not hold
        // up page reads.
        copy = feed_->feed.transcript;
      }
      TRY_VOID(vault::recording::save_live_draft(*vault_, copy));
      // The failure is returned only after the draft has been saved.
      if (failure) return std::unexpected(*failure);
      return out;
    };

    // The finished signal outlives this frame: the pool fires it after delivering the result,
    // or when it drops the work unrun.
    struct Signal {
      std::shared_ptr<std::stop_source> done;
      Signal(Signal&&) = default;
      explicit Signal(std::shared_ptr<std::stop_source> d) : done(std::move(d)) {}
      // A moved-from Signal holds a null pointer, so moving the closure into the pool does not
      // fire the signal early.
      ~Signal() {
        if (done) done->request_stop();
      }
    };
    auto done = std::make_shared<std::stop_source>();
    std::promise<Result<FinalWords>> promise;
    auto result = promise.get_future();
    // `work` is copied into the closure, but its captures still refer to locals of this method.
    // This frame must therefore not be left before result.get() has returned.
    core::tasks::runtime().spawn_blocking([work, promise = std::move(promise), signal = Signal(done)]() mutable {
      try {
        promise.set_value(work());
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    // Waits for a preemption or for the end of the save, whichever comes first. If the save ends
    // first, the lease stays with the caller.
    if (lease && lease->preempted(done->get_token())) lease.reset();
    try {
      // If the pool dropped the work, the broken promise throws here. That and an exception from
      // the work itself both become the task-stopped error.
      return result.get();
    } catch (...) {
      return std::unexpected(task_stopped());
    }
  }

  std::weak_ptr<RecordingService> service_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<RecordingEngine> engine_;
  std::string session_id_;
  std::shared_ptr<LivePcm> pcm_;
  std::shared_ptr<LiveFeed> feed_;
  std::stop_token cancel_;
  std::shared_ptr<LiveStageChannel> stages_;
  // Guards the assembler and the origin, which apply() writes from engine callbacks and finalize()
  // reads afterwards.
  core::base::Mutex assembler_mutex_;
  domain::recording::LiveTranscriptAssembler assembler_ GUARDED_BY(assembler_mutex_);
  double origin_ GUARDED_BY(assembler_mutex_) = 0.0;
};

// Starts the LiveTask on its own thread and returns the handle that controls it: its stop source
// cancels the task, its future gives the outcome, and its stage channel is shared with the task.
LiveFinalization RecordingService::spawn_live(const std::string& session_id, std::shared_ptr<LivePcm> pcm,
                                              std::shared_ptr<LiveFeed> feed) {
  LiveFinalization handle;
  handle.stages = std::make_shared<LiveStageChannel>();
  std::promise<LiveOutcome> promise;
  // The future has to be taken before the promise moves into the thread's closure.
  handle.task = promise.get_future();
  auto task = std::make_unique<LiveTask>(*this, session_id, std::move(pcm), std::move(feed), handle.cancel.get_token(),
                                         handle.stages);
  // Refused at exit, the promise is broken and the handle's task ends without an outcome.
  (void)core::tasks::runtime().spawn_thread(
      [task = std::move(task), promise = std::move(promise)](std::stop_token) mutable {
        // An exception must not escape the thread, so it travels through the promise to whoever
        // reads the outcome.
        try {
          promise.set_value(task->run());
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      });
  return handle;
}

// A stage means that live work is running; no stage means that it stopped, which also sets
// live_stopped. The blocker is cleared either way, because work that runs or has ended is no
// longer queueing.
void RecordingService::change_live_stage(const std::string& session_id, std::optional<EngineStage> stage) {
  change([&](RecordingSnapshot& s) {
    // Drops a late stage from a task whose session has been replaced or has ended.
    if (s.session_id != session_id || s.phase == RecordingPhase::Idle) return;
    if (stage) {
      s.live_stage = ondevice::engine::transcription_stage(*stage);
    } else {
      s.live_stage.reset();
    }
    s.live_blocker.reset();
    s.live_stopped = !stage.has_value();
  });
}

Result<domain::recording::LiveTranscriptUpdate> RecordingService::live_transcript(
    std::string_view session_id, std::optional<std::uint32_t> after_revision) {
  // The ID is validated before anything is looked up, so a malformed one gives a validation error
  // rather than "not ready".
  const std::string id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  return vault_->with_connection([&](vault::Connection&) -> Result<domain::recording::LiveTranscriptUpdate> {
    std::shared_ptr<LiveFeed> feed;
    {
      // The pointer is copied and this lock released before the feed's own lock is taken. The
      // shared pointer keeps the feed alive even if a new recording replaces live_feed_ meanwhile.
      core::base::MutexLock lock(live_feed_mutex_);
      feed = live_feed_;
    }
    if (!feed) return std::unexpected(not_ready());
    core::base::MutexLock lock(feed->mutex);
    // The feed belongs to the latest recording, so asking for another session gives the same
    // answer as having no feed.
    if (feed->feed.transcript.session_id != id) return std::unexpected(not_ready());
    return feed->feed.read(after_revision);
  });
}

}  // namespace talvorin::services::recording
