// The application menu and the handler of both menus' items: most items bring the workspace
// window forward and hand a named action to the page. Main thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/api/app_handle.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::menu {

// The script that hands `action` to the page's native-action listener.
std::string native_action_script(std::string_view action);

// The application menu's entries: one submenu titled with the application's name.
Result<std::vector<desktop::api::MenuEntry>> app_menu(std::string_view app_name);

void handle_menu_event(desktop::api::AppHandle& app, std::string_view item_id);

}  // namespace talvorin::app::menu
