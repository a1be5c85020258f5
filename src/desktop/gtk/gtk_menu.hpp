// GTK menus behind the toolkit-free menu interfaces. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/api/menu.hpp"

namespace talvorin::desktop::gtk {

// "CmdOrCtrl+Shift+A" -> key and modifiers; false when the text names no key.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);

// "CmdOrCtrl+Shift+A" -> "Ctrl Shift A", as the page writes its shortcuts; "" for no accelerator.
std::string shortcut_label(const std::string& accelerator);

struct MenuCallbacks {
  std::function<void(const std::string& item_id)> activated;
  std::function<void()> quit;  // the standard Quit entry
};

class GtkMenuTree : public api::Menu {
 public:
  // Builds a GtkMenu; accelerators go to `accel_group` (shared by every menu of the application),
  // each item writing its shortcut at its right as the page writes it. Without a group the items
  // only remember their accelerator text: menus exported to the status area cannot carry key
  // bindings, and keep the toolkit's plain items.
  GtkMenuTree(const std::vector<api::MenuEntry>& entries, GtkAccelGroup* accel_group, MenuCallbacks callbacks);
  ~GtkMenuTree() override;
  Result<std::vector<api::MenuEntry>> entries() const override { return entries_; }
  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* build(std::vector<api::MenuEntry>& entries);
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accel_group_;
  std::shared_ptr<MenuCallbacks> callbacks_;
  std::vector<api::MenuEntry> entries_;
};

}  // namespace talvorin::desktop::gtk
