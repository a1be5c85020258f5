// WorkspaceEvents: the one publisher through which services tell the page that the
// recording, the job list, the model status or the settings changed. Producers mark or
// queue (constant work, short mutex holds, callable from any thread, never refused); one
// pump task reads the current state at flush time and sends at most one event per kind,
// except the queued stage lists, which are all sent oldest first (at most 64 kept).
//
// Each mutex guards the members listed under it (GUARDED_BY, checked by clang's build). Lock
// order: a producer may call `jobs_stage` while holding the job table lock, so the job table
// always comes before `stage_mutex_`; the pump calls the job list source only after releasing
// `stage_mutex_`. Notifications are made after the mutexes are released. The pump holds its
// own mutex while it flushes (so before `stage_mutex_`, `settings_mutex_` and what the sources
// take); `stop_pump` takes `pump_mutex_`, then it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/thread_annotations.hpp"
#include "workflow/events/event_sink.hpp"
#include "workflow/events/notify.hpp"

namespace talvorin::workflow::events {

class Pump;

inline constexpr std::size_t kMaxStageLists = 64;
inline constexpr std::chrono::milliseconds kPumpPause{250};

class WorkspaceEvents {
 public:
  void mark_recording_changed();
  void mark_jobs_changed();
  void mark_model_changed();
  // Queues a snapshot of the job list taken at a stage change.
  void jobs_stage(nlohmann::ordered_json job_list);
  // Keeps the settings unless the pending ones carry a greater revision.
  void settings_changed(domain::workspace::WorkspaceSettings settings);
  void clear_settings();

  // Starts the pump on the runtime's task pool; it runs until `stop_pump`. Called once.
  // `pause` is the rest after a flush that sent only the current job list.
  static void start(std::shared_ptr<WorkspaceEvents> events, std::unique_ptr<EventSink> sink, EventSources sources,
                    std::chrono::milliseconds pause = kPumpPause);

  // Stops the pump for good at exit: waits for a flush in progress, then no flush runs again
  // and the sink is never called after this returns. Pending changes are not sent.
  void stop_pump();

  // One flush, in the order recording, queued job lists, current job list, model status,
  // settings. True when the pump should pause: the current job list was sent and no queued
  // list was.
  bool flush(EventSink& sink, const EventSources& sources);

 private:
  friend class Pump;

  // The settings to send, the newest revision kept.
  core::base::Mutex settings_mutex_;
  std::optional<domain::workspace::WorkspaceSettings> pending_settings_ GUARDED_BY(settings_mutex_);
  // The job lists queued at stage changes, oldest first.
  core::base::Mutex stage_mutex_;
  std::deque<nlohmann::ordered_json> stage_lists_ GUARDED_BY(stage_mutex_);
  // Each wakes and guards itself.
  Notify wake_;
  Notify stage_wake_;
  std::atomic<bool> recording_dirty_{false};
  std::atomic<bool> jobs_dirty_{false};
  std::atomic<bool> model_dirty_{false};
  // The pump, and whether it was stopped for good.
  core::base::Mutex pump_mutex_;
  std::weak_ptr<Pump> pump_ GUARDED_BY(pump_mutex_);
  bool pump_stopped_ GUARDED_BY(pump_mutex_) = false;
};

}  // namespace talvorin::workflow::events
