// Desktop keyboard shortcuts: manifest accelerators for the native menus, validation of the
// three bindings the page may change, and applying them to the menu items with a rollback.
// `NativeShortcuts` is guarded by its own mutex, held for a whole update so two never interleave.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/api/menu.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::shortcuts {

struct Combination {
  std::string code;
  std::string key;
  bool mod = false;
  bool shift = false;
  bool alt = false;
};

struct Binding {
  std::string action;
  Combination shortcut;
};

// Action identifier -> accelerator text.
using AcceleratorMap = std::map<std::string, std::string>;

struct NativeShortcuts {
  std::mutex mutex;
  AcceleratorMap bindings;  // empty until the page's first successful update
};

// Configurable actions with the identifier of the menu items they drive, in applying order.
struct ConfigurableAction {
  std::string_view action;
  std::string_view menu_item_id;
};
inline constexpr ConfigurableAction kConfigurableActions[] = {
    {"newSession", "talvorin-new-session"},
    {"settings", "talvorin-settings"},
    {"about", "talvorin-about"},
};

// "CmdOrCtrl", "Shift", "Alt" (each when set) and the key, joined by "+".
std::string accelerator_text(bool mod, bool shift, bool alt, std::string_view key);

// Why a manifest default is missing: the status menu cannot be built without it.
enum class MissingShortcut { Entry, Key };
inline constexpr std::array<std::pair<MissingShortcut, std::string_view>, 2> kMissingShortcutSentences{{
    {MissingShortcut::Entry, "Missing native shortcut"},
    {MissingShortcut::Key, "Missing native shortcut key"},
}};

// The manifest default of a page action or desktop action.
Result<std::string> accelerator(std::string_view action);

// Strict decoding of the `bindings` argument; the error is the reason, for "invalid args".
Result<std::vector<Binding>> parse_bindings(const nlohmann::json& value);

// The page's new set, checked; the error is the sentence sent back to the page.
Result<AcceleratorMap> checked_bindings(const std::vector<Binding>& bindings);

// Appends every plain item of the tree, descending into submenus.
desktop::api::Outcome collect_menu_items(const std::vector<desktop::api::MenuEntry>& entries,
                                         std::vector<std::shared_ptr<desktop::api::MenuItem>>& out);

// Applies a new set to the items of both menus (either may be missing). Main thread only.
Status configure_shortcuts(NativeShortcuts& shortcuts, std::string_view window_label,
                           const std::vector<Binding>& bindings, const desktop::api::Menu* app_menu,
                           const desktop::api::Menu* status_menu);

}  // namespace talvorin::app::shortcuts
