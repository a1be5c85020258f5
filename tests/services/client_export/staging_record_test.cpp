// The record of an export's staging folder and the next run's recovery on real folders: only the
// folder a record names goes, a link is never followed, and a record that cannot be acted on now
// is kept or dropped as it deserves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "services/client_export/staging_record.hpp"
#include "support/temp_folder.hpp"

namespace talvorin::services::client_export {
namespace {

namespace fs = std::filesystem;

// A directory iterator gives entries in no set order, so the names are sorted before they are
// compared with a fixed list. A missing folder makes the iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A file that cannot be opened reads as an empty string, so a deleted file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets real folders of its own: one the user chose for the export, one beside it that
// recovery must not touch, and a private one for records. SetUp leaves the records folder
// uncreated, so tests can also start without it.
class StagingRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(chosen_);
    fs::create_directory(outside_);
    // The witness for links: were a link followed during removal, this file would be gone or
    // changed, and reading it back would show that.
    std::ofstream(outside_ / "keep.txt") << "not the export's";
  }
  // What a run killed mid-export leaves: the record and a staging folder with records in it.
  fs::path leave_unfinished(const std::string& suffix) {
    // The suffix ties the two halves together. For "Ab12Cd" the folder is
    // ".talvorin-records-Ab12Cd" and the record is "export-Ab12Cd".
    const fs::path staging = chosen_ / (".talvorin-records-" + suffix);
    fs::create_directories(staging / "sessions" / "2026-01-01 s1");
    std::ofstream(staging / "client.json") << "{}";
    std::ofstream(staging / "sessions" / "2026-01-01 s1" / "session-notes.txt") << "notes";
    fs::create_directories(records_);
    // The record holds the chosen folder, not the staging path, and ends with a newline that marks
    // it as complete. The stream is a temporary, so the file is written and closed by the end of
    // the statement, before recovery reads it.
    std::ofstream(records_ / ("export-" + suffix)) << chosen_.string() << "\n";
    return staging;
  }

  // Declared first because the three paths below are initialised from it, and members are
  // initialised in order of declaration.
  test_support::TempFolder dir_;
  fs::path chosen_ = dir_ / "chosen";
  fs::path outside_ = dir_ / "outside";
  fs::path records_ = dir_ / "private" / "client-exports";
};

TEST_F(StagingRecordTest, AStagingFolderIsRecordedWhileItExistsAndNoLonger) {
  {
    auto staging = StagingFolder::create(records_, chosen_);
    ASSERT_TRUE(staging.has_value()) << staging.error().message();
    const auto name = staging->path().filename().string();
    EXPECT_TRUE(is_staging_name(name));
    EXPECT_TRUE(fs::is_directory(staging->path()));
    struct stat info {};
    ASSERT_EQ(::stat(staging->path().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so 0700 means access for the owner and no special bit.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(records_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const auto recorded = names_in(records_);
    ASSERT_EQ(recorded.size(), 1u);
    // The last six characters of the folder name are the suffix that the record shares.
    EXPECT_EQ(recorded[0], "export-" + name.substr(name.size() - 6));
    EXPECT_EQ(read(records_ / recorded[0]), chosen_.string() + "\n");
    // The folder is given content so that leaving the scope has to remove a folder that is not
    // empty.
    std::ofstream(staging->path() / "client.json") << "{}";
  }
  // The staging object ended with the block above, and both the folder and its record must have
  // gone with it.
  EXPECT_TRUE(fs::is_empty(chosen_));
  EXPECT_TRUE(fs::is_empty(records_));
  // Without a records folder nothing is recorded.
  { ASSERT_TRUE(StagingFolder::create({}, chosen_).has_value()); }
  EXPECT_TRUE(fs::is_empty(chosen_));
}

TEST_F(StagingRecordTest, RecoveryRemovesTheRecordedFolderWithoutFollowingItsLinks) {
  const auto staging = leave_unfinished("Ab12Cd");
  // One link sits deep in the tree and points to a folder, the other sits at the top and points to
  // a file, so both kinds are met on the way down.
  fs::create_symlink(outside_, staging / "sessions" / "link-to-folder");
  fs::create_symlink(outside_ / "keep.txt", staging / "link-to-file");
  // A folder named like ours that no record names stays.
  fs::create_directory(chosen_ / ".talvorin-records-ZZZZZZ");
  auto cleared = clear_unfinished_exports(records_);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(names_in(chosen_), std::vector<std::string>{".talvorin-records-ZZZZZZ"});
  EXPECT_EQ(read(outside_ / "keep.txt"), "not the export's");
  EXPECT_TRUE(fs::is_empty(records_));
  // Told once: nothing is left to find.
  EXPECT_EQ(clear_unfinished_exports(records_).value_or(true), false);
}

TEST_F(StagingRecordTest, RecordsThatCannotBeActedOnAreKeptOrDroppedSafely) {
  // `leave` prepares the disk, `removed` is what recovery should report, and `record_kept` tells
  // whether the record must still be there for a later run.
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool removed;
    bool record_kept;
  };
  const std::vector<Case> cases = {
      {"no records folder at all", [] {}, false, false},
      {"a link stands at the staging name: not ours",
       [&] {
         leave_unfinished("Link01");
         fs::remove_all(chosen_ / ".talvorin-records-Link01");
         fs::create_directory_symlink(outside_, chosen_ / ".talvorin-records-Link01");
       },
       false, false},
      {"a record cut while it was written names nothing",
       [&] {
         leave_unfinished("Cut001");
         // Written again without the closing newline. The path itself is whole, yet the record
         // does not count, since a path cut short could name another folder.
         std::ofstream(records_ / "export-Cut001", std::ios::trunc) << chosen_.string();
       },
       false, false},
      {"the chosen folder is missing now (a drive not mounted): looked at again next run",
       [&] {
         fs::create_directories(records_);
         // The one case that keeps its record: the folder may come back, and without the record
         // nothing would name the staging folder in it any more.
         std::ofstream(records_ / "export-Gone01") << (dir_ / "unmounted").string() << "\n";
       },
       false, true},
      {"the staging folder is already gone", [&] { fs::remove_all(leave_unfinished("Done01")); }, false, false},
      {"the recorded folder's path now goes through a link: not followed",
       [&] {
         // A real folder with the right name waits behind the link, so following the link would
         // find something to delete.
         fs::create_directories(outside_ / "real" / ".talvorin-records-Path01");
         fs::create_directory_symlink(outside_ / "real", dir_ / "linked");
         fs::create_directories(records_);
         std::ofstream(records_ / "export-Path01") << (dir_ / "linked").string() << "\n";
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records_);
    c.leave();
    // Taken after the case has prepared the disk, so the link left at a staging name is part of
    // the list and must itself survive.
    const auto before = fs::exists(chosen_) ? names_in(chosen_) : std::vector<std::string>{};
    auto cleared = clear_unfinished_exports(records_);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
    EXPECT_EQ(*cleared, c.removed);
    EXPECT_EQ(names_in(chosen_), before);
    // A records folder that is missing counts the same as an empty one. The existence test comes
    // first because is_empty throws on a missing path.
    EXPECT_EQ(fs::exists(records_) && !fs::is_empty(records_), c.record_kept);
    EXPECT_EQ(read(outside_ / "keep.txt"), "not the export's");
    if (fs::exists(outside_ / "real")) {
      EXPECT_TRUE(fs::exists(outside_ / "real" / ".talvorin-records-Path01"));
      fs::remove_all(outside_ / "real");
      fs::remove(dir_ / "linked");
    }
    // The cases share one fixture, so what they leave is cleared for the next. remove_all deletes
    // a link itself and not its target, which keeps the outside folder whole here too.
    for (const auto& name : names_in(chosen_)) fs::remove_all(chosen_ / name);
  }
}

}  // namespace
}  // namespace talvorin::services::client_export
