/*
 * Opens a link through the desktop's handler, or by running a command whose exit status is the
 * answer.
 */
#include "platform/links/link_opener.hpp"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/links/desktop_links.hpp"

extern char** environ;

namespace talvorin::platform::links {

bool DesktopLinkOpener::open(const std::string& link) { return open_with_desktop(link); }

bool CommandLinkOpener::open(const std::string& link) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = program_;
  // argv needs writable char pointers, so both strings are copied. No shell is involved: the link
  // arrives as one argument, spaces and ampersands included.
  std::string argument = link;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A command killed by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace talvorin::platform::links
