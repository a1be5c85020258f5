/*
 * Reacts to the event loop's exit request, its end and a reopen, finding the recording probe and
 * the shutdown steps in managed state.
 */
#include "shell/run_events.hpp"

#include <iostream>

#include "startup/recording_probe.hpp"
#include "startup/startup.hpp"

namespace talvorin::shell {

void on_run_event(desktop::AppHandle& app, desktop::RunEvent& event) {
  switch (event.kind) {
    case desktop::RunEventKind::ExitRequested: {
      auto probe = app.state().try_get<startup::RecordingProbe>();
      // Returning with prevent_exit untouched lets the quit go ahead; any activity other than Idle
      // holds it back.
      if (!probe || probe->activity() == startup::RecordingActivity::Idle) return;
      event.prevent_exit = true;
      startup::focus_workspace(app);
      // The quit stays held even when the page cannot be asked.
      if (!app.try_emit_to("main", "quit-recording-requested", nullptr))
        std::cerr << "talvorin: recording quit confirmation could not be shown\n" << std::flush;
      return;
    }
    case desktop::RunEventKind::Exit: {
      auto steps = app.state().try_get<ShutdownSteps>();
      if (!steps) return;
      if (steps->account) steps->account();
      if (steps->engine) steps->engine();
      if (steps->recording) steps->recording();
      if (steps->background) steps->background();
      return;
    }
    case desktop::RunEventKind::Reopen:
      startup::focus_workspace(app);
      return;
  }
}

}  // namespace talvorin::shell
