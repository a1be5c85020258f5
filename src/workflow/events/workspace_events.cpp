/*
 * Collects change marks from producers and turns them into events on one pump. A producer sets a
 * flag or stores a value, then wakes the pump. The pump's `flush` empties that state and emits,
 * reading the sources only for kinds marked as changed. It then either waits for the next wake-up
 * or first rests, so that bursts of job changes merge.
 */
#include "workflow/events/workspace_events.hpp"

#include <asio/steady_timer.hpp>

#include "core/tasks/runtime.hpp"

namespace talvorin::workflow::events {

void WorkspaceEvents::mark_recording_changed() {
  // The flag is set before the wake-up, so the flush it causes is sure to see it.
  recording_dirty_.store(true);
  wake_.notify();
}

void WorkspaceEvents::mark_jobs_changed() {
  jobs_dirty_.store(true);
  wake_.notify();
}

void WorkspaceEvents::mark_model_changed() {
  model_dirty_.store(true);
  wake_.notify();
}

void WorkspaceEvents::jobs_stage(nlohmann::ordered_json job_list) {
  {
    core::base::MutexLock lock(stage_mutex_);
    // At the limit the oldest list gives way, as later ones are closer to the current state.
    if (stage_lists_.size() >= kMaxStageLists) stage_lists_.pop_front();
    stage_lists_.push_back(std::move(job_list));
  }
  wake_.notify();
  // Also ends a rest in progress, so a stage change is sent without waiting out the pause.
  stage_wake_.notify();
}

void WorkspaceEvents::settings_changed(domain::workspace::WorkspaceSettings settings) {
  {
    core::base::MutexLock lock(settings_mutex_);
    // An equal revision replaces the pending one: with 7 pending, another 7 is taken and a 6 is
    // dropped.
    if (!pending_settings_ || pending_settings_->revision <= settings.revision) {
      pending_settings_ = std::move(settings);
    }
  }
  wake_.notify();
}

void WorkspaceEvents::clear_settings() {
  core::base::MutexLock lock(settings_mutex_);
  pending_settings_.reset();
}

bool WorkspaceEvents::flush(EventSink& sink, const EventSources& sources) {
  // The flag is cleared before the source is read. A change marked during the read sets it again
  // and leads to another flush, where clearing afterwards would lose it.
  if (recording_dirty_.exchange(false)) {
    sink.emit(event_name(WorkspaceEventType::RecordingChanged), WorkspaceEvent::recording_changed(sources.recording()));
  }

  std::deque<nlohmann::ordered_json> queued;
  {
    core::base::MutexLock lock(stage_mutex_);
    // Swapped out so that the mutex is free while the sink runs and producers can go on queueing.
    queued.swap(stage_lists_);
  }
  for (auto& list : queued) {
    sink.emit(event_name(WorkspaceEventType::JobsChanged), WorkspaceEvent::jobs_changed(std::move(list)));
  }

  // The current list follows the queued ones, so the page ends on the newest state.
  const bool jobs_were_dirty = jobs_dirty_.exchange(false);
  if (jobs_were_dirty) {
    sink.emit(event_name(WorkspaceEventType::JobsChanged), WorkspaceEvent::jobs_changed(sources.jobs()));
  }

  if (model_dirty_.exchange(false)) {
    sink.emit(event_name(WorkspaceEventType::ModelStatusChanged),
              WorkspaceEvent::model_status_changed(sources.model_status()));
  }

  std::optional<domain::workspace::WorkspaceSettings> settings;
  {
    core::base::MutexLock lock(settings_mutex_);
    settings.swap(pending_settings_);
  }
  if (settings) {
    sink.emit(event_name(WorkspaceEventType::SettingsChanged), WorkspaceEvent::settings_changed(*settings));
  }

  // The loop moves from the lists but does not remove them, so `queued` still tells whether there
  // were any. Two queued lists plus a dirty flag give false; the flag alone gives true.
  return queued.empty() && jobs_were_dirty;
}

// The pump: wait for `wake`, flush, and after a flush that asks for it rest until the
// pause has passed or `stage_wake` is notified, whichever comes first. Lives for the
// process through the handlers it keeps pending. Its handlers run on any pool thread, so
// each holds `mutex_`: the timer is never touched concurrently and `stop` waits for a flush.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<WorkspaceEvents> events, std::unique_ptr<EventSink> sink, EventSources sources,
       std::chrono::milliseconds pause, asio::any_io_executor executor)
      : events_(std::move(events)),
        sink_(std::move(sink)),
        sources_(std::move(sources)),
        pause_(pause),
        executor_(std::move(executor)),
        timer_(executor_) {}

  // Separate from the constructor because `shared_from_this` needs a `shared_ptr` that already
  // owns the pump.
  void begin() {
    core::base::MutexLock lock(mutex_);
    wait_for_wake();
  }

  void stop() {
    core::base::MutexLock lock(mutex_);
    // Cancelling can't recall a handler that is already posted; it finds this flag set and
    // returns.
    stopped_ = true;
    events_->wake_.cancel_wait();
    events_->stage_wake_.cancel_wait();
    timer_.cancel();
  }

 private:
  void wait_for_wake() REQUIRES(mutex_) {
    events_->wake_.async_wait(executor_, [self = shared_from_this()] { self->on_wake(); });
  }

  void on_wake() {
    core::base::MutexLock lock(mutex_);
    if (stopped_) return;
    if (events_->flush(*sink_, sources_)) {
      rest();
    } else {
      wait_for_wake();
    }
  }

  void rest() REQUIRES(mutex_) {
    // Both the timer and `stage_wake` may fire; the first one ends the rest.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // `wake_` has no waiter during the rest. Marks made meanwhile merge into one kept
    // notification, which starts a single flush afterwards.
    timer_.expires_after(pause_);
    timer_.async_wait([self = shared_from_this(), ended](const std::error_code&) {
      core::base::MutexLock lock(self->mutex_);
      // `ended` makes the loser of the race return, so only one wait for `wake_` is registered.
      // The error code can be ignored, since a cancelled timer finds `stopped_` or `ended` set.
      if (self->stopped_ || ended->exchange(true)) return;
      self->events_->stage_wake_.cancel_wait();
      self->wait_for_wake();
    });
    events_->stage_wake_.async_wait(executor_, [self = shared_from_this(), ended] {
      core::base::MutexLock lock(self->mutex_);
      if (self->stopped_ || ended->exchange(true)) return;
      self->timer_.cancel();
      self->wait_for_wake();
    });
  }

  std::shared_ptr<WorkspaceEvents> events_;
  std::unique_ptr<EventSink> sink_;
  EventSources sources_;
  std::chrono::milliseconds pause_;
  // Declared before `timer_`, which is constructed from it.
  asio::any_io_executor executor_;
  // Held by every handler and by `stop`.
  core::base::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  asio::steady_timer timer_ GUARDED_BY(mutex_);
};

void WorkspaceEvents::start(std::shared_ptr<WorkspaceEvents> events, std::unique_ptr<EventSink> sink,
                            EventSources sources, std::chrono::milliseconds pause) {
  auto& runtime = core::tasks::runtime();
  auto pump = std::make_shared<Pump>(events, std::move(sink), std::move(sources), pause, runtime.executor());
  {
    core::base::MutexLock lock(events->pump_mutex_);
    // `stop_pump` may have run first; the pump is then dropped without ever waiting.
    if (events->pump_stopped_) return;
    events->pump_ = pump;
  }
  runtime.keep_alive(pump);
  pump->begin();
}

// Must not be called from a sink or a source: the flush that runs them holds the pump's mutex,
// which `stop` needs.
void WorkspaceEvents::stop_pump() {
  core::base::MutexLock lock(pump_mutex_);
  pump_stopped_ = true;
  if (auto pump = pump_.lock()) pump->stop();
}

}  // namespace talvorin::workflow::events
