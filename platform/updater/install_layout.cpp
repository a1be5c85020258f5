/*
 * Installs a compressed tar bundle as a version folder under a root and makes it current by
 * switching a symbolic link. install_bundle writes the bytes to disk and passes on to
 * install_bundle_file, which unpacks into a staging folder, sets modes, checks the files against
 * the bundle's digest list, renames the folder to its version and finally renames a new link over
 * the old one. Listed files and the folders are synced during the check, before those renames
 * publish them. A failure before the link is switched leaves the current version in place.
 */
#include "platform/updater/install_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "platform/process/child_process.hpp"

namespace talvorin::platform::updater {
namespace fs = std::filesystem;
namespace {

// The flag is false here and true in `damaged`, which is used when unpacking or checking the
// content fails.
std::unexpected<InstallFault> fault(std::string what) { return std::unexpected(InstallFault{std::move(what), false}); }
std::unexpected<InstallFault> damaged(std::string what) { return std::unexpected(InstallFault{std::move(what), true}); }

// Also used on folders: syncing a folder is what makes a rename or a new entry in it survive a
// power loss.
bool sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool sync_dir(const fs::path& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }

// Lower-case hex of the file's SHA-256, read in 64 KiB pieces; none on any failure, including a
// path that is itself a link.
std::optional<std::string> sha256_hex_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::array<unsigned char, 1 << 16> buffer;
  while (ok) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    // Zero is end of file and leaves `ok` true; a read error has just cleared it.
    if (got <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) == 1;
  }
  // The folder is synced file by file before it is published under its version.
  if (ok) ok = ::fsync(fd) == 0;
  ::close(fd);
  unsigned char digest[32];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: 0xAF becomes "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A version text that is safe as one folder name.
bool plain_name(const std::string& version) {
  // Refusing a leading dot rules out "." and "..", and keeps versions apart from the dot names of
  // staging folders and bundles, which get deleted as leftovers. The slash is missing from the
  // allowed characters below, so the name cannot reach another folder.
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  for (char c : version)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_' || c == '+'))
      return false;
  return true;
}

std::expected<void, InstallFault> write_bundle(const fs::path& path, std::span<const std::uint8_t> bundle) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fault("bundle");
  // Synced before the close so that a late disk error is reported here.
  const bool ok = process::write_all(fd, bundle.data(), bundle.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fault("bundle");
  return {};
}

std::expected<void, InstallFault> unpack(const fs::path& bundle, const fs::path& into) {
  process::SpawnOptions options;
  options.program = "/bin/tar";
  // --no-same-owner gives the files to the user who runs the install, even root.
  // --delay-directory-restore applies folder modes at the end, so a folder archived as read-only
  // can still be filled.
  options.args = {"-x", "-z",         "--no-same-owner", "--delay-directory-restore", "-f", bundle.string(),
                  "-C", into.string()};
  // A clean environment keeps variables such as TAR_OPTIONS from changing what tar does.
  options.env_mode = process::EnvMode::Cleared;
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  auto child = process::ChildProcess::spawn(options);
  if (!child) return fault("unpack");
  child->close_stdin();
  // tar that cannot be started is a plain fault; tar that starts and fails counts as a damaged
  // bundle.
  if (!child->wait().success()) return damaged("unpack");
  return {};
}

// The modes are the install's, not the archive's: folders and programs 0755, other files 0644,
// never a set-id or sticky bit and nothing writable by others. A program is a file the archive
// marks executable. Entries of other kinds are left for the check to refuse.
std::expected<void, InstallFault> set_modes(const fs::path& folder) {
  // The walk below does not yield the top folder itself, so it is set here.
  if (::chmod(folder.c_str(), 0755) != 0) return fault("modes");
  std::error_code error;
  // A folder gets its mode before the iterator steps into it, so one archived without read
  // permission can still be walked.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) break;
    // chmod follows links, so a link must be skipped here or the mode would land on its target.
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) continue;
    // Not a link (just seen): the unpacked folder is ours alone and tar has finished with it.
    const bool program = fs::is_directory(status) ||
                         (status.permissions() &
                          (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
    // A file archived as 0710 becomes 0755, one as 0640 becomes 0644.
    if (::chmod(it->path().c_str(), program ? 0755 : 0644) != 0) return fault("modes");
  }
  if (error) return fault("modes");
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// What an install cut short leaves in the root: its bundle, its staging folder, a new link.
std::vector<fs::path> leftovers(const fs::path& root) {
  // Paths are collected first and deleted by the callers, so the folder does not change during the
  // walk.
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".staging-") || name.starts_with(".bundle-") || name == ".current-new")
      found.push_back(it->path());
  }
  return found;
}

}  // namespace

// True if at least one leftover was removed. This also takes a bundle still waiting for
// install_bundle_file, so it must not run between the two.
bool remove_unfinished_install(const fs::path& root) {
  bool removed = false;
  for (const auto& path : leftovers(root)) {
    std::error_code gone;
    // remove_all removes a link as a link; it never follows one.
    if (fs::remove_all(path, gone) > 0 && !gone) removed = true;
  }
  return removed;
}

std::optional<std::string> current_version(const fs::path& root) {
  std::error_code error;
  const auto target = fs::read_symlink(root / kCurrentLink, error);
  // The link holds a bare folder name: "1.4.0" is returned as it is, while "/opt/1.4.0" has a
  // parent path and counts as no version.
  if (error || target.has_parent_path()) return std::nullopt;
  return target.string();
}

// Compares both ways: each file found must be listed with a matching digest, and each listed file
// must be found. The list itself is exempt, as it cannot hold its own digest.
std::expected<void, InstallFault> check_version_folder(const fs::path& folder) {
  std::ifstream list(folder / kFileList);
  if (!list) return damaged("file list");
  std::map<std::string, std::string> expected;
  std::string line;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    // sha256sum's layout: 64 hex digits, two characters, the relative path.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return damaged("file list");
    // The name starts at index 66, after 64 digits and two characters, so 67 is the shortest line
    // with a name.
    std::string name = line.substr(66);
    if (name.starts_with("./")) name.erase(0, 2);
    const fs::path relative(name);
    if (name.empty() || relative.is_absolute()) return damaged("file list");
    // A listed path may not climb out of the folder.
    for (const auto& part : relative)
      if (part == "..") return damaged("file list");
    // Normalised so that it matches the paths of the walk below; "a//b" and "a/b" become one key,
    // and the second is refused as a duplicate.
    if (!expected.emplace(relative.lexically_normal().string(), line.substr(0, 64)).second) return damaged("file list");
  }
  if (!expected.contains("bin/talvorin")) return damaged("application missing");

  std::size_t seen = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Looks at the entry itself, so a link is refused below as neither folder nor regular file.
    const auto status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) {
      if (!sync_dir(it->path())) return fault("sync");
      continue;
    }
    const auto relative = fs::relative(it->path(), folder).lexically_normal().string();
    if (relative == kFileList) continue;
    if (!fs::is_regular_file(status)) return damaged("unexpected entry");
    const auto wanted = expected.find(relative);
    if (wanted == expected.end()) return damaged("unlisted file");
    const auto actual = sha256_hex_of(it->path());
    // Compared as text, so a list with upper-case digits does not match.
    if (!actual || *actual != wanted->second) return damaged("file digest");
    ++seen;
  }
  if (error) return fault("walk");
  // Each file seen matched a different key, so equal counts mean that none is missing.
  if (seen != expected.size()) return damaged("missing file");
  // Being listed is not enough: the program must also be executable by this user.
  if (::access((folder / "bin" / "talvorin").c_str(), X_OK) != 0) return damaged("application missing");
  if (!sync_dir(folder)) return fault("sync");
  return {};
}

// A caller that puts the bundle on disk itself must use this path, since install_bundle_file looks
// nowhere else.
fs::path bundle_file_path(const fs::path& root, const std::string& version) {
  return root / (".bundle-" + version + ".tar.gz");
}

std::expected<void, InstallFault> install_bundle(const fs::path& root, const std::string& version,
                                                 std::span<const std::uint8_t> bundle, const InstallHook& hook) {
  if (!plain_name(version)) return fault("version");
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fault("root");
  const auto bundle_path = bundle_file_path(root, version);
  // An old file would keep its mode, and a link or folder in its place would make the open fail.
  remove_quietly(bundle_path);
  if (auto written = write_bundle(bundle_path, bundle); !written) {
    remove_quietly(bundle_path);
    return written;
  }
  return install_bundle_file(root, version, hook);
}

// Expects the bundle at bundle_file_path and uses it up: success deletes it, and so does
// `cleanup`, so a retry after that needs it written again.
std::expected<void, InstallFault> install_bundle_file(const fs::path& root, const std::string& version,
                                                      const InstallHook& hook) {
  const auto step = [&hook](InstallStep done) {
    if (hook) hook(done);
  };
  if (!plain_name(version)) return fault("version");
  std::error_code error;
  const auto bundle_path = bundle_file_path(root, version);
  const auto staging = root / (".staging-" + version);
  const auto cleanup = [&] {
    remove_quietly(staging);
    remove_quietly(bundle_path);
  };
  // Read before the switch, because pruning needs to know which version ran until now.
  const auto previous = current_version(root);
  // Going on would delete the running version's folder when `placed` is cleared below.
  if (previous == version) {
    cleanup();
    return fault("already current");
  }

  // Leftovers of an install that was cut short are never current: they go first, all but the
  // bundle this install was given.
  for (const auto& entry : leftovers(root))
    if (entry != bundle_path) remove_quietly(entry);
  struct stat info {};
  // lstat does not follow links, so a link under the bundle's name is refused.
  if (::lstat(bundle_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    cleanup();
    return fault("bundle");
  }
  step(InstallStep::BundleWritten);
  // An existing folder gives false without an error, so both are tested. Staging must start empty,
  // or old files would mix with the new ones.
  if (!fs::create_directory(staging, error) || error) {
    cleanup();
    return fault("staging");
  }
  if (auto unpacked = unpack(bundle_path, staging); !unpacked) {
    cleanup();
    return unpacked;
  }
  if (auto moded = set_modes(staging); !moded) {
    cleanup();
    return moded;
  }
  step(InstallStep::Unpacked);
  if (auto checked = check_version_folder(staging); !checked) {
    cleanup();
    return checked;
  }
  step(InstallStep::Checked);

  const auto placed = root / version;
  remove_quietly(placed);  // an earlier attempt's folder, never the current one
  // rename cannot replace a folder that has files in it, hence the removal above. The root is
  // synced so that the folder's name is on disk before a link points to it.
  if (::rename(staging.c_str(), placed.c_str()) != 0 || !sync_dir(root)) {
    cleanup();
    return fault("place");
  }
  step(InstallStep::Placed);

  // symlink cannot replace an existing link, so the new one is made under another name and renamed
  // over the old. Readers see the old version or the new one, never a gap.
  const auto link = root / ".current-new";
  // The target is relative, the bare name that current_version expects.
  if (::symlink(version.c_str(), link.c_str()) != 0) {
    cleanup();
    return fault("link");
  }
  if (::rename(link.c_str(), (root / kCurrentLink).c_str()) != 0) {
    remove_quietly(link);
    cleanup();
    return fault("link");
  }
  // The new version is already current here, so a failure is reported without undoing the switch.
  if (!sync_dir(root)) return fault("link");
  step(InstallStep::Linked);

  // The version that ran until now stays for a way back; older ones go.
  remove_quietly(bundle_path);
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const auto name = entry.path().filename().string();
    // Going from 1.2 to 1.3 keeps both and lets 1.1 go.
    if (name == kCurrentLink || name == version || (previous && name == *previous) || name.starts_with(".")) continue;
    // Only a real folder with a file list counts as an old version; other content of the root
    // stays.
    if (entry.is_directory(error) && !entry.is_symlink(error) && fs::exists(entry.path() / kFileList))
      remove_quietly(entry.path());
  }
  step(InstallStep::Pruned);
  return {};
}

}  // namespace talvorin::platform::updater
