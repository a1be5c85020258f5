/*
 * Checks the path of a shortcut set from JSON to the native menus. parse_bindings decodes the set,
 * checked_bindings validates it and maps each action to an accelerator string, and
 * configure_shortcuts writes those strings to the app menu and the status menu and remembers them
 * in NativeShortcuts. When a write is refused, both the menus and the remembered set have to stay
 * as they were. Default accelerators are looked up by action in a built-in manifest.
 */
#include "app/shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_desktop.hpp"
#include "app/shortcuts/manifest.hpp"

namespace talvorin::app::shortcuts {
namespace {

using nlohmann::json;

// The flags run shift, alt, mod here, while Combination takes mod, shift, alt. With mod on by
// default, bind("about", "KeyA", "A", true) means mod+shift+A.
Binding bind(std::string action, std::string code, std::string key, bool shift = false, bool alt = false,
             bool mod = true) {
  return Binding{std::move(action), Combination{std::move(code), std::move(key), mod, shift, alt}};
}

// One binding for each of the three actions that a complete set holds, so a test can alter one
// entry and leave the others valid.
std::vector<Binding> defaults() {
  return {bind("about", "KeyA", "A", true), bind("settings", "Comma", ","), bind("newSession", "KeyN", "N")};
}

TEST(Shortcuts, ManifestAcceleratorsForTheMenus) {
  struct Case {
    const char* action;
    const char* want;
  };
  // Modifiers come out in the order CmdOrCtrl, Shift, Alt, followed by the key. The help and
  // seekBack rows show that a manifest shortcut can do without CmdOrCtrl.
  const Case cases[] = {
      {"settings", "CmdOrCtrl+,"},
      {"show", "CmdOrCtrl+Shift+O"},
      {"about", "CmdOrCtrl+Shift+A"},
      {"newSession", "CmdOrCtrl+N"},
      {"quit", "CmdOrCtrl+Q"},
      {"help", "F1"},
      {"assistantNewChat", "CmdOrCtrl+Shift+Alt+N"},
      {"sidebar", "CmdOrCtrl+\\"},
      {"seekBack", "Shift+Left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(accelerator(c.action).value(), c.want);
  }
  EXPECT_EQ(accelerator("nothing").error().message(), "Missing native shortcut");
  // ordered_json keeps object keys as written. The default json type sorts them, and the first-key
  // check below would then say nothing about the document.
  auto doc = nlohmann::ordered_json::parse(manifest());
  // These counts are exact, so adding or removing a manifest action means changing them too.
  EXPECT_EQ(doc["actions"].size(), 39u);
  EXPECT_EQ(doc["desktopActions"].size(), 2u);
  EXPECT_EQ(doc["actions"].begin().key(), "dashboard");  // the document keeps its order
}

TEST(Shortcuts, CheckedBindingsRefusals) {
  struct Case {
    const char* name;
    std::vector<Binding> bindings;
    std::string want;  // "" for accepted
  };
  // Replaces the default binding that has the same action, so a refusal can only come from the
  // replacement. An action that is not among the defaults would leave the set unchanged.
  auto with = [](Binding replacement) {
    auto set = defaults();
    for (auto& b : set)
      if (b.action == replacement.action) b = replacement;
    return set;
  };
  // Reserved keys depend on the exact modifiers: mod+Q is refused but mod+alt+Q passes, and
  // mod+shift+4 is refused while plain mod+4 passes. The row with four bindings also repeats one
  // action, yet it expects the message about a complete set, so the count has to be checked before
  // duplicates are.
  const Case cases[] = {
      {"manifest defaults", defaults(), ""},
      {"two bindings",
       {bind("about", "KeyA", "A", true), bind("settings", "Comma", ",")},
       "A complete native shortcut set is required."},
      {"four bindings",
       {bind("about", "KeyQ", "Q", true, true), bind("about", "KeyQ", "Q", true, true),
        bind("about", "KeyQ", "Q", true, true), bind("about", "KeyQ", "Q", true, true)},
       "A complete native shortcut set is required."},
      {"unknown action",
       {bind("quit", "KeyY", "Y"), bind("settings", "Comma", ","), bind("newSession", "KeyN", "N")},
       "This desktop action cannot be changed."},
      {"about twice",
       {bind("about", "KeyA", "A", true), bind("about", "KeyB", "B"), bind("newSession", "KeyN", "N")},
       "Duplicate desktop action."},
      {"same accelerator",
       {bind("about", "KeyA", "A", true), bind("settings", "KeyA", "A", true), bind("newSession", "KeyN", "N")},
       "Desktop shortcuts must be distinct."},
      {"mod Q reserved", with(bind("about", "KeyQ", "Q")), "This shortcut is reserved by the desktop."},
      {"mod alt Q accepted", with(bind("about", "KeyQ", "Q", false, true)), ""},
      {"mod shift 4 reserved", with(bind("about", "Digit4", "4", true)), "This shortcut is reserved by the desktop."},
      {"mod shift alt 5 reserved", with(bind("about", "Digit5", "5", true, true)),
       "This shortcut is reserved by the desktop."},
      {"mod 4 accepted", with(bind("about", "Digit4", "4")), ""},
      {"F13", with(bind("about", "F13", "F13")), "This desktop key is not supported."},
      {"Semicolon", with(bind("about", "Semicolon", ";")), "This desktop key is not supported."},
      {"F12 accepted", with(bind("about", "F12", "F12")), ""},
      {"mod missing", with(bind("about", "KeyA", "A", false, false, false)), "Invalid desktop shortcut."},
      {"lower-case key", with(bind("about", "KeyK", "k")), "Invalid desktop shortcut."},
      {"backslash accepted", with(bind("about", "Backslash", "\\")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = checked_bindings(c.bindings);
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
  // The accepted result is keyed by action, and its strings have the form the menus take: mod and
  // alt with Q become CmdOrCtrl+Alt+Q.
  EXPECT_EQ(checked_bindings(with(bind("about", "KeyQ", "Q", false, true)))->at("about"), "CmdOrCtrl+Alt+Q");
}

TEST(Shortcuts, BindingDecodingIsStrict) {
  auto ok = parse_bindings(json::parse(R"([{"action":"about","shortcut":{"code":"KeyA","key":"A","mod":true}}])"));
  ASSERT_TRUE(ok.has_value());
  // The JSON leaves shift out; a missing modifier decodes as false.
  EXPECT_FALSE((*ok)[0].shortcut.shift);
  // In order: an extra field on the binding, an extra field on the shortcut, no shortcut, no code,
  // a modifier that is not a boolean, and an object where an array is expected. Refusing extra
  // fields keeps a misspelt modifier from quietly decoding as false.
  const char* refused[] = {
      R"([{"action":"about","label":"x","shortcut":{"code":"KeyA","key":"A"}}])",
      R"([{"action":"about","shortcut":{"code":"KeyA","key":"A","meta":true}}])",
      R"([{"action":"about"}])",
      R"([{"action":"about","shortcut":{"key":"A"}}])",
      R"([{"action":"about","shortcut":{"code":"KeyA","key":"A","mod":"yes"}}])",
      R"({"action":"about"})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_bindings(json::parse(text)).has_value());
  }
}

// The two menus as they stand before any change, with the default accelerators. The app menu nests
// its items in a submenu while the status menu is flat. About and settings occur in both, so one
// binding may have to update two items; show and new-session occur only in the status menu.
struct Menus {
  testing::FakeMenu app{{desktop::api::MenuEntry::submenu(
      "Talvorin", {desktop::api::MenuEntry::plain("talvorin-about", "About Talvorin", "CmdOrCtrl+Shift+A"),
                   desktop::api::MenuEntry::separator(),
                   desktop::api::MenuEntry::plain("talvorin-settings", "Settings", "CmdOrCtrl+,"),
                   desktop::api::MenuEntry::standard(desktop::api::PredefinedItem::Quit)})}};
  testing::FakeMenu status{{desktop::api::MenuEntry::plain("talvorin-show", "Open", "CmdOrCtrl+Shift+O"),
                            desktop::api::MenuEntry::plain("talvorin-new-session", "New session", "CmdOrCtrl+N"),
                            desktop::api::MenuEntry::plain("talvorin-settings", "Settings", "CmdOrCtrl+,"),
                            desktop::api::MenuEntry::plain("talvorin-about", "About", "CmdOrCtrl+Shift+A")}};
};

TEST(Shortcuts, ConfigureAppliesToBothMenusOrRollsBack) {
  Menus menus;
  NativeShortcuts native;
  std::vector<Binding> wanted{bind("about", "KeyB", "B", true), bind("settings", "KeyY", "Y"),
                              bind("newSession", "KeyN", "N", false, true)};

  // The same set is accepted from "main" right below, so this refusal is about the calling window
  // alone.
  EXPECT_EQ(configure_shortcuts(native, "splash", wanted, &menus.app, &menus.status).error().message(),
            "Shortcuts can only be configured from the workspace.");

  ASSERT_TRUE(configure_shortcuts(native, "main", wanted, &menus.app, &menus.status).has_value());
  EXPECT_EQ(menus.app.item("talvorin-about")->accelerator(), "CmdOrCtrl+Shift+B");
  EXPECT_EQ(menus.status.item("talvorin-about")->accelerator(), "CmdOrCtrl+Shift+B");
  EXPECT_EQ(menus.app.item("talvorin-settings")->accelerator(), "CmdOrCtrl+Y");
  EXPECT_EQ(menus.status.item("talvorin-new-session")->accelerator(), "CmdOrCtrl+Alt+N");
  // The show action is not part of the configurable set, so its item has to keep the accelerator
  // it started with.
  EXPECT_EQ(menus.status.item("talvorin-show")->accelerator(), "CmdOrCtrl+Shift+O");
  EXPECT_EQ(native.bindings.size(), 3u);

  // A refusing item part-way: everything returns to the previous set, kept as it was.
  menus.status.item("talvorin-about")->refuse = true;
  // defaults() differs from the current set in all three bindings: Y to comma, Alt+N to N and
  // Shift+B to Shift+A. An item left over from a half-applied set would therefore show up in the
  // checks below.
  EXPECT_EQ(configure_shortcuts(native, "main", defaults(), &menus.app, &menus.status).error().message(),
            "The desktop shortcuts could not be applied.");
  EXPECT_EQ(menus.app.item("talvorin-settings")->accelerator(), "CmdOrCtrl+Y");
  EXPECT_EQ(menus.status.item("talvorin-new-session")->accelerator(), "CmdOrCtrl+Alt+N");
  EXPECT_EQ(menus.app.item("talvorin-about")->accelerator(), "CmdOrCtrl+Shift+B");
  // The remembered set must agree with the menus after a rollback, so it may not take the new
  // values before the menus have accepted them, unless it is restored as well.
  EXPECT_EQ(native.bindings.at("settings"), "CmdOrCtrl+Y");

  menus.status.unreadable = true;
  EXPECT_EQ(configure_shortcuts(native, "main", defaults(), &menus.app, &menus.status).error().message(),
            "Status menu is unavailable.");
  menus.app.unreadable = true;
  // No status menu is passed, so the error can only come from the app menu.
  EXPECT_EQ(configure_shortcuts(native, "main", defaults(), &menus.app, nullptr).error().message(),
            "Desktop menu is unavailable.");
  // Without any menu the set is still remembered for later.
  ASSERT_TRUE(configure_shortcuts(native, "main", defaults(), nullptr, nullptr).has_value());
  EXPECT_EQ(native.bindings.at("about"), "CmdOrCtrl+Shift+A");
}

}  // namespace
}  // namespace talvorin::app::shortcuts
