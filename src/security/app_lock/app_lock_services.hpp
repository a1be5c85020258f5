// The process-wide holder of the running app lock service (one per bound owner, installed by
// the account workspace and cleared before its binding changes), what counts as user activity
// for the idle lock, and the idle monitor that asks the service once a second whether to lock.
// Commands, the activity gate and the monitor reach the service only through the holder.
//
// Thread safety: the holder is a reader-writer lock over a shared service, taken briefly;
// `clear` waits for a running operation of the removed service to end. Everything here may be
// called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "security/app_lock/app_lock_service.hpp"

namespace talvorin::security::app_lock {

class AppLockServices {
 public:
  // Busy when one is installed already (the new one is dropped).
  LockResult install(std::shared_ptr<AppLockService> service);
  std::shared_ptr<AppLockService> installed() const;
  // Removes the service, revokes it and waits for its running operation to end.
  void clear();
  // The same without waiting, for callers that hold what a running operation may wait for (the
  // vault's exclusive access): the operation ends at its next check of the revocation.
  void revoke();

  // Success when none is installed.
  LockResult report_activity_if_present() const;
  LockResult record_command_activity_if_present() const;
  LockResult poll_idle_if_present() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<AppLockService> service_;
};

namespace activity {

// The main window's state as the toolkit reports it; unknown when a query failed.
struct WindowActivityState {
  bool known = false;
  bool visible = false;
  bool focused = false;
  bool minimised = false;
};

enum class ActivityKind { Command, Focus, PageReport };

struct Activity {
  ActivityKind kind = ActivityKind::Command;
  std::string_view command;  // Command only
  bool gained_focus = true;  // Focus only
};

// Only the main window, visible, focused and not minimised, counts; the page's own heartbeat
// command counts only as a page report.
LockResult record(const AppLockServices& services, std::string_view window_label, const WindowActivityState& state,
                  const Activity& activity);

}  // namespace activity

namespace monitor {

// Ticks every second on the runtime until the holder is gone; a failing step is reported once
// until a step succeeds again.
void start(std::weak_ptr<AppLockServices> services);

}  // namespace monitor

}  // namespace talvorin::security::app_lock
