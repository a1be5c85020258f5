// Menus seen without the toolkit: a tree of entries whose plain items carry an identifier
// and an accelerator text ("CmdOrCtrl+Shift+A"; CmdOrCtrl is Ctrl on this platform).
// Items and menus are touched on the main thread only.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "desktop/api/window.hpp"

namespace talvorin::desktop::api {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string accelerator() const = 0;
  virtual Outcome set_accelerator(const std::string& accelerator) = 0;
};

enum class MenuEntryKind { Item, Separator, Submenu, Predefined };

// What the platform's standard entries do; Quit is the only one this platform has a use for.
enum class PredefinedItem { Quit };

// The description a menu is built from, and what reading a built menu gives back.
struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;           // Item
  std::string label;        // Item, Submenu
  std::string accelerator;  // Item ("" for none)
  PredefinedItem predefined = PredefinedItem::Quit;
  std::vector<MenuEntry> children;  // Submenu
  std::shared_ptr<MenuItem> item;   // filled in when read back from a built menu

  static MenuEntry plain(std::string id, std::string label, std::string accelerator) {
    return {MenuEntryKind::Item, std::move(id), std::move(label), std::move(accelerator), {}, {}, {}};
  }
  static MenuEntry separator() { return {MenuEntryKind::Separator, {}, {}, {}, {}, {}, {}}; }
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
    return {MenuEntryKind::Submenu, {}, std::move(label), {}, {}, std::move(children), {}};
  }
  static MenuEntry standard(PredefinedItem which) { return {MenuEntryKind::Predefined, {}, {}, {}, which, {}, {}}; }
};

class Menu {
 public:
  virtual ~Menu() = default;
  // The built entries with their live items.
  virtual Result<std::vector<MenuEntry>> entries() const = 0;
};

}  // namespace talvorin::desktop::api
