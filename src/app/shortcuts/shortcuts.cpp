/*
 * Turns the page's list of bindings into accelerator texts and sets them on the native menu items.
 * parse_bindings checks the shape of the JSON, checked_bindings checks what it means, and
 * configure_shortcuts applies the result while holding the mutex of NativeShortcuts. The bindings
 * stored there are replaced only after each matching item has taken its new text; if one fails,
 * the earlier texts are put back. Where nothing is stored yet, the earlier text comes from the
 * manifest through accelerator().
 */
#include "app/shortcuts/shortcuts.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "app/shortcuts/manifest.hpp"

namespace talvorin::app::shortcuts {
namespace {

using nlohmann::json;

constexpr std::string_view kIncompleteSet = "A complete native shortcut set is required.";
constexpr std::string_view kNotChangeable = "This desktop action cannot be changed.";
constexpr std::string_view kUnsupportedKey = "This desktop key is not supported.";
constexpr std::string_view kInvalid = "Invalid desktop shortcut.";
constexpr std::string_view kReserved = "This shortcut is reserved by the desktop.";
constexpr std::string_view kDuplicate = "Duplicate desktop action.";
constexpr std::string_view kNotDistinct = "Desktop shortcuts must be distinct.";

// refused() marks input the page got wrong as a validation error; failure() marks trouble on the
// application's own side as an internal one.
WorkspaceError refused(std::string_view sentence) { return WorkspaceError::validation(std::string(sentence)); }
WorkspaceError failure(std::string_view sentence) { return WorkspaceError::internal(std::string(sentence)); }

const json& parsed_manifest() {
  // Parsed once, on the first call, and shared afterwards; initialisation of a local static is
  // thread-safe. Malformed text makes json::parse throw here.
  static const json doc = json::parse(manifest());
  return doc;
}

// The key a physical code stands for, when the desktop may bind it.
std::optional<std::string> key_of_code(std::string_view code) {
  // "KeyN" gives "N" and "Digit4" gives "4". The length is tested first, which keeps the index in
  // range.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return std::string(1, code[3]);
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return std::string(1, code[5]);
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    auto digits = code.substr(1);
    // Refusing a leading zero rules out "F0" and "F01". One or two decimal digits are left, so
    // stoi cannot throw; "F12" passes and "F13" falls through to nullopt.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) && digits[0] != '0') {
      int n = std::stoi(std::string(digits));
      if (n >= 1 && n <= 12) return std::string(code);
    }
  }
  if (code == "Comma") return ",";
  if (code == "Backslash") return "\\";
  return std::nullopt;
}

// Does not look at mod, because checked_bindings has already refused a combination without it.
// Keys longer than one character, F1 to F12, are not reserved. With mod held, "4" is reserved
// together with Shift, with or without Alt, but free with Alt alone.
bool is_reserved(const Combination& c, const std::string& key) {
  constexpr std::string_view kModLetters = "ACFHLMQRTVWXZ";
  constexpr std::string_view kScreenshotDigits = "345";
  if (key.size() != 1) return false;
  char k = key[0];
  if (!c.shift && !c.alt) return kModLetters.find(k) != std::string_view::npos;
  if (c.shift && !c.alt) return k == 'O' || k == 'Z' || kScreenshotDigits.find(k) != std::string_view::npos;
  if (c.shift && c.alt) return kScreenshotDigits.find(k) != std::string_view::npos;
  return false;
}

// Stops at the first key outside the allowed list: a binding with a `label` is refused as
// "binding: unknown field `label`". Whether the allowed keys are present is for the caller to
// check.
Status check_keys(const json& object, std::initializer_list<std::string_view> allowed, std::string_view what) {
  for (const auto& [key, _] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return std::unexpected(refused(std::string(what) + ": unknown field `" + key + "`"));
  }
  return {};
}

Result<Combination> parse_combination(const json& value) {
  if (!value.is_object()) return std::unexpected(refused("shortcut: expected an object"));
  TRY_VOID(check_keys(value, {"code", "key", "mod", "shift", "alt"}, "shortcut"));
  Combination c;
  // Each name is paired with a pointer to its field, so one loop checks and fills both. Both
  // strings are required.
  for (auto [name, target] : {std::pair{"code", &c.code}, std::pair{"key", &c.key}}) {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected(refused(std::string("shortcut: missing field `") + name + "`"));
    if (!it->is_string()) return std::unexpected(refused(std::string("shortcut: `") + name + "` must be a string"));
    *target = it->get<std::string>();
  }
  for (auto [name, target] : {std::pair{"mod", &c.mod}, std::pair{"shift", &c.shift}, std::pair{"alt", &c.alt}}) {
    auto it = value.find(name);
    // An absent or null flag keeps the default of Combination; a value of another type, such as
    // "true" in quotes, is refused.
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::unexpected(refused(std::string("shortcut: `") + name + "` must be a boolean"));
    *target = it->get<bool>();
  }
  return c;
}

}  // namespace

// The order of the modifiers is fixed, so equal combinations give equal texts. checked_bindings
// relies on this to find clashes by comparing strings. Mod and shift with "N" give
// "CmdOrCtrl+Shift+N".
std::string accelerator_text(bool mod, bool shift, bool alt, std::string_view key) {
  std::string text;
  if (mod) text += "CmdOrCtrl+";
  if (shift) text += "Shift+";
  if (alt) text += "Alt+";
  text += key;
  return text;
}

// Looks up the manifest's default for an action, not the binding currently in use.
Result<std::string> accelerator(std::string_view action) {
  const json& doc = parsed_manifest();
  const json* entry = nullptr;
  for (const char* group : {"actions", "desktopActions"}) {
    auto g = doc.find(group);
    if (g == doc.end()) continue;
    auto it = g->find(std::string(action));
    if (it != g->end()) {
      entry = &*it;
      break;
    }
  }
  // contains() has to come before the lookup below, because operator[] on a const json object
  // requires the key to exist.
  if (entry == nullptr || !entry->contains("shortcut"))
    return std::unexpected(failure(kMissingShortcutSentences[0].second));
  const json& shortcut = (*entry)["shortcut"];
  auto key = shortcut.find("key");
  if (key == shortcut.end() || !key->is_string()) return std::unexpected(failure(kMissingShortcutSentences[1].second));
  // Lenient where parse_combination is strict: a missing or non-boolean flag reads as false.
  auto flag = [&](const char* name) {
    auto it = shortcut.find(name);
    return it != shortcut.end() && it->is_boolean() && it->get<bool>();
  };
  return accelerator_text(flag("mod"), flag("shift"), flag("alt"), key->get<std::string>());
}

// The first bad element ends the parse and no partial list is returned. An empty list passes here;
// the size is checked in checked_bindings.
Result<std::vector<Binding>> parse_bindings(const json& value) {
  if (!value.is_array()) return std::unexpected(refused("bindings: expected a list"));
  std::vector<Binding> out;
  for (const json& element : value) {
    if (!element.is_object()) return std::unexpected(refused("binding: expected an object"));
    TRY_VOID(check_keys(element, {"action", "shortcut"}, "binding"));
    auto action = element.find("action");
    if (action == element.end()) return std::unexpected(refused("binding: missing field `action`"));
    if (!action->is_string()) return std::unexpected(refused("binding: `action` must be a string"));
    auto shortcut = element.find("shortcut");
    if (shortcut == element.end()) return std::unexpected(refused("binding: missing field `shortcut`"));
    out.push_back(Binding{action->get<std::string>(), TRY(parse_combination(*shortcut))});
  }
  return out;
}

Result<AcceleratorMap> checked_bindings(const std::vector<Binding>& bindings) {
  // The right size, known actions only and no duplicates together mean that each configurable
  // action appears exactly once. configure_shortcuts depends on this when it calls wanted.at().
  if (bindings.size() != std::size(kConfigurableActions)) return std::unexpected(refused(kIncompleteSet));
  AcceleratorMap result;
  for (const Binding& binding : bindings) {
    bool known = std::any_of(std::begin(kConfigurableActions), std::end(kConfigurableActions),
                             [&](const ConfigurableAction& a) { return a.action == binding.action; });
    if (!known) return std::unexpected(refused(kNotChangeable));
    const Combination& c = binding.shortcut;
    auto key = key_of_code(c.code);
    if (!key) return std::unexpected(refused(kUnsupportedKey));
    // The key the page sent must agree with the one derived from the code: "KeyN" with key "M" is
    // refused.
    if (!c.mod || c.key != *key) return std::unexpected(refused(kInvalid));
    if (is_reserved(c, *key)) return std::unexpected(refused(kReserved));
    if (!result.emplace(binding.action, accelerator_text(c.mod, c.shift, c.alt, *key)).second)
      return std::unexpected(refused(kDuplicate));
  }
  // Two different actions may still share one combination, so the finished texts are compared as
  // well.
  std::set<std::string> texts;
  for (const auto& [_, text] : result) {
    if (!texts.insert(text).second) return std::unexpected(refused(kNotDistinct));
  }
  return result;
}

// Walks submenus depth first and appends to `out`, so one list can gather the items of several
// menus. The shared pointers keep the items alive while the caller works on them.
desktop::api::Outcome collect_menu_items(const std::vector<desktop::api::MenuEntry>& entries,
                                         std::vector<std::shared_ptr<desktop::api::MenuItem>>& out) {
  for (const desktop::api::MenuEntry& entry : entries) {
    switch (entry.kind) {
      case desktop::api::MenuEntryKind::Item:
        if (entry.item) out.push_back(entry.item);
        break;
      case desktop::api::MenuEntryKind::Submenu:
        TRY_VOID(collect_menu_items(entry.children, out));
        break;
      case desktop::api::MenuEntryKind::Separator:
      case desktop::api::MenuEntryKind::Predefined:
        break;
    }
  }
  return {};
}

Status configure_shortcuts(NativeShortcuts& shortcuts, std::string_view window_label,
                           const std::vector<Binding>& bindings, const desktop::api::Menu* app_menu,
                           const desktop::api::Menu* status_menu) {
  // Tested before the bindings, so another window gets this error whatever list it sends.
  if (window_label != "main") {
    return std::unexpected(
        WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, "Shortcuts can only be configured from the workspace."));
  }
  // Done before the lock is taken or a menu touched, so a refused list changes nothing.
  AcceleratorMap wanted = TRY(checked_bindings(bindings));

  // Held until return, so reading the old bindings, changing the items and storing the new
  // bindings form one step for other users of this mutex.
  std::lock_guard lock(shortcuts.mutex);
  std::vector<std::shared_ptr<desktop::api::MenuItem>> items;
  auto collect = [&](const desktop::api::Menu* menu, const char* unavailable) -> Status {
    // A menu that does not exist counts as success; the shell passes null when there is no tray
    // menu.
    if (menu == nullptr) return {};
    auto entries = menu->entries();
    if (!entries || !collect_menu_items(*entries, items)) return std::unexpected(failure(unavailable));
    return {};
  };
  TRY_VOID(collect(app_menu, "Desktop menu is unavailable."));
  TRY_VOID(collect(status_menu, "Status menu is unavailable."));

  // Keeps the old text beside the new one so that a failed update can be undone.
  struct Change {
    std::shared_ptr<desktop::api::MenuItem> item;
    std::string next;
    std::string previous;
  };
  std::vector<Change> changes;
  // The full list of changes is built before any item is touched, so a missing default returns
  // with the menus as they were.
  for (const ConfigurableAction& configurable : kConfigurableActions) {
    std::string action(configurable.action);
    std::string previous;
    if (auto it = shortcuts.bindings.find(action); it != shortcuts.bindings.end()) {
      previous = it->second;
    } else {
      auto fallback = accelerator(action);
      if (!fallback) return std::unexpected(failure("Default shortcut is unavailable."));
      previous = *fallback;
    }
    for (const auto& item : items) {
      // An action may match an item in both menus, and each match gets its own change. An action
      // with no item adds none, yet its binding is still stored at the end.
      if (item->id() == configurable.menu_item_id) changes.push_back({item, wanted.at(action), previous});
    }
  }

  bool failed = false;
  for (const Change& change : changes) {
    if (!change.item->set_accelerator(change.next)) {
      failed = true;
      break;
    }
  }
  if (failed) {
    // Covers the whole list, including the item that failed and those not reached: if the second
    // of three fails, all three are set to their previous text. Results are ignored because the
    // call already reports failure, and the stored bindings stay as they were.
    for (const Change& change : changes) (void)change.item->set_accelerator(change.previous);
    return std::unexpected(failure("The desktop shortcuts could not be applied."));
  }
  // Stored last, so that the next call finds the texts now on the items as its previous ones.
  shortcuts.bindings = std::move(wanted);
  return {};
}

}  // namespace talvorin::app::shortcuts
