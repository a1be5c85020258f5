// The application builder: managed state, custom URI schemes, the page-load, window-event,
// menu-event and run-event hooks, the invoke handler, the setup hook and the menu builder, then
// one application built from the generated context and run on the calling (main) thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/api/app_handle.hpp"
#include "desktop/api/context.hpp"
#include "desktop/api/invocation.hpp"
#include "desktop/api/page_load.hpp"
#include "desktop/api/uri_scheme.hpp"

namespace talvorin::desktop::api {

struct Hooks {
  std::function<void(AppHandle&, const PageLoadEvent&)> page_load;
  std::function<void(AppHandle&, Window&, WindowEvent&)> window_event;
  std::function<void(AppHandle&, std::string_view item_id)> menu_event;
  // True when the invocation was handled (answered or to be answered); false: no such command.
  std::function<bool(AppHandle&, Invocation)> invoke;
  // Runs once on the main thread after the declared windows exist; an error stops the process.
  std::function<Status(AppHandle&)> setup;
  std::function<Result<std::vector<MenuEntry>>(AppHandle&)> menu;
  std::function<void(AppHandle&, RunEvent&)> run_event;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle& handle() = 0;
  // Runs the event loop until exit; returns the exit status asked for.
  virtual int run() = 0;
};

struct SchemeRegistration {
  std::string name;
  SchemeHandler handler;
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage(std::move(value));
    return *this;
  }
  Builder& register_asynchronous_uri_scheme(std::string name, SchemeHandler handler) {
    schemes_.push_back({std::move(name), std::move(handler)});
    return *this;
  }
  Builder& on_page_load(decltype(Hooks::page_load) f) { return set(hooks_.page_load, std::move(f)); }
  Builder& on_window_event(decltype(Hooks::window_event) f) { return set(hooks_.window_event, std::move(f)); }
  Builder& on_menu_event(decltype(Hooks::menu_event) f) { return set(hooks_.menu_event, std::move(f)); }
  Builder& invoke_handler(decltype(Hooks::invoke) f) { return set(hooks_.invoke, std::move(f)); }
  Builder& setup(decltype(Hooks::setup) f) { return set(hooks_.setup, std::move(f)); }
  Builder& menu(decltype(Hooks::menu) f) { return set(hooks_.menu, std::move(f)); }
  Builder& on_run_event(decltype(Hooks::run_event) f) { return set(hooks_.run_event, std::move(f)); }
  // Lets WebKit's WebDriver drive the application; off unless asked for on the command line.
  Builder& allow_automation(bool allowed) {
    automation_ = allowed;
    return *this;
  }

  // Where the web views keep their storage; without a folder they keep nothing on disk.
  Builder& website_data(std::filesystem::path folder) {
    website_data_ = std::move(folder);
    return *this;
  }

  // One application per session bus name: a later start asks the running one to bring its
  // window to the front and run() returns 0 at once, before any window or setup.
  Builder& single_instance(std::string bus_name) {
    single_instance_ = std::move(bus_name);
    return *this;
  }
  // Opens the display and creates the application; the windows appear once run() starts.
  Result<std::unique_ptr<Application>> build(AppContext context);

 private:
  template <class F>
  Builder& set(F& slot, F value) {
    slot = std::move(value);
    return *this;
  }
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::vector<SchemeRegistration> schemes_;
  Hooks hooks_;
  bool automation_ = false;
  std::filesystem::path website_data_;
  std::string single_instance_;
};

}  // namespace talvorin::desktop::api
