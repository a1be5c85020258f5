#include "app/shell/shell_commands.hpp"

#include <cstdint>
#include <future>
#include <string>
#include <string_view>

#include "app/shell/command_gate.hpp"
#include "app/shortcuts/shortcuts.hpp"
#include "app/startup/startup.hpp"
#include "app/tray/tray.hpp"

// The page's `bindings` list, read strictly (unknown keys refused).
template <>
struct talvorin::app::commands::ArgDecoder<std::vector<talvorin::app::shortcuts::Binding>> {
  static Result<std::vector<shortcuts::Binding>> decode(const nlohmann::json& value) {
    return shortcuts::parse_bindings(value);
  }
};

namespace talvorin::app::shell {
namespace {

using commands::CommandContext;

// Only the work handed to the main thread holds the promise: work dropped unrun (the main loop
// ended with it queued) takes it along, and the waiter hears `dropped` instead of waiting forever.
Status await_answer(std::future<Status> answer, std::string_view dropped) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(WorkspaceError::internal(std::string(dropped)));
  }
}

// Runs a window-chrome update and waits for its answer; called on the runtime, never on the
// main thread, which does the window work.
Status await_chrome(const std::function<void(startup::Completion)>& start) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto answer = promise->get_future();
  start([promise = std::move(promise)](Status status) { promise->set_value(std::move(status)); });
  return await_answer(std::move(answer), startup::kChromeFailure);
}

Status configure_shortcuts(const CommandContext& context, std::vector<shortcuts::Binding> bindings) {
  desktop::api::AppHandle& app = *context.app;
  auto promise = std::make_shared<std::promise<Status>>();
  auto answer = promise->get_future();
  // Menu items are only touched on the main thread; the lock is held there for the whole update.
  bool posted = app.try_post_to_main(
      [&app, promise = std::move(promise), label = context.window_label, bindings = std::move(bindings)] {
        auto native = app.state().try_get<shortcuts::NativeShortcuts>();
        if (!native) {
          return promise->set_value(std::unexpected(WorkspaceError::internal("Shortcut preferences are unavailable.")));
        }
        auto app_menu = app.app_menu();
        auto tray_menu = app.state().try_get<tray::TrayMenu>();
        promise->set_value(shortcuts::configure_shortcuts(*native, label, bindings, app_menu.get(),
                                                          tray_menu ? tray_menu->menu.get() : nullptr));
      });
  if (!posted) return std::unexpected(WorkspaceError::internal("The desktop shortcuts could not be applied."));
  return await_answer(std::move(answer), "The desktop shortcuts could not be applied.");
}

}  // namespace

Status register_shell_commands(commands::CommandTable& table) {
  // complete_startup and configure_shortcuts refuse with the sentence of their own area.
  TRY_VOID(table.add("complete_startup", [](const CommandContext& c) {
    return commands::refuse_as_text(startup::complete_startup(*c.app, c.window_label));
  }));
  TRY_VOID(table.add("license_window_epoch",
                     [](const CommandContext& c) { return startup::license_window_epoch(*c.app, c.window_label); }));
  TRY_VOID(table.add("set_license_window", [](const CommandContext& c, bool open, std::uint32_t epoch) {
    return await_chrome([&](startup::Completion done) {
      startup::set_license_window(*c.app, c.window_label, open, epoch, std::move(done));
    });
  }));
  TRY_VOID(table.add("set_recording_focus", [](const CommandContext& c, bool focused) {
    return await_chrome([&](startup::Completion done) {
      startup::set_recording_focus(*c.app, c.window_label, focused, std::move(done));
    });
  }));
  TRY_VOID(table.add("set_window_appearance", [](const CommandContext& c, std::string appearance) {
    return await_chrome([&](startup::Completion done) {
      startup::set_window_appearance(*c.app, c.window_label, appearance, std::move(done));
    });
  }));
  TRY_VOID(table.add("configure_shortcuts", [](const CommandContext& c, std::vector<shortcuts::Binding> bindings) {
    return commands::refuse_as_text(configure_shortcuts(c, std::move(bindings)));
  }));
  return {};
}

bool handle_invocation(const commands::CommandRouter& router, desktop::api::AppHandle& app,
                       desktop::api::Invocation invocation) {
  if (auto gate = app.state().try_get<CommandGate>()) {
    if (auto refused = gate->on_command(invocation)) {
      invocation.resolver->reject(refused->to_json());
      return true;
    }
  }
  return router.route(app, std::move(invocation));
}

}  // namespace talvorin::app::shell
