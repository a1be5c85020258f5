/*
 * Checks that a lock file in the data folder admits one holder at a time, and that the lease comes
 * free both when it is dropped and when its process dies. Each test gets a new folder, and a
 * forked child plays the other process, reporting over a pipe whether it got the lease. Busy means
 * that the lease is held elsewhere; Unavailable means that the lock file or its folder is unfit
 * for use.
 */
#include "security/workspace_instance/instance_lease.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvorin::security::workspace_instance {
namespace {

namespace fs = std::filesystem;

// The members are public because the case lambdas reach them through an InstanceLeaseTest
// reference, which protected access from a derived test class does not allow.
class InstanceLeaseTest : public ::testing::Test {
 public:
  fs::path folder;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/talvorin-lease-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path lock_path() const { return folder / kLockFileName; }

  void write_file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "";
    // The mode is set after creation because the umask would strip bits from a new file, such as
    // the write bit for others in 0602.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

// Another process that takes the lease and holds it until it is killed.
class Holder {
 public:
  explicit Holder(const fs::path& folder) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto lease = InstanceLease::acquire(folder);
      const char outcome = lease ? 'y' : 'n';
      (void)!::write(ready[1], &outcome, 1);
      // The child stays here until it is killed: the lease remains in scope, and the child never
      // goes on to run the rest of the test.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char outcome = 0;
    // Blocks until the child has reported, so the attempt is settled by the time the constructor
    // returns.
    EXPECT_EQ(::read(ready[0], &outcome, 1), 1);
    ::close(ready[0]);
    acquired_ = outcome == 'y';
  }
  bool acquired() const { return acquired_; }
  // Ends the holder abruptly, as a crash would.
  void kill() {
    ::kill(pid_, SIGKILL);
    // Waiting for the child makes sure it has ended, and its lock with it, before a test tries to
    // acquire again.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that may by then belong to another
    // process.
    pid_ = -1;
  }
  ~Holder() {
    if (pid_ > 0) kill();
  }

 private:
  pid_t pid_ = -1;
  bool acquired_ = false;
};

TEST_F(InstanceLeaseTest, ASecondProcessIsBusyUntilTheFirstDies) {
  Holder first(folder);
  ASSERT_TRUE(first.acquired());

  auto second = InstanceLease::acquire(folder);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), LeaseError::Busy);

  first.kill();
  auto again = InstanceLease::acquire(folder);
  EXPECT_TRUE(again.has_value());
}

TEST_F(InstanceLeaseTest, CreatesAPrivateFileThatOutlivesTheLease) {
  {
    auto lease = InstanceLease::acquire(folder);
    ASSERT_TRUE(lease.has_value());
    // lstat does not follow links, so the checks are about the lock file itself.
    struct stat st {};
    ASSERT_EQ(::lstat(lock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second open file description in this process is refused as well.
    EXPECT_EQ(InstanceLease::acquire(folder).error(), LeaseError::Busy);
  }
  EXPECT_TRUE(fs::exists(lock_path()));
  EXPECT_TRUE(InstanceLease::acquire(folder).has_value()) << "dropping the lease released it";
}

TEST_F(InstanceLeaseTest, RefusesALockFileThatCannotBeTrusted) {
  struct Case {
    const char* name;
    std::function<void(InstanceLeaseTest&)> prepare;
    bool acquired;
  };
  const Case cases[] = {
      {"an existing private file is reused", [](InstanceLeaseTest& t) { t.write_file(t.lock_path(), 0600); }, true},
      {"readable by group", [](InstanceLeaseTest& t) { t.write_file(t.lock_path(), 0640); }, false},
      {"writable by others", [](InstanceLeaseTest& t) { t.write_file(t.lock_path(), 0602); }, false},
      {"a second hard link",
       [](InstanceLeaseTest& t) {
         // Mode 0600 would be accepted on its own, which leaves the second link as the sole reason
         // for the refusal.
         t.write_file(t.lock_path(), 0600);
         ASSERT_EQ(::link(t.lock_path().c_str(), (t.folder / "other").c_str()), 0);
       },
       false},
      {"a symbolic link to a private file",
       [](InstanceLeaseTest& t) {
         t.write_file(t.folder / "target", 0600);
         fs::create_symlink(t.folder / "target", t.lock_path());
       },
       false},
      {"a folder in its place", [](InstanceLeaseTest& t) { fs::create_directory(t.lock_path()); }, false},
      {"a pipe in its place", [](InstanceLeaseTest& t) { ASSERT_EQ(::mkfifo(t.lock_path().c_str(), 0600), 0); }, false},
      {"the data folder is missing", [](InstanceLeaseTest& t) { fs::remove_all(t.folder); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder; otherwise the lock file of the case before would
    // still be in place.
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.prepare(*this);
    auto lease = InstanceLease::acquire(folder);
    EXPECT_EQ(lease.has_value(), c.acquired);
    if (!c.acquired && !lease) {
      EXPECT_EQ(lease.error(), LeaseError::Unavailable);
    }
  }
  // The last case deletes the folder, so it is put back before the fixture cleans up.
  fs::create_directories(folder);
}

}  // namespace
}  // namespace talvorin::security::workspace_instance
