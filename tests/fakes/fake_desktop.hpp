// A desktop application without a toolkit: windows, menus and a status item that record what
// was asked of them, a manual clock and timers that tests fire themselves, and a main-thread
// queue that tests drain. Single-threaded: everything runs on the test's thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/api/app_handle.hpp"

namespace talvorin::testing {

// Stands in for the desktop so that tests can drive application code step by step. FakeApp hands
// out the windows, menu and status item through the desktop API, and calls on them change public
// fields that a test can read back or set beforehand, including switches that make calls fail.
// Work meant for the main thread or a timer is only stored: it runs when the test calls drain(),
// or takes a timer and runs its task.
class FakeWindow : public desktop::api::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  desktop::api::Outcome show() override {
    // Showing also restores a minimised window, whereas hide() leaves `minimised` as it was.
    return act("show", [&] {
      visible = true;
      minimised = false;
    });
  }
  desktop::api::Outcome hide() override {
    return act("hide", [&] { visible = false; });
  }
  desktop::api::Outcome minimise() override {
    return act("minimise", [&] { minimised = true; });
  }
  desktop::api::Outcome unminimise() override {
    return act("unminimise", [&] { minimised = false; });
  }
  desktop::api::Outcome set_focus() override {
    // Only the request is recorded: `focused` keeps the value the test gave it.
    return act("focus", [] {});
  }
  desktop::api::Outcome request_close() override {
    // Nothing closes here: the window stays visible and registered, and only the count rises.
    return act("close", [&] { close_requests += 1; });
  }
  Result<bool> is_visible() const override { return visible && !hidden_from_screen; }
  Result<bool> is_fullscreen() const override { return fullscreen; }
  Result<bool> is_focused() const override { return focused; }
  Result<bool> is_minimised() const override { return minimised; }
  Result<bool> is_decorated() const override { return decorated; }
  desktop::api::Outcome set_decorations(bool on) override {
    return act("decorations", [&] { decorated = on; });
  }
  desktop::api::Outcome set_overlay_title_bar() override {
    return act("overlay", [&] { overlay_requests += 1; });
  }
  std::optional<bool> dark_theme() const override { return dark; }
  desktop::api::Outcome set_dark_theme(std::optional<bool> chosen) override {
    // Kept apart from `dark`, so a choice made here does not change what dark_theme() reports.
    return act("dark theme", [&] { page_dark = chosen; });
  }
  desktop::api::Outcome evaluate_script(std::string_view script) override {
    return act("script", [&] { scripts.emplace_back(script); });
  }

  std::string label_;
  bool visible = false;
  bool hidden_from_screen = false;  // shown, yet the window system reports it invisible
  bool minimised = false;
  bool focused = true;
  bool fullscreen = false;
  bool decorated = true;
  std::optional<bool> dark;
  std::optional<bool> page_dark;  // the page's appearance as set_dark_theme last set it
  int close_requests = 0;
  int overlay_requests = 0;
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::string failing;          // the call that fails, if any
  std::string failure_message;  // its error's sentence; "<call> refused" when empty

 private:
  // The name is logged before the failure check and the effect runs after it, so a refused call
  // still appears in `calls` but changes no other state. With `failing` set to "show", show() on a
  // new window logs "show", leaves `visible` false and returns the error "show refused".
  template <class F>
  desktop::api::Outcome act(const char* name, F&& effect) {
    calls.emplace_back(name);
    if (failing == name) {
      return std::unexpected(
          WorkspaceError::internal(failure_message.empty() ? std::string(name) + " refused" : failure_message));
    }
    effect();
    return {};
  }
};

class FakeMenuItem : public desktop::api::MenuItem {
 public:
  FakeMenuItem(std::string id, std::string accelerator) : id_(std::move(id)), accelerator_(std::move(accelerator)) {}
  const std::string& id() const override { return id_; }
  std::string accelerator() const override { return accelerator_; }
  desktop::api::Outcome set_accelerator(const std::string& accelerator) override {
    // A refusal leaves the previous accelerator in place.
    if (refuse) return std::unexpected(WorkspaceError::internal("refused"));
    accelerator_ = accelerator;
    return {};
  }
  bool refuse = false;

 private:
  std::string id_;
  std::string accelerator_;
};

class FakeMenu : public desktop::api::Menu {
 public:
  explicit FakeMenu(const std::vector<desktop::api::MenuEntry>& entries) : entries_(with_items(entries)) {}
  Result<std::vector<desktop::api::MenuEntry>> entries() const override {
    if (unreadable) return std::unexpected(WorkspaceError::internal("unreadable"));
    // The copied entries share their item pointers with this menu, so an accelerator set through
    // an item is visible from both. The entry's own `accelerator` text keeps its value from
    // construction.
    return entries_;
  }
  std::shared_ptr<FakeMenuItem> item(const std::string& id) const { return find(entries_, id); }
  bool unreadable = false;

 private:
  // Works on its own copy, so the caller's list is untouched. Each Item entry, at any depth, gets
  // a new FakeMenuItem in place of whatever item it carried.
  static std::vector<desktop::api::MenuEntry> with_items(std::vector<desktop::api::MenuEntry> entries) {
    for (auto& e : entries) {
      if (e.kind == desktop::api::MenuEntryKind::Item) e.item = std::make_shared<FakeMenuItem>(e.id, e.accelerator);
      e.children = with_items(e.children);
    }
    return entries;
  }
  static std::shared_ptr<FakeMenuItem> find(const std::vector<desktop::api::MenuEntry>& entries,
                                            const std::string& id) {
    for (const auto& e : entries) {
      // The search is depth-first in menu order, so the first of two equal ids wins. An entry of
      // another kind with that id is passed over, yet its children are still searched. The cast
      // relies on with_items() having put a FakeMenuItem in each Item entry.
      if (e.kind == desktop::api::MenuEntryKind::Item && e.id == id)
        return std::static_pointer_cast<FakeMenuItem>(e.item);
      if (auto found = find(e.children, id)) return found;
    }
    return nullptr;
  }
  std::vector<desktop::api::MenuEntry> entries_;
};

class FakeStatusItem : public desktop::api::StatusItem {
 public:
  explicit FakeStatusItem(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  desktop::api::Outcome set_title(const std::string& t) override {
    title = t;
    return {};
  }
  bool shown_by_host() const override { return hosted; }
  std::string title;
  bool hosted = true;

 private:
  std::string id_;
};

class FakeApp : public desktop::api::AppHandle {
 public:
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };

  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    (void)try_emit_to(label, event, payload);
  }
  bool try_emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    // An event for an unregistered label is not recorded. A hidden window still receives events,
    // since only registration counts.
    if (!windows.count(std::string(label)) || refuse_emit) return false;
    emitted.push_back({std::string(label), std::string(event), payload});
    return true;
  }
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Recorded once under "*", however many windows exist, and not subject to `refuse_emit`.
    emitted.push_back({"*", std::string(event), payload});
  }
  void post_to_main(std::function<void()> task) override { (void)try_post_to_main(std::move(task)); }
  bool try_post_to_main(std::function<void()> task) override {
    // Once closed, the queue drops new tasks, but those already queued still run in drain().
    if (main_closed) return false;
    main_queue.push_back(std::move(task));
    return true;
  }
  // The test process keeps running; a second call overwrites the status, while exit requests
  // accumulate in order.
  void exit(int status) override { exit_status = status; }
  void request_exit(int status) override { exit_requests.push_back(status); }
  std::shared_ptr<desktop::api::Window> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::shared_ptr<desktop::api::Menu> app_menu() override { return menu; }
  Result<std::shared_ptr<desktop::api::Menu>> build_menu(const std::vector<desktop::api::MenuEntry>& entries) override {
    // The built menu is not installed: app_menu() keeps returning whatever the test put in `menu`.
    return std::make_shared<FakeMenu>(entries);
  }
  Result<std::shared_ptr<desktop::api::StatusItem>> create_status_item(
      const desktop::api::StatusItemSpec& spec) override {
    // Checked first, so with both switches set the caller gets the not-found error rather than the
    // internal one. Either failure leaves an earlier status item and `last_spec` as they were.
    if (no_status_area) return std::unexpected(WorkspaceError::not_found("no status area"));
    if (refuse_status_item) return std::unexpected(WorkspaceError::internal(status_item_failure));
    status = std::make_shared<FakeStatusItem>(spec.id);
    last_spec = spec;
    return status;
  }
  std::shared_ptr<desktop::api::StatusItem> status_item(std::string_view id) override {
    // Only the latest status item is kept, so the id of a replaced one yields null.
    return status && status->id() == id ? status : nullptr;
  }
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timers.push_back({delay, std::move(task)});
  }
  std::chrono::steady_clock::time_point now() const override { return clock; }
  desktop::api::ManagedState& state() override { return managed; }

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    // Reusing a label replaces the registered window; a pointer to the old one stays valid but
    // window() no longer returns it.
    windows[label] = w;
    return w;
  }
  // Runs queued main-thread work until the queue is empty.
  void drain() {
    // Each task is moved out and popped before it runs, so it may post more work, which this same
    // loop then runs. A task that always reposts itself would keep the loop from ending.
    while (!main_queue.empty()) {
      auto task = std::move(main_queue.front());
      main_queue.pop_front();
      task();
    }
  }
  // The oldest armed timer; the test advances the clock by its delay and runs it.
  Timer take_timer() {
    // At least one timer must be armed. Oldest means first armed, not first due: after run_after()
    // with 500 ms and then 100 ms, the 500 ms timer comes out first.
    Timer t = std::move(timers.front());
    timers.erase(timers.begin());
    return t;
  }
  // Moves the clock only; no timer fires, even one whose delay has passed.
  void advance(std::chrono::milliseconds by) { clock += by; }

  struct Emitted {
    std::string target;
    std::string event;
    nlohmann::ordered_json payload;
  };
  desktop::api::ManagedState managed;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::shared_ptr<FakeMenu> menu;
  std::shared_ptr<FakeStatusItem> status;
  std::optional<desktop::api::StatusItemSpec> last_spec;
  std::deque<std::function<void()>> main_queue;
  std::vector<Timer> timers;
  std::vector<Emitted> emitted;
  std::vector<int> exit_requests;
  std::optional<int> exit_status;
  // Starting one hour past the clock's epoch lets code subtract up to an hour without reaching a
  // negative time.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  bool main_closed = false;
  bool refuse_emit = false;
  bool refuse_status_item = false;
  bool no_status_area = false;
  std::string status_item_failure = "no status area";
};

}  // namespace talvorin::testing
