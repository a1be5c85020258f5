/*
 * Answers the page's request for system information and opens website links for it. The first
 * checks the window, finds the storage details in managed state and collects the report in a
 * blocking task; the second picks a link opener and leaves the rest to the website module. Both
 * are registered through refuse_as_text.
 */
#include "app/commands/account/system_commands.hpp"

#include "app/system_info/app_storage.hpp"
#include "app/system_info/system_info.hpp"
#include "core/tasks/blocking.hpp"
#include "app/website/website.hpp"

namespace talvorin::app::commands::account {
namespace {

Result<nlohmann::ordered_json> read_system_info(const CommandContext& context) {
  if (context.window_label != "main") {
    return std::unexpected(
        WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(system_info::kOnlyInWorkspace)));
  }
  auto storage = context.state<system_info::AppStorage>();
  if (!storage) return std::unexpected(WorkspaceError::internal(std::string(system_info::kStorageNotLocated)));
  auto collected = TRY(core::tasks::blocking_or(
      [path = storage->data_dir, version = storage->app_version]() {
        return system_info::collect(system_info::app_storage_path(path), version);
      },
      [] { return WorkspaceError::internal(std::string(system_info::kCouldNotRead)); }));
  return collected.to_json();
}

Status open_website(const CommandContext& context, const std::string& url) {
  // A registered opener stands in for the desktop's handler (tests, other desktops).
  auto opener = context.state<website::LinkOpener>();
  // The window label is not compared here but handed on with the address, on both routes.
  if (opener) return website::open_website(context.window_label, url, *opener);
  // A local is enough, as the opener is only lent for this call.
  website::DesktopLinkOpener desktop_opener;
  return website::open_website(context.window_label, url, desktop_opener);
}

}  // namespace

// Both answer the page with the sentence alone.
Status register_system_commands(CommandTable& table) {
  TRY_VOID(table.add("read_system_info", [](const CommandContext& c) { return refuse_as_text(read_system_info(c)); }));
  return table.add("open_website",
                   [](const CommandContext& c, std::string url) { return refuse_as_text(open_website(c, url)); });
}

}  // namespace talvorin::app::commands::account
