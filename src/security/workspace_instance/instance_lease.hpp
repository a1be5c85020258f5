// InstanceLease: the lock that lets only one process use the application-data folder at a
// time. It holds the open, locked ".workspace-instance.lock" for as long as it lives;
// dropping it closes the file, which releases the lock (also when the process dies). The
// file is created 0600 and never deleted. Move-only; not shared between threads mutably.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace talvorin::security::workspace_instance {

inline constexpr std::string_view kLockFileName = ".workspace-instance.lock";

// Busy: another process holds the lock. Unavailable: any other reason.
enum class LeaseError { Busy, Unavailable };

class InstanceLease {
 public:
  static std::expected<InstanceLease, LeaseError> acquire(const std::filesystem::path& folder);

  InstanceLease(InstanceLease&& other) noexcept;
  InstanceLease& operator=(InstanceLease&& other) noexcept;
  InstanceLease(const InstanceLease&) = delete;
  InstanceLease& operator=(const InstanceLease&) = delete;
  ~InstanceLease();

 private:
  explicit InstanceLease(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace talvorin::security::workspace_instance
