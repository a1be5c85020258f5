// System information for the page: operating system, processor, memory and the space of the
// volume that holds the workspace, read from /proc, /sys, os-release and statvfs. Stateless;
// `collect` does file I/O and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::system_info {

inline constexpr std::string_view kOnlyInWorkspace = "System information is available only in the workspace.";
inline constexpr std::string_view kStorageNotLocated = "The app storage volume could not be located.";
inline constexpr std::string_view kCouldNotRead = "System information could not be read.";

struct Capacity {
  std::uint64_t total_bytes;
  std::uint64_t available_bytes;
  friend bool operator==(const Capacity&, const Capacity&) = default;
};

struct SystemInfo {
  std::optional<std::string> operating_system;
  std::string architecture;
  std::optional<std::string> processor;
  std::optional<std::uint32_t> physical_cores;
  std::optional<std::uint32_t> logical_cores;
  std::optional<Capacity> memory;
  std::optional<Capacity> storage;
  std::string app_version;
  std::string build_mode;

  nlohmann::ordered_json to_json() const;
};

// Where the workspace's volume is measured. Linux has no split system and data volume, so
// the folder is its own answer.
std::filesystem::path app_storage_path(const std::filesystem::path& path);

Result<SystemInfo> collect(const std::filesystem::path& storage_path, std::string app_version);

// The steps of `collect`, each over text or figures already read.
struct CpuFigures {
  std::optional<std::string> brand;  // first core's model name, trimmed; none when empty
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
};
CpuFigures parse_cpuinfo(std::string_view text);
// Total and available memory in bytes, when both lines are present.
std::optional<Capacity> parse_meminfo(std::string_view text);
std::optional<std::string> parse_os_release(std::string_view text);

struct Volume {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes;
  std::uint64_t available_bytes;
};
// The volume whose mount point is the longest leading part (whole components) of `path`,
// with its figures when they make sense.
std::optional<Capacity> storage_for(const std::vector<Volume>& volumes, const std::filesystem::path& path);
// A capacity only when total is above zero and available does not exceed it.
std::optional<Capacity> sane_capacity(std::uint64_t total, std::uint64_t available);

}  // namespace talvorin::app::system_info
