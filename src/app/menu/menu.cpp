/*
 * Builds the application menu and carries out menu choices. Show and quit act on the application
 * directly; the other known items become an action name, which a small script run in the main
 * window stores and announces to the page.
 */
#include "app/menu/menu.hpp"

#include "app/shortcuts/shortcuts.hpp"
#include "app/startup/startup.hpp"
#include "platform/log/log.hpp"

namespace talvorin::app::menu {
namespace {

// The action is stored before the event fires, so a listener can read it from the window as soon
// as it is called.
constexpr std::string_view kNativeActionScript =
    "(action) => {\n"
    "  window.__talvorinNativeAction = action;\n"
    "  window.dispatchEvent(new Event('talvorin:native-action'));\n"
    "}\n";

}  // namespace

std::string native_action_script(std::string_view action) {
  // Wraps the function in parentheses and calls it at once, ending in `('about')` for "about". The
  // action is placed between single quotes without escaping, so it must hold no quote, backslash
  // or line break; the handler below passes fixed names only.
  return "(" + std::string(kNativeActionScript) + ")('" + std::string(action) + "');";
}

Result<std::vector<desktop::api::MenuEntry>> app_menu(std::string_view app_name) {
  // An accelerator that can't be looked up fails the whole menu, so no partly built one is
  // returned.
  const std::string about = TRY(shortcuts::accelerator("about"));
  const std::string settings = TRY(shortcuts::accelerator("settings"));
  const std::string lock = TRY(shortcuts::accelerator("lockTalvorin"));
  // This platform has no services submenu or hide items; Quit keeps its standard form.
  std::vector<desktop::api::MenuEntry> first{
      desktop::api::MenuEntry::plain("talvorin-about", "About " + std::string(app_name), about),
      desktop::api::MenuEntry::separator(),
      desktop::api::MenuEntry::plain("talvorin-settings", "Settings", settings),
      desktop::api::MenuEntry::plain("talvorin-lock", "Lock Talvorin", lock),
      desktop::api::MenuEntry::separator(),
      desktop::api::MenuEntry::standard(desktop::api::PredefinedItem::Quit),
  };
  return std::vector<desktop::api::MenuEntry>{
      desktop::api::MenuEntry::submenu(std::string(app_name), std::move(first))};
}

void handle_menu_event(desktop::api::AppHandle& app, std::string_view item_id) {
  if (item_id == "talvorin-show") return startup::focus_workspace(app);
  if (item_id == "talvorin-quit") return app.request_exit(0);
  std::string_view action;
  if (item_id == "talvorin-about")
    action = "about";
  else if (item_id == "talvorin-settings")
    action = "settings";
  else if (item_id == "talvorin-new-session")
    action = "newSession";
  else if (item_id == "talvorin-lock")
    action = "lockTalvorin";  // the page calls the lock and shows a refusal
  else
    return;
  // With no main window there is no page to take the action, so it is dropped. An unknown item ID
  // has already returned above without bringing the window forward.
  auto main = app.window("main");
  if (!main) return;
  startup::focus_workspace(app);
  if (auto sent = main->evaluate_script(native_action_script(action)); !sent)
    platform::log::warning("native navigation failed code={}", sent.error().code());
}

}  // namespace talvorin::app::menu
