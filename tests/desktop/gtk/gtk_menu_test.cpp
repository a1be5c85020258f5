// The window menu as the toolkit draws it: each item's shortcut is written as the page writes
// shortcuts ("Ctrl Shift L"), follows a changed accelerator, and status-area menus keep the
// toolkit's plain items.
#include "desktop/gtk/gtk_menu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvorin::desktop::gtk {
namespace {

TEST(GtkMenu, ShortcutsAreWrittenAsThePageWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+L", "Ctrl Shift L"},
      {"CmdOrCtrl+,", "Ctrl ,"},
      {"CmdOrCtrl+Alt+T", "Ctrl Alt T"},
      {"CmdOrCtrl+Shift+Alt+1", "Ctrl Shift Alt 1"},
      {"Shift+Left", "Shift Left"},
      {"F1", "F1"},
      {"CmdOrCtrl+Q", "Ctrl Q"},
      // A modifier alone names no key: it is written as it came.
      {"Shift+", "Shift+"},
      {"", ""},
  };
  for (const auto& [accelerator, label] : cases) EXPECT_EQ(shortcut_label(accelerator), label) << accelerator;
}

// The texts of the labels inside an item, in order.
std::vector<std::string> label_texts(GtkWidget* widget) {
  std::vector<std::string> texts;
  if (GTK_IS_LABEL(widget)) {
    texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  } else if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) {
      for (auto& text : label_texts(GTK_WIDGET(child->data))) texts.push_back(std::move(text));
    }
    g_list_free(children);
  }
  return texts;
}

std::vector<std::vector<std::string>> item_labels(GtkWidget* menu) {
  std::vector<std::vector<std::string>> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(child->data)) items.push_back(label_texts(GTK_WIDGET(child->data)));
  }
  g_list_free(children);
  return items;
}

TEST(GtkMenu, TheWindowMenuWritesEachShortcutBesideItsItem) {
  if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs the test display";
  GtkAccelGroup* group = gtk_accel_group_new();
  const std::vector<api::MenuEntry> entries{
      api::MenuEntry::plain("talvorin-settings", "Settings", "CmdOrCtrl+,"),
      api::MenuEntry::separator(),
      api::MenuEntry::plain("talvorin-lock", "Lock Talvorin", "CmdOrCtrl+Shift+L"),
      api::MenuEntry::plain("talvorin-help", "Help", ""),
      api::MenuEntry::standard(api::PredefinedItem::Quit),
  };
  {
    GtkMenuTree tree(entries, group, {});
    using Labels = std::vector<std::vector<std::string>>;
    EXPECT_EQ(item_labels(tree.widget()),
              (Labels{{"Settings", "Ctrl ,"}, {"Lock Talvorin", "Ctrl Shift L"}, {"Help", ""}, {"Quit", "Ctrl Q"}}));
    // A shortcut the page moves is written again where it is shown.
    auto shown = tree.entries().value();
    ASSERT_TRUE(shown[2].item->set_accelerator("CmdOrCtrl+Alt+L").has_value());
    EXPECT_EQ(item_labels(tree.widget())[1], (std::vector<std::string>{"Lock Talvorin", "Ctrl Alt L"}));
    ASSERT_TRUE(shown[2].item->set_accelerator("").has_value());
    EXPECT_EQ(item_labels(tree.widget())[1], (std::vector<std::string>{"Lock Talvorin", ""}));
  }
  {
    // The status area's menu carries no key bindings and keeps the toolkit's own items.
    GtkMenuTree tree(entries, nullptr, {});
    EXPECT_EQ(item_labels(tree.widget())[1], (std::vector<std::string>{"Lock Talvorin"}));
  }
  g_object_unref(group);
}

}  // namespace
}  // namespace talvorin::desktop::gtk
