/*
 * Keeps at most one app lock service behind a reader-writer lock and forwards activity reports and
 * idle polls to it. The forwarding calls copy the shared pointer under the lock and use the
 * service after releasing it, so a slow operation does not block installing or removing, and a
 * service removed meanwhile stays alive until the call returns. The activity gate decides which
 * events reach the service. The monitor's ticker polls it through a weak pointer to the holder and
 * rearms its own timer after each poll.
 */
#include "security/app_lock/app_lock_services.hpp"

#include <chrono>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "core/tasks/runtime.hpp"
#include "platform/log/log.hpp"

namespace talvorin::security::app_lock {
namespace {

using K = LockServiceError::Kind;

}  // namespace

LockResult AppLockServices::install(std::shared_ptr<AppLockService> service) {
  std::unique_lock lock(mutex_);
  if (service_) return std::unexpected(LockServiceError{K::Busy});
  service_ = std::move(service);
  return {};
}

std::shared_ptr<AppLockService> AppLockServices::installed() const {
  std::shared_lock lock(mutex_);
  return service_;
}

void AppLockServices::clear() {
  std::shared_ptr<AppLockService> removed;
  {
    std::unique_lock lock(mutex_);
    removed = std::move(service_);
    service_.reset();
    // Marked while the exclusive lock is still held, so a thread that finds the holder empty
    // cannot meet the old service still unrevoked. The wait comes after the lock is released, as
    // it would otherwise block every user of the holder.
    if (removed) removed->mark_revoked();
  }
  if (removed) removed->revoke_and_wait();
}

void AppLockServices::revoke() {
  std::unique_lock lock(mutex_);
  if (service_) service_->mark_revoked();
  service_.reset();
}

LockResult AppLockServices::report_activity_if_present() const {
  auto service = installed();
  return service ? service->report_activity() : LockResult{};
}

LockResult AppLockServices::record_command_activity_if_present() const {
  auto service = installed();
  return service ? service->record_command_activity() : LockResult{};
}

LockResult AppLockServices::poll_idle_if_present() const {
  auto service = installed();
  return service ? service->poll_idle() : LockResult{};
}

namespace activity {

LockResult record(const AppLockServices& services, std::string_view window_label, const WindowActivityState& state,
                  const Activity& activity) {
  if (window_label != "main") return {};
  if (activity.kind == ActivityKind::Command && activity.command == "report_activity") return {};
  if (activity.kind == ActivityKind::Focus && !activity.gained_focus) return {};
  // Success here also means "ignored"; the caller cannot tell it from recorded activity. A failed
  // state query therefore does not extend the idle time.
  if (!state.known || !state.visible || !state.focused || state.minimised) return {};
  if (activity.kind == ActivityKind::PageReport) return services.report_activity_if_present();
  return services.record_command_activity_if_present();
}

}  // namespace activity

namespace monitor {
namespace {

struct Ticker : std::enable_shared_from_this<Ticker> {
  explicit Ticker(std::weak_ptr<AppLockServices> holder)
      : services(std::move(holder)), timer(core::tasks::runtime().executor()) {}

  void step() {
    auto holder = services.lock();
    if (!holder) return;
    auto outcome = holder->poll_idle_if_present();
    // Dropped right after the poll, so the ticker does not prolong the holder's life while it logs
    // and arms the timer.
    holder.reset();
    if (outcome) {
      reported = false;
    } else if (const K kind = outcome.error().kind;
               kind != K::Busy && kind != K::RecordingRunning && kind != K::AuthenticationCancelled && !reported) {
      reported = true;
      platform::log::warning("talvorin-security: idle lock needs attention");
    }
    // Missed ticks are skipped, not caught up. The next step goes through the runtime's
    // admission, so a stopping runtime ends the ticking instead of waiting for it.
    timer.expires_after(std::chrono::seconds(1));
    // The handler's shared pointer is what keeps the ticker alive between steps. When the holder
    // is gone, `step` returns without arming the timer and the last reference goes away.
    timer.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) core::tasks::runtime().spawn([self] { self->step(); });
    });
  }

  std::weak_ptr<AppLockServices> services;
  asio::steady_timer timer;
  bool reported = false;
};

}  // namespace

void start(std::weak_ptr<AppLockServices> services) {
  auto ticker = std::make_shared<Ticker>(std::move(services));
  core::tasks::runtime().spawn([ticker] { ticker->step(); });
}

}  // namespace monitor

}  // namespace talvorin::security::app_lock
