/*
 * Answers the run events of the event loop and keeps no state of its own: the recording probe and
 * the shutdown steps are looked up in managed state when the event arrives. An exit request can be
 * turned down, whereas Exit only runs the steps that were registered.
 */
#include "app/shell/run_events.hpp"

#include "app/startup/recording_probe.hpp"
#include "app/startup/startup.hpp"
#include "platform/log/log.hpp"

namespace talvorin::app::shell {

void on_run_event(desktop::api::AppHandle& app, desktop::api::RunEvent& event) {
  switch (event.kind) {
    case desktop::api::RunEventKind::ExitRequested: {
      auto probe = app.state().try_get<startup::RecordingProbe>();
      // Without a probe the quit goes ahead; with one, any activity other than Idle holds it back.
      if (!probe || probe->activity() == startup::RecordingActivity::Idle) return;
      event.prevent_exit = true;
      startup::focus_workspace(app);
      // The exit is already prevented at this point, so a failed emit leaves the application
      // running with only a warning.
      if (!app.try_emit_to("main", "quit-recording-requested", nullptr))
        platform::log::warning("recording quit confirmation could not be shown");
      return;
    }
    case desktop::api::RunEventKind::Exit: {
      auto steps = app.state().try_get<ShutdownSteps>();
      if (!steps) return;
      // The steps run in this fixed order, and each is tested first because it may be unset.
      if (steps->account) steps->account();
      if (steps->engine) steps->engine();
      if (steps->recording) steps->recording();
      if (steps->background) steps->background();
      return;
    }
    case desktop::api::RunEventKind::Reopen:
      startup::focus_workspace(app);
      return;
  }
}

}  // namespace talvorin::app::shell
