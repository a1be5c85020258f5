// `export_client_records`: one client's records, unencrypted, into a new folder inside a folder
// the clinician chooses. One export at a time in the process, the folder chooser included; the
// export runs as a workspace run, so locking or signing out stops it and nothing is left behind.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/commands/command_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::commands::clients {

// Where the speech worker is (for the PDFs and audio of an export), the private folder where a
// running export records its staging folder, and the one permit that admits an export. Shared by
// the command's calls; any thread.
class ClientExports {
 public:
  explicit ClientExports(std::function<Result<std::filesystem::path>()> locate_worker,
                         std::filesystem::path staging_records = {})
      : locate_worker_(std::move(locate_worker)), staging_records_(std::move(staging_records)) {}

  // Released when the last copy is dropped.
  using Permit = std::shared_ptr<void>;
  // Never waits; none while an export holds the permit.
  Permit try_admit();
  const std::function<Result<std::filesystem::path>()>& locate_worker() const { return locate_worker_; }
  const std::filesystem::path& staging_records() const { return staging_records_; }

 private:
  std::function<Result<std::filesystem::path>()> locate_worker_;
  std::filesystem::path staging_records_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

Status register_client_export_commands(CommandTable& table);

}  // namespace talvorin::app::commands::clients
