// The sign-out seal: the durable marker "sign-out-pending" in the account-state folder that a
// sign-out writes before it dismantles anything and removes once it has finished, so that an
// interrupted sign-out is finished at the next opening or sign-in. No lock of its own: its
// callers serialise it. Synchronous file-system calls; run them on a blocking thread.
#pragma once

#include <filesystem>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::security::account_seal {

inline constexpr std::string_view kMarkerName = "sign-out-pending";

class SignOutSeal {
 public:
  explicit SignOutSeal(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  Status mark() const;
  Result<bool> pending() const;
  Status clear() const;

  static Status sync_directory(const std::filesystem::path& directory);
  static WorkspaceError unavailable();

 private:
  std::filesystem::path directory_;
};

}  // namespace talvorin::security::account_seal
