#include "app/shell/run.hpp"

#include <glib.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "app/commands/all_commands.hpp"
#include "app/commands/router.hpp"
#include "desktop/api/builder.hpp"
#include "desktop/context/desktop_context.hpp"
#include "app/menu/menu.hpp"
#include "core/net/client.hpp"
#include "platform/keychain/keychain_secret.hpp"
#include "services/playback/playback_service.hpp"
#include "app/setup/app_data_dir.hpp"
#include "app/setup/setup_hook.hpp"
#include "app/shell/app_lock_gate.hpp"
#include "app/shell/hooks.hpp"
#include "app/shell/run_events.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/shortcuts/shortcuts.hpp"
#include "core/tasks/runtime.hpp"
#include "app/startup/startup.hpp"
#include "app/tray/tray.hpp"
#include "platform/log/log.hpp"
#include "security/account/build_settings.hpp"

namespace talvorin::app::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<desktop::api::AppContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = desktop::context::inner();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// The generated context is deep; it is built on a thread with a large stack and awaited.
desktop::api::AppContext context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  ContextJob job;
  int failed = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    platform::log::error("the application context thread could not be created errno={}", failed);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    platform::log::error("creating the generated application context failed");
    std::exit(101);
  }
  return std::move(*job.context);
}

// Before setup has built the vault, session audio cannot be found.
void media_not_available(desktop::api::AppHandle&, desktop::api::SchemeRequest,
                         std::shared_ptr<desktop::api::SchemeResponder> responder) {
  core::tasks::runtime().spawn_blocking([responder] {
    responder->respond(desktop::api::SchemeResponse{404, "text/plain", {}, "Session audio is not available."});
  });
}

// Session audio: each request is answered on the runtime's blocking pool.
MediaRoute media_route(std::shared_ptr<services::playback::PlaybackCache> cache) {
  return {[cache](desktop::api::AppHandle& app, desktop::api::SchemeRequest request,
                  std::shared_ptr<desktop::api::SchemeResponder> responder) {
    auto vault = app.state().try_get<vault::Vault>();
    core::tasks::runtime().spawn_blocking([cache, vault, request = std::move(request), responder]() mutable {
      responder->respond(services::playback::respond_with(request.window_label, request, *cache, vault));
    });
  }};
}

void on_media_request(desktop::api::AppHandle& app, desktop::api::SchemeRequest request,
                      std::shared_ptr<desktop::api::SchemeResponder> responder) {
  if (auto media = app.state().try_get<MediaRoute>(); media && media->respond) {
    media->respond(app, std::move(request), std::move(responder));
  } else {
    media_not_available(app, std::move(request), std::move(responder));
  }
}

void on_window_event(desktop::api::AppHandle& app, desktop::api::Window& window, desktop::api::WindowEvent& event) {
  if (auto focus = app.state().try_get<WindowActivity>(); focus && focus->on_window_event)
    focus->on_window_event(app, window, event);
  startup::on_window_event(app, window, event);
  tray::on_window_event(app, window, event);
}

// A test build takes the splash's minimum from TALVORIN_TEST_SPLASH_MINIMUM_MS: the end-to-end
// tests start the application dozens of times and nobody watches their splash.
std::shared_ptr<startup::Startup> startup_state() {
  auto state = std::make_shared<startup::Startup>();
  if constexpr (security::account::build::kEnvironmentOverrides) {
    const char* value = std::getenv("TALVORIN_TEST_SPLASH_MINIMUM_MS");
    const std::string_view text = value == nullptr ? std::string_view{} : std::string_view{value};
    std::uint32_t ms = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (!text.empty() && error == std::errc{} && end == text.data() + text.size()) {
      state->splash_minimum = std::chrono::milliseconds{ms};
    }
  }
  return state;
}

// The setup hook builds every service; the shell lends it the status item and the reveal.
// The application outlives the hook's users: it is destroyed only after the loop returns.
std::function<Status(desktop::api::AppHandle&)> setup_with(std::string identifier, std::string version) {
  return [identifier = std::move(identifier), version = std::move(version)](desktop::api::AppHandle& app) -> Status {
    setup::SetupOptions options;
    options.bundle_identifier = identifier;
    options.app_version = version;
    // Started by the person: a keyring the session left locked shows its own prompt to unlock.
    options.keychain =
        std::make_shared<platform::keychain::SecretServiceKeychain>(platform::keychain::LockedKeyring::AskToUnlock);
    options.setup_tray = [&app] { return tray::setup(app); };
    // Every recording snapshot the page is sent also reaches the status item, and an idle one
    // ends the live-transcript view, giving the window its controls back.
    options.window_hooks.recording_state = [&app](const nlohmann::ordered_json& snapshot) {
      tray::recording_snapshot(app, snapshot);
    };
    options.window_hooks.take_recording_focus = [&app] {
      auto startup = app.state().try_get<startup::Startup>();
      return startup && startup->recording_focus.exchange(false);
    };
    options.window_hooks.reconcile_window_chrome = [&app] { startup::reconcile_window_chrome(app); };
    options.reveal_after = [&app](std::chrono::seconds delay) {
      startup::reveal_after(app, std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    };
    std::shared_ptr<desktop::api::AppHandle> handle(&app, [](desktop::api::AppHandle*) {});
    if (auto set_up = setup::setup_app(std::move(handle), std::move(options)); !set_up) {
      setup::log_setup_failure(set_up.error());
      return std::unexpected(set_up.error());
    }
    install_app_lock_activity(app);
    return {};
  };
}

// The session bus name of the application on one data folder: a second start on the same folder
// hands over to the first, as the workspace lease would refuse it anyway.
std::string instance_bus_name(std::string_view identifier, const std::filesystem::path& data) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : data.string()) hash = (hash ^ c) * 1099511628211ull;
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(identifier) + ".d" + suffix;
}

}  // namespace

Status run(std::span<const std::string> args) {
  bool automation = std::find(args.begin(), args.end(), kAutomationFlag) != args.end();
  if (!automation) {
    // No inspector port is ever opened on a normal run.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  // Whatever the application and its helpers write concerns clients: none of it is readable by
  // other users of the machine.
  ::umask(077);

  TRY_VOID(core::net::client::install_default_tls_provider());

  // The context is built before the application, so the menu builder knows the application's name.
  desktop::api::AppContext context = context_on_large_stack();
  std::string app_name = context.name;
  auto setup_hook = setup_with(context.identifier, context.version);

  commands::CommandTable table;
  TRY_VOID(commands::register_service_commands(table));
  TRY_VOID(register_shell_commands(table));
  auto router = std::make_shared<const commands::CommandRouter>(std::move(table));

  desktop::api::Builder builder;
  builder.register_asynchronous_uri_scheme("talvorin-media", on_media_request)
      .manage(startup_state())
      .manage(std::make_shared<tray::TrayState>())
      .manage(std::make_shared<shortcuts::NativeShortcuts>())
      .on_page_load(startup::on_page_load)
      .on_window_event(on_window_event)
      .on_menu_event(menu::handle_menu_event)
      .invoke_handler([router](desktop::api::AppHandle& app, desktop::api::Invocation invocation) {
        return handle_invocation(*router, app, std::move(invocation));
      })
      .setup(std::move(setup_hook))
      .menu([name = app_name](desktop::api::AppHandle&) { return menu::app_menu(name); })
      .on_run_event(on_run_event)
      .allow_automation(automation);

  builder.manage(std::make_shared<desktop::api::UpdaterSettings>(context.updater));
  // Built before setup, which attaches it to the vault.
  auto playback_cache = std::make_shared<services::playback::PlaybackCache>();
  builder.manage<vault::PlaybackCache>(playback_cache);
  builder.manage(std::make_shared<MediaRoute>(media_route(playback_cache)));
  // Without a data folder the setup hook stops the application with its own message.
  if (auto data = setup::app_data_dir(context.identifier)) {
    builder.website_data(*data / "web");
    builder.single_instance(instance_bus_name(context.identifier, *data));
  }
  std::unique_ptr<desktop::api::Application> app = TRY(builder.build(std::move(context)));
  int status = app->run();
  app.reset();
  // Threads handed to the runtime while the application's state was destroyed end here.
  core::tasks::runtime().shutdown();
  if (status != 0) std::exit(status);
  return {};
}

}  // namespace talvorin::app::shell
