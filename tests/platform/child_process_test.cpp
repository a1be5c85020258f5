/*
 * Runs ordinary system programs through ChildProcess and checks what they see and how their end is
 * reported: pipes, environment, descriptors, working directory, signals and exit codes. Tests that
 * expect a start go through run(), which turns a failed spawn into an exception, while those that
 * expect a refusal call spawn directly and inspect the error. Where output matters, the order is
 * to close the child's input, read its output to the end and only then wait, because a child
 * blocked on a full pipe would never exit. The programs and /proc make this a Linux test.
 */
#include "platform/process/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace talvorin::platform::process {
using namespace std::string_literals;
namespace {

// Returns once every write end of the pipe is closed, which normally means the child has exited. A
// read error ends the loop the same way, so the caller gets whatever came before it.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The exception fails the calling test with the spawn's own message, which spares each test an
// assertion of its own.
ChildProcess run(SpawnOptions options) {
  auto child = ChildProcess::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

TEST(ChildProcess, PipesCarryBytesBothWays) {
  auto child = run({.program = "/bin/cat"});
  // The s suffix keeps the zero byte and what follows, 12 bytes in all; a plain literal would stop
  // after hello.
  const std::string text = "hello\0worker"s;
  ASSERT_TRUE(write_all(child.stdin_fd(), text.data(), text.size()));
  // cat ends only when its input does. Left open, the read for one extra byte below would block
  // instead of meeting the end of the stream.
  child.close_stdin();
  std::string echoed(text.size(), '\0');
  ASSERT_TRUE(read_exact(child.stdout_fd(), echoed.data(), echoed.size()));
  EXPECT_EQ(echoed, text);
  char extra;
  EXPECT_FALSE(read_exact(child.stdout_fd(), &extra, 1));
  EXPECT_TRUE(child.wait().success());
}

TEST(ChildProcess, EnvironmentIsClearedOrInheritedWithOverrides) {
  ::setenv("TALVORIN_PROCESS_TEST_SECRET", "inherited", 1);
  ::setenv("TALVORIN_PROCESS_TEST_OVERRIDE", "old", 1);
  struct Case {
    EnvMode mode;
    bool sees_secret;
  };
  for (const Case& c : {Case{EnvMode::Cleared, false}, Case{EnvMode::Inherit, true}}) {
    auto child = run({.program = "/usr/bin/env",
                      .env_mode = c.mode,
                      .environment = {{"PATH", "/usr/bin:/bin"}, {"TALVORIN_PROCESS_TEST_OVERRIDE", "new"}}});
    child.close_stdin();
    std::istringstream lines(read_all(child.stdout_fd()));
    std::set<std::string> entries;
    for (std::string line; std::getline(lines, line);) entries.insert(line);
    EXPECT_TRUE(child.wait().success());
    EXPECT_TRUE(entries.contains("PATH=/usr/bin:/bin"));
    EXPECT_TRUE(entries.contains("TALVORIN_PROCESS_TEST_OVERRIDE=new"));
    // Looks for the old value as well, because an override that was appended instead of replacing
    // it would leave both entries.
    EXPECT_FALSE(entries.contains("TALVORIN_PROCESS_TEST_OVERRIDE=old"));
    EXPECT_EQ(entries.contains("TALVORIN_PROCESS_TEST_SECRET=inherited"), c.sees_secret);
    if (c.mode == EnvMode::Cleared) {
      // Cleared means exactly the two variables passed in, with nothing added on the way.
      EXPECT_EQ(entries.size(), 2u);
    }
  }
}

TEST(ChildProcess, InheritsOnlyItsThreeStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // /proc/self is whichever process looks at it, so ls lists its own descriptors. Three standard
  // ones and the folder make 4, and the leaked one would make 5.
  auto child = run({.program = "/bin/ls", .args = {"/proc/self/fd"}});
  child.close_stdin();
  const std::string listing = read_all(child.stdout_fd());
  ::close(leaked);
  EXPECT_TRUE(child.wait().success());
  std::istringstream lines(listing);
  std::set<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_LE(fds.size(), 4u) << listing;
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = run({.program = "/bin/sleep", .args = {"600"}});
    pid = child.pid();
    // An empty result means the child was still running after 20 ms, so it is the end of this
    // scope that stops it and not its own exit.
    EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(20)).has_value());
  }
  // Signal 0 only asks whether the process exists. A killed child that nobody had waited for would
  // still be found as a zombie, so ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, KillIsReportedAsTheSignal) {
  auto child = run({.program = "/bin/sleep", .args = {"600"}});
  child.kill();
  const ExitStatus status = child.wait();
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(status.success());
}

TEST(ChildProcess, WritingToADeadChildIsAnErrorNotADeath) {
  auto child = run({.program = "/bin/true"});
  ASSERT_TRUE(child.wait().success());
  const std::string text(1 << 16, 'x');
  // The child is gone and with it the only reader. The write must come back as an error with errno
  // intact, without SIGPIPE ending the test program.
  EXPECT_FALSE(write_all(child.stdin_fd(), text.data(), text.size()));
  EXPECT_EQ(errno, EPIPE);
}

TEST(ChildProcess, ChildGetsDefaultSigpipe) {
  // `yes` must die of SIGPIPE once its reader goes away, not spin on EPIPE.
  auto child = run({.program = "/usr/bin/yes"});
  child.close_stdout();
  // The limit turns a child that keeps running into a failed assertion instead of a hung test.
  const auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGPIPE);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto child = ChildProcess::spawn({.program = "/nonexistent/talvorin-speech"});
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().find("spawn"), std::string::npos);
}

TEST(ChildProcess, RunsInTheGivenWorkingDirectory) {
  const talvorin::test_support::TempFolder folder;
  // pwd prints the path with symbolic links resolved, so both expected folders are resolved as
  // well.
  const auto here = std::filesystem::canonical(std::filesystem::current_path());
  const auto there = std::filesystem::canonical(folder.path());
  // Climbs out of our own folder, so it names /bin/pwd only when resolved from here.
  const auto relative_pwd = std::filesystem::relative("/bin/pwd", here);
  ASSERT_TRUE(relative_pwd.is_relative());
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::optional<std::filesystem::path> working_directory;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"none given: ours", "/bin/pwd", std::nullopt, here},
      {"a folder", "/bin/pwd", folder.path(), there},
      {"a relative program is found from our folder", relative_pwd, folder.path(), there},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = run({.program = c.program, .working_directory = c.working_directory});
    child.close_stdin();
    const std::string printed = read_all(child.stdout_fd());
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(printed, c.expected.string() + "\n");
  }
}

TEST(ChildProcess, AWorkingDirectoryThatCannotBeEnteredFailsTheSpawn) {
  const talvorin::test_support::TempFolder folder;
  const auto file = folder.path() / "not-a-folder";
  std::ofstream(file) << "x";
  // A missing folder, one below a missing folder and a plain file are all refused when spawning,
  // so no program starts in the wrong place.
  for (const auto& missing : {folder.path() / "absent", folder.path() / "absent" / "deeper", file}) {
    SCOPED_TRACE(missing.string());
    auto child = ChildProcess::spawn({.program = "/bin/pwd", .working_directory = missing});
    ASSERT_FALSE(child.has_value());
    EXPECT_NE(child.error().find("spawn"), std::string::npos);
  }
}

TEST(ChildProcess, ExitCodeIsReported) {
  auto child = run({.program = "/bin/sh", .args = {"-c", "exit 7"}});
  const auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
}

}  // namespace
}  // namespace talvorin::platform::process
