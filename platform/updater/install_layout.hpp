// The installed application on disk: each version in a folder of its own under the install
// root, and the link "current" naming the one that runs. Installing unpacks a bundle beside
// the others, checks every file against the bundle's list ("FILES.sha256"), and switches
// "current" with one rename, so a crash at any step leaves the old or the new version whole.
// The version that was current stays until the next install. One install at a time per root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace talvorin::platform::updater {

inline constexpr std::string_view kFileList = "FILES.sha256";
inline constexpr std::string_view kCurrentLink = "current";

enum class InstallStep { BundleWritten, Unpacked, Checked, Placed, Linked, Pruned };
// Called after each step; tests stop the process there.
using InstallHook = std::function<void(InstallStep)>;

struct InstallFault {
  std::string what;      // a short step name, never a path
  bool damaged = false;  // the bundle itself is bad: it does not unpack or its files are not its list's
};

// Removes what an install cut short left in `root` (its bundle file, its staging folder, a new
// link not yet switched); true when anything was removed. Never while an install runs.
bool remove_unfinished_install(const std::filesystem::path& root);

// The version folder "current" names, if any.
std::optional<std::string> current_version(const std::filesystem::path& root);

// Where a bundle waits to be installed: ".bundle-<version>.tar.gz" in the root.
std::filesystem::path bundle_file_path(const std::filesystem::path& root, const std::string& version);

// Writes `bundle` to its bundle file, then installs it as install_bundle_file does.
std::expected<void, InstallFault> install_bundle(const std::filesystem::path& root, const std::string& version,
                                                 std::span<const std::uint8_t> bundle, const InstallHook& hook = {});
// Installs the bundle file of `version` already in the root; the file is gone afterwards.
std::expected<void, InstallFault> install_bundle_file(const std::filesystem::path& root, const std::string& version,
                                                      const InstallHook& hook = {});

// Checks a version folder against its file list: every regular file listed with its SHA-256,
// nothing else in the folder but directories, and "bin/talvorin" among the files.
std::expected<void, InstallFault> check_version_folder(const std::filesystem::path& folder);

}  // namespace talvorin::platform::updater
