/*
 * Turns values built into the program, or environment variables where the build allows them, into
 * the settings the updater runs on. Updates stay switched off, with `updater` empty, unless there
 * is a release host and a release key that decodes; the remaining values are passed on as they are
 * found. The install root comes from the path of the running binary when that has the installed
 * layout, and from the home folder otherwise.
 */
#include "services/update/update_settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/updater/base64.hpp"
#include "core/crypto/ml_dsa.hpp"
#include "services/update/build_settings.hpp"

namespace talvorin::services::update {
namespace fs = std::filesystem;
namespace {

// An empty variable counts as unset, so a built value cannot be blanked from the environment.
std::string setting(const char* name, std::string_view built) {
  if (build::kEnvironmentOverrides)
    if (const char* value = std::getenv(name); value && *value) return value;
  return std::string(built);
}

std::string read_text(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

fs::path install_root() {
  if (build::kEnvironmentOverrides)
    if (const char* value = std::getenv("TALVORIN_INSTALL_ROOT"); value && *value) return value;
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  if (!error && exe.has_parent_path()) {
    // For /opt/t/1.2.0/bin/talvorin the root is /opt/t. Folder name and link are both checked, so
    // that a binary outside such a layout falls through to the home folder.
    const auto root = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() == "bin" && fs::is_symlink(root / platform::updater::kCurrentLink, error))
      return root;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".local" / "lib" / "talvorin";
}

UpdateSettings update_settings_from_build(const std::string& app_version) {
  UpdateSettings out;
  const auto host = setting("TALVORIN_UPDATE_HOST", build::kReleaseHost);
  if (host.empty()) return out;
  const auto der =
      platform::updater::base64_decode_strict(setting("TALVORIN_RELEASE_PUBLIC_KEY", build::kReleasePublicKey));
  if (!der) return out;
  auto raw = core::crypto::ml_dsa65::decode_public_key_spki(*der);
  if (!raw) return out;
  platform::updater::UpdaterSettings updater;
  updater.release_host = host;
  updater.updater_public_key = setting("TALVORIN_UPDATE_PUBLIC_KEY", build::kUpdaterPublicKey);
  updater.trust_anchors_pem = read_text(setting("TALVORIN_UPDATE_CA_FILE", build::kCaFile));
  updater.install_root = install_root();
  updater.current_version = setting("TALVORIN_TEST_APP_VERSION", app_version);
  // A test's host stalls on purpose; its bound is a second, not a minute.
  if (const auto idle = setting("TALVORIN_TEST_UPDATE_IDLE_MS", ""); !idle.empty()) {
    char* end = nullptr;
    const auto ms = std::strtoll(idle.c_str(), &end, 10);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" and "-5"
    // leave the updater's own limit.
    if (end != idle.c_str() && *end == '\0' && ms > 0) updater.download_idle = std::chrono::milliseconds(ms);
  }
  out.updater = std::move(updater);
  out.release_public_key = std::move(*raw);
  return out;
}

}  // namespace talvorin::services::update
