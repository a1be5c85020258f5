/*
 * Provides two page commands, one reading system information and one opening a link, and registers
 * both in a command table. The first checks the calling window itself and runs the collection
 * through the blocking helper; the second leaves its checks to the website code and only picks the
 * opener.
 */
#include "commands/system_commands.hpp"

#include "system_info/app_storage.hpp"
#include "system_info/system_info.hpp"
#include "tasks/blocking.hpp"
#include "website/website.hpp"

namespace talvorin::commands {
namespace {

using TextResult = std::expected<nlohmann::ordered_json, std::string>;

TextResult read_system_info(const CommandContext& context) {
  if (context.window_label != "main") return std::unexpected(std::string(system_info::kOnlyInWorkspace));
  auto storage = context.state<system_info::AppStorage>();
  if (!storage) return std::unexpected(std::string(system_info::kStorageNotLocated));
  // Path and version are copied into the task, so it does not depend on the storage object while
  // it runs.
  auto collected = tasks::blocking_or(
      [path = storage->data_dir, version = storage->app_version]() {
        return system_info::collect(system_info::app_storage_path(path), version);
      },
      [] { return std::string(system_info::kCouldNotRead); });
  if (!collected) return std::unexpected(std::move(collected).error());
  return collected->to_json();
}

std::expected<void, std::string> open_website(const CommandContext& context, std::string url) {
  // A registered opener stands in for the desktop's handler (tests, other desktops).
  auto opener = context.state<website::LinkOpener>();
  if (opener) return website::open_website(context.window_label, url, *opener);
  website::CommandLinkOpener desktop_opener;
  return website::open_website(context.window_label, url, desktop_opener);
}

}  // namespace

std::expected<void, std::string> register_system_commands(CommandTable& table) {
  // A failed first registration returns at once, and open_website is then not added.
  if (auto added = table.add("read_system_info", read_system_info); !added) return added;
  return table.add("open_website", open_website);
}

}  // namespace talvorin::commands
