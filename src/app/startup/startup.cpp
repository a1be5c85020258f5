/*
 * Moves the user from the splash to the workspace window and keeps that window's decorations in
 * step with the page's state. The normal handoff needs the page reporting ready and the splash
 * seen visible; whichever comes second arms a timer, which posts reveal_step to the main thread. A
 * load fallback arms the same timer, and the revealed flag lets one attempt through. Chrome
 * updates take two main-thread steps, decorations and then title bar, and read the recording and
 * licence state when they run, so callers change that state before calling apply_window_chrome.
 */
#include "app/startup/startup.hpp"

#include "app/startup/recording_probe.hpp"
#include "platform/log/log.hpp"

namespace talvorin::app::startup {
namespace {

using desktop::api::AppHandle;

Startup& state_of(AppHandle& app) {
  // The application builder registers it before anything can call here.
  return *app.state().try_get<Startup>();
}

WorkspaceError unauthorized_window() {
  return WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kMainWindowOnly));
}

WorkspaceError chrome_failure() { return WorkspaceError::internal(std::string(kChromeFailure)); }

// The splash instant is recorded only once the window reports itself visible. If showing or
// querying it fails, no instant is set, and the reveal is left to the load fallback armed for the
// main page.
void show_splash(AppHandle& app) {
  Startup& startup = state_of(app);
  if (startup.revealed.load(std::memory_order_acquire)) return;
  auto splash = app.window(kSplashLabel);
  if (!splash || !splash->show()) return;
  auto visible = splash->is_visible();
  if (!visible || !*visible) return;
  {
    // This scope must end before request_handoff, which takes the same mutex again through
    // visible_time_remaining.
    core::base::MutexLock lock(startup.splash_mutex);
    // The first sighting counts: a second load of the splash page must not restart the minimum.
    if (!startup.splash_shown_at) startup.splash_shown_at = app.now();
  }
  // The page may have reported ready while the splash was still unseen, and its own request then
  // returned without arming a timer.
  request_handoff(app);
}

void reveal_step(AppHandle& app) {
  Startup& startup = state_of(app);
  if (startup.revealed.load(std::memory_order_acquire)) return;
  auto remaining = startup.visible_time_remaining(app.now());
  // An early attempt waits again for what is left: with a minimum of 3000 ms and a splash seen
  // 1200 ms ago, that is 1800 ms. An empty value, meaning the splash was never seen, lets the
  // reveal go ahead.
  if (remaining && remaining->count() > 0) {
    reveal_after(app, *remaining);
    return;
  }
  // Several timers can be pending at once, and the exchange lets exactly one attempt past this
  // point. That attempt must succeed or exit, because later ones return here.
  if (startup.revealed.exchange(true)) return;
  auto main = app.window(kMainLabel);
  if (!main) {
    platform::log::error("the workspace window could not be shown: no main window");
    app.exit(1);
    return;
  }
  (void)main->unminimise();
  auto shown = main->show();
  (void)main->set_focus();
  // Unminimising and focusing may fail without harm to the start, but a window that cannot be
  // shown ends the process.
  if (!shown) {
    platform::log::error("the workspace window could not be shown code={}", shown.error().code());
    app.exit(1);
    return;
  }
  // The splash goes last so that the workspace is already up when it closes. Since revealed is now
  // true, on_window_event does not take this close request for giving up on the start.
  if (auto splash = app.window(kSplashLabel)) (void)splash->request_close();
}

// Step B of the chrome update: runs after the toolkit has processed the decorations change.
void finish_chrome(AppHandle& app, bool step_a_ok, const Completion& done) {
  if (!step_a_ok) return done(std::unexpected(chrome_failure()));
  Startup& startup = state_of(app);
  // The state is read afresh because it may have changed since the decorations step was queued.
  // The overlay title bar is set only when the controls are meant to be visible.
  bool focus = startup.recording_focus.load(std::memory_order_acquire);
  bool dialog = false;
  if (!focus) {
    core::base::MutexLock lock(startup.license_mutex);
    dialog = startup.license_open;
  }
  if (!focus && !dialog) {
    auto main = app.window(kMainLabel);
    if (!main || !main->set_overlay_title_bar()) return done(std::unexpected(chrome_failure()));
  }
  done({});
}

void log_chrome_failure(platform::log::Token what, const Status& status) {
  if (status) return;
  platform::log::error("workspace controls could not be {} code={}", what, status.error().code());
}

}  // namespace

std::optional<milliseconds> Startup::visible_time_remaining(std::chrono::steady_clock::time_point now) const {
  core::base::MutexLock lock(splash_mutex);
  if (!splash_shown_at) return std::nullopt;
  // This cast drops fractions, so 2999.4 ms counts as 2999 and is still short of 3000; the
  // rounding below then turns the missing 0.6 ms into 1 ms.
  auto elapsed = std::chrono::duration_cast<milliseconds>(now - *splash_shown_at);
  if (elapsed >= splash_minimum) return milliseconds{0};
  // Round up so a re-armed attempt never lands a fraction early and spins.
  auto left = std::chrono::ceil<milliseconds>(splash_minimum - (now - *splash_shown_at));
  return left;
}

bool Startup::controls_hidden() const {
  if (recording_focus.load(std::memory_order_acquire)) return true;
  core::base::MutexLock lock(license_mutex);
  return license_open;
}

void on_page_load(AppHandle& app, const desktop::api::PageLoadEvent& event) {
  Startup& startup = state_of(app);
  bool finished = event.phase == desktop::api::PageLoadPhase::Finished;
  if (finished && event.window_label == kSplashLabel) {
    if (startup.revealed.load(std::memory_order_acquire)) return;
    app.post_to_main([&app] { show_splash(app); });
  } else if (finished && event.window_label == kMainLabel) {
    // A page that loads but never reports ready is still revealed after this delay. The splash
    // minimum applies here too, since reveal_step checks it again.
    if (!startup.revealed.load(std::memory_order_acquire)) reveal_after(app, kMainLoadFallback);
  } else if (!finished && event.window_label == kMainLabel) {
    // A new load of the main page drops what the previous page had set. Moving the epoch on makes
    // late licence reports from that page fail the comparison in set_license_window.
    bool had_focus = startup.recording_focus.exchange(false);
    bool had_dialog = false;
    {
      core::base::MutexLock lock(startup.license_mutex);
      startup.license_epoch += 1;  // wraps at 2^32
      had_dialog = startup.license_open;
      startup.license_open = false;
    }
    // On a first load nothing was hidden, so the window is left alone.
    if ((had_focus || had_dialog) && app.window(kMainLabel)) reconcile_window_chrome(app);
  }
}

void request_handoff(AppHandle& app) {
  Startup& startup = state_of(app);
  if (!startup.page_ready.load(std::memory_order_acquire)) return;
  auto remaining = startup.visible_time_remaining(app.now());
  if (!remaining) return;  // the splash step asks again once the splash is visible
  // Even a zero wait goes through the timer, so the reveal has a single path.
  reveal_after(app, *remaining);
}

Status complete_startup(AppHandle& app, std::string_view window_label) {
  if (window_label != kMainLabel) return std::unexpected(unauthorized_window());
  // The flag is stored before the splash instant is looked up, while show_splash stores the
  // instant before looking at the flag. Whichever side finishes last therefore sees both and arms
  // the timer.
  state_of(app).page_ready.store(true);
  request_handoff(app);
  return {};
}

void reveal_after(AppHandle& app, milliseconds delay) {
  // The callback holds a reference, so the handle must outlive the pending timers.
  app.run_after(delay, [&app] { reveal_workspace(app); });
}

void reveal_workspace(AppHandle& app) {
  if (!app.try_post_to_main([&app] { reveal_step(app); })) {
    platform::log::error("the workspace handoff could not be scheduled");
    app.exit(1);
  }
}

void on_window_event(AppHandle& app, desktop::api::Window& window, desktop::api::WindowEvent& event) {
  Startup& startup = state_of(app);
  if (window.label() == kSplashLabel && event.kind == desktop::api::WindowEventKind::CloseRequested) {
    // Closing the splash before the workspace appeared means the clinician gave up on starting.
    if (!startup.revealed.load(std::memory_order_acquire)) app.exit(0);
    return;
  }
  if (window.label() != kMainLabel) return;
  if (event.kind == desktop::api::WindowEventKind::CloseRequested) {
    // A close request ends the focus view and brings the controls back; the event itself is not
    // changed here.
    if (startup.recording_focus.exchange(false)) reconcile_window_chrome(app);
  } else if (event.kind == desktop::api::WindowEventKind::Resized) {
    bool hidden = startup.controls_hidden();
    auto fullscreen = window.is_fullscreen();
    // apply_window_chrome leaves decorations alone in fullscreen, so a change made during that
    // time is caught up by a resize outside it.
    if (!fullscreen || *fullscreen) return;
    auto decorated = window.is_decorated();
    // Decorated should be the opposite of hidden. Returning when they already agree keeps a resize
    // caused by the decorations change itself from starting another update.
    if (!decorated || *decorated == !hidden) return;
    apply_window_chrome(app, [](Status status) { log_chrome_failure("reconciled", status); });
  }
}

void focus_workspace(AppHandle& app) {
  Startup& startup = state_of(app);
  if (startup.revealed.load(std::memory_order_acquire)) {
    if (auto main = app.window(kMainLabel)) {
      (void)main->unminimise();
      (void)main->show();
      (void)main->set_focus();
    }
    return;
  }
  // Before the reveal, a focus request can only arm the handoff. It cannot cut the splash minimum
  // short, and it does nothing while the page is not ready or the splash is unseen.
  if (!startup.page_ready.load(std::memory_order_acquire)) return;
  if (auto remaining = startup.visible_time_remaining(app.now())) reveal_after(app, *remaining);
}

Result<std::uint32_t> license_window_epoch(AppHandle& app, std::string_view window_label) {
  if (window_label != kMainLabel) return std::unexpected(unauthorized_window());
  Startup& startup = state_of(app);
  core::base::MutexLock lock(startup.license_mutex);
  // The caller hands this number back to set_license_window, which ties its report to the page
  // load it came from.
  return startup.license_epoch;
}

void set_license_window(AppHandle& app, std::string_view window_label, bool open, std::uint32_t epoch,
                        Completion done) {
  if (window_label != kMainLabel) return done(std::unexpected(unauthorized_window()));
  Startup& startup = state_of(app);
  {
    core::base::MutexLock lock(startup.license_mutex);
    // A report from a page that has since been reloaded is stale.
    if (epoch == startup.license_epoch) startup.license_open = open;
  }
  // A stale report, say epoch 4 after a reload moved it to 5, leaves the dialog flag alone but
  // still gets the chrome applied and an answer.
  apply_window_chrome(app, std::move(done));
}

void set_recording_focus(AppHandle& app, std::string_view window_label, bool focused, Completion done) {
  if (window_label != kMainLabel) return done(std::unexpected(unauthorized_window()));
  if (focused) {
    auto probe = app.state().try_get<RecordingProbe>();
    // Paused and Finishing count as an open recording, and a missing probe counts as none. Leaving
    // the focus view needs no such check.
    if (!probe || probe->activity() == RecordingActivity::Idle)
      return done(std::unexpected(WorkspaceError::conflict("Start recording before opening the live transcript.")));
  }
  state_of(app).recording_focus.store(focused);
  apply_window_chrome(app, std::move(done));
}

void set_window_appearance(AppHandle& app, std::string_view window_label, std::string_view appearance,
                           Completion done) {
  if (window_label != kMainLabel) return done(std::unexpected(unauthorized_window()));
  // Left empty, this stands for "system". Unknown words are refused before anything is posted.
  std::optional<bool> dark;
  if (appearance == "dark")
    dark = true;
  else if (appearance == "light")
    dark = false;
  else if (appearance != "system")
    return done(std::unexpected(WorkspaceError::validation("Choose an appearance.")));
  // The callback is shared because either the posted task or the refused-post branch below has to
  // answer.
  auto shared_done = std::make_shared<Completion>(std::move(done));
  bool posted = app.try_post_to_main([&app, dark, shared_done] {
    auto main = app.window(kMainLabel);
    (*shared_done)(main && main->set_dark_theme(dark) ? Status{} : Status(std::unexpected(chrome_failure())));
  });
  if (!posted) (*shared_done)(std::unexpected(chrome_failure()));
}

void apply_window_chrome(AppHandle& app, Completion done) {
  auto shared_done = std::make_shared<Completion>(std::move(done));
  bool posted = app.try_post_to_main([&app, shared_done] {
    bool ok = false;
    if (auto main = app.window(kMainLabel)) {
      bool hidden = state_of(app).controls_hidden();
      auto fullscreen = main->is_fullscreen();
      // In fullscreen the decorations are skipped and the step still succeeds; a missing window or
      // a failed query makes it fail.
      ok = fullscreen.has_value();
      if (ok && !*fullscreen) ok = main->set_decorations(!hidden).has_value();
    }
    // The result of this step travels along instead of being answered here, so the caller hears
    // back only after both steps.
    if (!app.try_post_to_main_idle([&app, ok, shared_done] { finish_chrome(app, ok, *shared_done); }))
      (*shared_done)(std::unexpected(chrome_failure()));
  });
  if (!posted) (*shared_done)(std::unexpected(chrome_failure()));
}

void reconcile_window_chrome(AppHandle& app) {
  apply_window_chrome(app, [](Status status) { log_chrome_failure("restored", status); });
}

void on_recording_published(AppHandle& app, bool idle) {
  if (!idle) return;
  // The exchange makes repeated idle snapshots harmless: only the one that ends the focus view
  // touches the window.
  if (state_of(app).recording_focus.exchange(false)) reconcile_window_chrome(app);
}

}  // namespace talvorin::app::startup
