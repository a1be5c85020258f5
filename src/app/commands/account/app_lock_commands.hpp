// The page's app-lock commands: status, settings, the three unlocks, locking now and the page's
// activity heartbeat. They check only the window label (they must work while the workspace is
// locked) and reach the service through the holder in managed state; its refusals reach the
// page as `{code, message}`. Also what the activity gate and the focus hook read of a window.
#pragma once

#include "security/app_lock/app_lock_services.hpp"
#include "app/commands/command_table.hpp"
#include "desktop/api/window.hpp"

namespace talvorin::app::commands::account {

Status register_app_lock_commands(CommandTable& table);

// Visible, focused and not minimised, read on the main thread; unknown when a query fails.
security::app_lock::activity::WindowActivityState window_activity_state(const desktop::api::Window& window);

}  // namespace talvorin::app::commands::account
