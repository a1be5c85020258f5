#include "app/website/website.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/links/desktop_links.hpp"

extern char** environ;

namespace talvorin::app::website {
namespace {

constexpr std::array<std::string_view, 11> kAllowedLinks{
    "https://www.talvorin-health.com/",
    "https://talvorin.app/",
    "https://talvorin.app/partners",
    "https://talvorin.app/download",
    "https://partners.talvorin.app/",
    "https://id.talvorin.app/terms",
    "https://id.talvorin.app/privacy",
    "https://id.talvorin.app/account",
    "mailto:support@talvorin.app",
    "mailto:hello@talvorin.app",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
};

}  // namespace

std::span<const std::string_view> allowed_links() { return kAllowedLinks; }

bool DesktopLinkOpener::open(const std::string& link) { return platform::links::open_with_desktop(link); }

bool CommandLinkOpener::open(const std::string& link) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = program_;
  std::string argument = link;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Status open_website(std::string_view window_label, const std::string& url, LinkOpener& opener) {
  if (window_label != "main") {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kOnlyFromWorkspace)));
  }
  const auto links = allowed_links();
  if (std::find(links.begin(), links.end(), url) == links.end()) {
    return std::unexpected(WorkspaceError::validation(std::string(kNotAvailable)));
  }
  if (!opener.open(url)) return std::unexpected(WorkspaceError::internal(std::string(kCouldNotOpen)));
  return {};
}

}  // namespace talvorin::app::website
