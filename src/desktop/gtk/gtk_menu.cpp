/*
 * Turns a list of menu entries into a GTK menu and routes its activations to the caller's
 * callbacks. Building walks the entries recursively, and each ordinary item gets a handle, stored
 * back in the entry, through which its shortcut can be changed later. An accelerator string such
 * as "CmdOrCtrl+Shift+L" is read twice: once into a key and modifier mask for the toolkit, once
 * into the words shown beside the item. The accelerator group decides the form of the menu: with
 * one, items carry live shortcuts and a second label for them; without one, they are plain
 * labelled items.
 */
#include "desktop/gtk/gtk_menu.hpp"

#include <cctype>
#include <cstring>
#include <sstream>

namespace talvorin::desktop::gtk {
namespace {

constexpr const char* kShortcutLabel = "talvorin-shortcut-label";

// An item of the window menu: its label, and its shortcut at its right in the page's words. The
// toolkit's accelerator label would write "Shift+Ctrl+L" for the page's "Ctrl Shift L".
GtkWidget* item_with_shortcut(const std::string& label, bool mnemonic) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  // Only the mnemonic form treats an underscore as markup, so an entry labelled "my_file" keeps
  // its underscore on screen.
  GtkWidget* text = mnemonic ? gtk_label_new_with_mnemonic(label.c_str()) : gtk_label_new(label.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0.0F);
  GtkWidget* keys = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(keys), 1.0F);
  gtk_style_context_add_class(gtk_widget_get_style_context(keys), "dim-label");
  gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(row), keys, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(item), row);
  // The later gtk_widget_show on the item does not reach its children, so the row and both labels
  // are shown here.
  gtk_widget_show_all(row);
  // Stored without a reference: the label is a descendant of the item. Items built without this
  // key make show_shortcut do nothing.
  g_object_set_data(G_OBJECT(item), kShortcutLabel, keys);
  return item;
}

void show_shortcut(GtkWidget* item, const std::string& accelerator) {
  auto* keys = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(item), kShortcutLabel));
  if (keys != nullptr) gtk_label_set_text(GTK_LABEL(keys), shortcut_label(accelerator).c_str());
}

// Holds a reference on the widget, so the pointer stays valid even if the menu lets go of the item
// first. The accelerator group is only borrowed and must outlive every set_accelerator call.
class GtkMenuItemHandle : public api::MenuItem {
 public:
  GtkMenuItemHandle(std::string id, GtkWidget* widget, GtkAccelGroup* group)
      : id_(std::move(id)), widget_(GTK_WIDGET(g_object_ref(widget))), group_(group) {}
  ~GtkMenuItemHandle() override { g_object_unref(widget_); }
  const std::string& id() const override { return id_; }
  std::string accelerator() const override { return accelerator_; }
  api::Outcome set_accelerator(const std::string& text) override {
    // Parsing goes into locals, so text that names no key returns an error with the old shortcut
    // still working. Empty text skips parsing and leaves key at 0, which clears the shortcut.
    guint key = 0;
    GdkModifierType mods{};
    if (!text.empty() && !parse_accelerator(text, key, mods))
      return std::unexpected(WorkspaceError::internal("the accelerator " + text + " names no key"));
    // Removal needs the old key and mask, so it must come before the fields are overwritten;
    // otherwise the previous shortcut would stay bound beside the new one.
    if (key_ != 0 && group_ != nullptr) gtk_widget_remove_accelerator(widget_, group_, key_, mods_);
    key_ = key;
    mods_ = mods;
    accelerator_ = text;
    show_shortcut(widget_, text);
    if (key_ != 0 && group_ != nullptr)
      gtk_widget_add_accelerator(widget_, "activate", group_, key_, mods_, GTK_ACCEL_VISIBLE);
    return {};
  }

 private:
  std::string id_;
  GtkWidget* widget_;
  GtkAccelGroup* group_;
  std::string accelerator_;
  guint key_ = 0;
  GdkModifierType mods_{};
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* callbacks = static_cast<MenuCallbacks*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "talvorin-item-id"));
  if (id != nullptr && callbacks->activated) callbacks->activated(id);
}

void on_quit_activate(GtkMenuItem*, gpointer data) {
  auto* callbacks = static_cast<MenuCallbacks*>(data);
  if (callbacks->quit) callbacks->quit();
}

}  // namespace

// The outputs are meaningful only when this returns true; mods, for one, may already hold prefixes
// from text that then fails.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  mods = GdkModifierType(0);
  std::string rest = text;
  struct Prefix {
    const char* text;
    GdkModifierType mask;
  };
  const Prefix prefixes[] = {{"CmdOrCtrl+", GDK_CONTROL_MASK}, {"Shift+", GDK_SHIFT_MASK}, {"Alt+", GDK_MOD1_MASK}};
  for (const Prefix& p : prefixes) {
    // Each prefix is tried once, in table order, so "Shift+CmdOrCtrl+L" fails: after Shift is
    // stripped, the Ctrl prefix is no longer looked for. The size test keeps at least one
    // character as the key, so "CmdOrCtrl++" means Ctrl with the plus key.
    if (rest.starts_with(p.text) && rest.size() > std::strlen(p.text)) {
      mods = GdkModifierType(mods | p.mask);
      rest = rest.substr(std::strlen(p.text));
    }
  }
  struct Named {
    const char* text;
    guint key;
  };
  // Names looked up here first because GDK's own lookup is case-sensitive and spells some
  // differently, such as "Return", "space" and "BackSpace".
  const Named named[] = {{"Enter", GDK_KEY_Return},
                         {"Space", GDK_KEY_space},
                         {"Left", GDK_KEY_Left},
                         {"Right", GDK_KEY_Right},
                         {"Backspace", GDK_KEY_BackSpace}};
  for (const Named& n : named) {
    if (rest == n.text) {
      key = n.key;
      return true;
    }
  }
  if (rest.size() == 1) {
    // Lower-casing makes "L" and "l" the same key; Shift comes only from its prefix. GDK sets the
    // 0x01000000 bit on characters that have no keysym of their own, and those are refused.
    key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(rest[0]))));
    return key != 0 && (key & 0x01000000) == 0;
  }
  key = gdk_keyval_from_name(rest.c_str());  // F1 ... F12
  return key != GDK_KEY_VoidSymbol && key != 0;
}

// Strips prefixes in the same order as parse_accelerator, but does not check the key:
// "CmdOrCtrl+Shift+L" gives "Ctrl ", then "Ctrl Shift ", then the remaining "L" is appended. The
// two prefix tables must stay in step, or the label would differ from the bound key.
std::string shortcut_label(const std::string& accelerator) {
  if (accelerator.empty()) return {};
  std::string rest = accelerator;
  std::string label;
  const std::pair<const char*, const char*> prefixes[] = {{"CmdOrCtrl+", "Ctrl"}, {"Shift+", "Shift"}, {"Alt+", "Alt"}};
  for (const auto& [prefix, word] : prefixes) {
    if (rest.starts_with(prefix) && rest.size() > std::strlen(prefix)) {
      label += word;
      label += ' ';
      rest = rest.substr(std::strlen(prefix));
    }
  }
  return label + rest;
}

GtkMenuTree::GtkMenuTree(const std::vector<api::MenuEntry>& entries, GtkAccelGroup* accel_group,
                         MenuCallbacks callbacks)
    : accel_group_(accel_group), callbacks_(std::make_shared<MenuCallbacks>(std::move(callbacks))), entries_(entries) {
  // Builds from the member copy, so the item handles land in entries_ and not in the caller's
  // vector.
  menu_ = build(entries_);
  // Takes the reference that the destructor gives back.
  g_object_ref_sink(menu_);
}

GtkMenuTree::~GtkMenuTree() { g_object_unref(menu_); }

GtkWidget* GtkMenuTree::build(std::vector<api::MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  if (accel_group_ != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group_);
  for (api::MenuEntry& entry : entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case api::MenuEntryKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case api::MenuEntryKind::Submenu:
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        // Recursion hands the child menu to this item, which then owns it; the nested items share
        // the same accelerator group and callbacks.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(entry.children));
        break;
      case api::MenuEntryKind::Predefined: {
        // A Predefined entry becomes Quit with a fixed label and key; its own label is not read.
        // The text given to show_shortcut is separate from the binding, so a change to one needs
        // the same change to the other.
        widget = accel_group_ != nullptr ? item_with_shortcut("_Quit", true) : gtk_menu_item_new_with_mnemonic("_Quit");
        if (accel_group_ != nullptr) {
          gtk_widget_add_accelerator(widget, "activate", accel_group_, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
          show_shortcut(widget, "CmdOrCtrl+Q");
        }
        // The handler receives a bare pointer and holds no share of the callbacks, so they must
        // live as long as the item can be activated.
        g_signal_connect(widget, "activate", G_CALLBACK(on_quit_activate), callbacks_.get());
        break;
      }
      case api::MenuEntryKind::Item: {
        widget = accel_group_ != nullptr ? item_with_shortcut(entry.label, false)
                                         : gtk_menu_item_new_with_label(entry.label.c_str());
        // The widget owns this copy of the id and frees it with g_free, so the handler does not
        // depend on the entry's string.
        g_object_set_data_full(G_OBJECT(widget), "talvorin-item-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), callbacks_.get());
        // The widget is still floating here. The handle's g_object_ref adds a count without
        // claiming the floating one, which the append below takes, so handle and menu each own
        // one. If the entry's accelerator does not parse, the item is still added, with no
        // shortcut and a blank shortcut label.
        auto item = std::make_shared<GtkMenuItemHandle>(entry.id, widget, accel_group_);
        (void)item->set_accelerator(entry.accelerator);
        entry.item = item;
        break;
      }
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

}  // namespace talvorin::desktop::gtk
