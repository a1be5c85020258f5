// The application menu and the handler of both menus' items: most items bring the workspace
// window forward and hand a named action to the page. Main thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_api/app_handle.hpp"
#include "ipc/workspace_error.hpp"

namespace talvorin::menu {

// The script that hands `action` to the page's native-action listener.
std::string native_action_script(std::string_view action);

// The application menu's entries: one submenu titled with the application's name.
Result<std::vector<desktop::MenuEntry>> app_menu(std::string_view app_name);

void handle_menu_event(desktop::AppHandle& app, std::string_view item_id);

}  // namespace talvorin::menu
