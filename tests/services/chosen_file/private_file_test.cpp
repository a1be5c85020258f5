// Files written where the clinician chose: complete or absent, owner-only, never through a
// link at the chosen name, and no hidden temporary file left in the folder.
#include "services/chosen_file/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace talvorin::services::chosen_file {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there. Binary mode keeps "\r\n" as two bytes.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Opening truncates an earlier file, and the temporary stream closes at the end of the statement,
// so the bytes can be read back on the next line.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Builds a producer that puts the whole text on the descriptor it is handed, in one call. The
// closure owns the text, so it stays valid however late the producer runs. A count other than the
// full size is a failure, so a test never passes on half a file.
Producer bytes(std::string text) {
  return [text = std::move(text)](int fd) -> FileStatus {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
  };
}

class PrivateFileTest : public ::testing::Test {
 protected:
  // Sorted because directory iteration has no fixed order. Hidden names are listed too, which is
  // how a comparison with the expected names catches a temporary file left behind. It does not go
  // into subfolders.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempFolder dir_;
};

TEST_F(PrivateFileTest, ReplacesTheChosenFileWithAnOwnerOnlyOne) {
  const fs::path target = dir_ / "log.csv";
  // The earlier content is 4096 bytes and the new one 5, so any old tail would show in the read
  // below. The 0644 set next means the final 0600 cannot be inherited from the old file unnoticed.
  write(target, std::string(4096, 'o'));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_private_file_with(target, bytes("new\r\n")).has_value());
  EXPECT_EQ(read(target), "new\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type and keeps the setuid, setgid and sticky bits beside the
  // permissions, so an extra bit of either kind fails the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"log.csv"});
}

TEST_F(PrivateFileTest, AFailedWriteLeavesTheFolderAsItWas) {
  const fs::path target = dir_ / "log.csv";
  write(target, "earlier");
  // Fails after four bytes are already written, so there is partial content to discard. A producer
  // that failed at once would not show that the earlier file survives a half-finished write.
  const Producer half = [](int fd) -> FileStatus {
    EXPECT_EQ(::write(fd, "half", 4), 4);
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  auto failed = write_private_file_with(target, half);
  ASSERT_FALSE(failed.has_value());
  // The producer's own error must come back unchanged, not replaced by a general one.
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::io_error));
  EXPECT_EQ(read(target), "earlier");
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"log.csv"});
}

TEST_F(PrivateFileTest, PathsThatNameNoFileInAnExistingFolderAreRefused) {
  fs::create_directory(dir_ / "folder");
  // Relative paths, a parent that does not exist, the dot names and an existing folder. The
  // producer would succeed for each, so a refusal has to come from the path itself.
  const fs::path refused[] = {"log.csv",
                              "relative/log.csv",
                              dir_ / "missing" / "log.csv",
                              dir_ / "folder" / "",
                              dir_ / "folder" / ".",
                              dir_ / "folder" / "..",
                              dir_ / "folder"};
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(write_private_file_with(path, bytes("x")).has_value());
  }
  // The missing parent was not created on the way to being refused, and nothing was written inside
  // the existing folder either.
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"folder"});
  EXPECT_TRUE(names(dir_ / "folder").empty());
}

TEST_F(PrivateFileTest, TheFolderIsResolvedButALinkAtTheNameIsReplaced) {
  fs::create_directory(dir_ / "real");
  // Here the link is in the folder part of the path, so it is followed and the file lands in the
  // real folder. The link further down sits at the final name and is treated the other way.
  fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  ASSERT_TRUE(write_private_file_with(dir_ / "via" / "a.csv", bytes("a")).has_value());
  EXPECT_EQ(read(dir_ / "real" / "a.csv"), "a");

  write(dir_ / "elsewhere.txt", "keep");
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "real" / "b.csv");
  ASSERT_TRUE(write_private_file_with(dir_ / "real" / "b.csv", bytes("b")).has_value());
  // Reading follows links, so the content check alone would also pass if "b" had gone through the
  // link. This check and the unchanged elsewhere.txt rule that out.
  EXPECT_FALSE(fs::is_symlink(dir_ / "real" / "b.csv"));
  EXPECT_EQ(read(dir_ / "real" / "b.csv"), "b");
  EXPECT_EQ(read(dir_ / "elsewhere.txt"), "keep");
  EXPECT_EQ(names(dir_ / "real"), (std::vector<std::string>{"a.csv", "b.csv"}));
}

// A new file never replaces one: the name takes " (n)" from 2 on, past names taken by files,
// folders or dangling links, up to 100.
TEST_F(PrivateFileTest, ANewFileTakesTheFirstFreeNameAndReplacesNothing) {
  write(dir_ / "Note.pdf", "first");
  fs::create_directory(dir_ / "Note (2).pdf");
  // An existence test that follows links calls this name free, because its target is missing. The
  // name must still count as taken, and the target must not be created through it.
  fs::create_symlink(dir_ / "nowhere", dir_ / "Note (3).pdf");
  auto written = write_new_private_file_with(dir_.path(), "Note", ".pdf", bytes("fourth"));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // The returned path has its folder resolved, so the expected one is made canonical too.
  // Otherwise a temporary folder reached through a link would fail the comparison.
  EXPECT_EQ(*written, fs::canonical(dir_.path()) / "Note (4).pdf");
  EXPECT_EQ(read(*written), "fourth");
  EXPECT_EQ(read(dir_ / "Note.pdf"), "first");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  struct stat info {};
  ASSERT_EQ(::stat(written->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A space sorts before a full stop, so the numbered names come ahead of "Note.pdf".
  EXPECT_EQ(names(dir_.path()), (std::vector<std::string>{"Note (2).pdf", "Note (3).pdf", "Note (4).pdf", "Note.pdf"}));

  // With the plain name and 2 to 4 already in use, filling 5 to 100 takes the last free names: 1 +
  // 99 = 100 entries, the count checked at the end.
  for (int n = 5; n <= 100; ++n) write(dir_ / ("Note (" + std::to_string(n) + ").pdf"), "taken");
  auto full = write_new_private_file_with(dir_.path(), "Note", ".pdf", bytes("none"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(names(dir_.path()).size(), 100u);
}

TEST_F(PrivateFileTest, ANewFileThatFailsLeavesNothing) {
  const Producer half = [](int fd) -> FileStatus {
    EXPECT_EQ(::write(fd, "half", 4), 4);
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  };
  EXPECT_FALSE(write_new_private_file_with(dir_.path(), "Note", ".pdf", half).has_value());
  EXPECT_TRUE(names(dir_.path()).empty());
  // A relative folder, a stem with a separator and a stem with a leading dot are among the inputs
  // refused as invalid arguments, before any file appears in the folder.
  for (const auto& [folder, stem] : std::vector<std::pair<fs::path, std::string>>{
           {"relative", "Note"}, {dir_.path(), ""}, {dir_.path(), "a/b"}, {dir_.path(), ".hidden"}}) {
    auto refused = write_new_private_file_with(folder, stem, ".pdf", bytes("x"));
    ASSERT_FALSE(refused.has_value()) << stem;
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::invalid_argument)) << stem;
  }
  EXPECT_TRUE(names(dir_.path()).empty());
}

// A view that owns nothing, so the string must outlive its use. Passing a literal directly in a
// call works because the temporary string lasts until that whole call has finished.
std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// In place: the chosen file itself is written, a longer earlier one leaves no trailing bytes, a
// new one is made owner-only, and nothing else appears in the folder.
TEST_F(PrivateFileTest, InPlaceTheChosenFileIsReplacedWhole) {
  const fs::path target = dir_ / "Progress note.pdf";
  write(target, std::string(4096, 'o'));
  ::chmod(target.c_str(), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string text = "%PDF-2.0 short";
  ASSERT_TRUE(write_private_file_without_staging(target, span_of(text)).has_value());
  EXPECT_EQ(read(target), text);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one renamed over it
  EXPECT_EQ(after.st_mode & 07777, 0600u);

  const fs::path fresh = dir_ / "New.pdf";
  // With this mask a file created with the usual 0666 would end up as 0644, so 0600 has to come
  // from the writer. The mask belongs to the whole process, so the result is kept in a variable
  // and the mask restored before an assertion can leave the test.
  const mode_t mask = ::umask(022);
  const bool written = write_private_file_without_staging(fresh, span_of(text)).has_value();
  ::umask(mask);
  ASSERT_TRUE(written);
  ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(names(dir_.path()), (std::vector<std::string>{"New.pdf", "Progress note.pdf"}));
}

// In place: a link at the name, a file with a second link, a pipe or a folder at the name are
// refused and left as they were; so are paths that name no file.
TEST_F(PrivateFileTest, InPlaceOnlyARegularFileWithOneLinkIsWritten) {
  const fs::path real = dir_ / "real.pdf";
  write(real, "kept");
  const fs::path link = dir_ / "link.pdf";
  fs::create_symlink(real, link);
  const fs::path dangling = dir_ / "dangling.pdf";
  fs::create_symlink(dir_ / "nowhere.pdf", dangling);
  const fs::path linked = dir_ / "linked.pdf";
  // This raises the link count of real.pdf to 2. Writing in place through either name would change
  // the content seen under the other.
  fs::create_hard_link(real, linked);
  const fs::path pipe = dir_ / "pipe.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.pdf";
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    std::errc want;
  };
  const Case cases[] = {
      {link, std::errc::too_many_symbolic_link_levels},
      {dangling, std::errc::too_many_symbolic_link_levels},
      {linked, std::errc::invalid_argument},
      {pipe, std::errc::no_such_device_or_address},  // no reader: the open does not wait for one
      {folder, std::errc::is_a_directory},
      {"relative.pdf", std::errc::invalid_argument},
      {dir_ / "missing" / "x.pdf", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto refused = write_private_file_without_staging(c.path, span_of("new"));
    ASSERT_FALSE(refused.has_value()) << c.path;
    EXPECT_EQ(refused.error(), std::make_error_code(c.want)) << c.path << ": " << refused.error().message();
  }
  // The symbolic link and the hard link both lead to this file, so one read covers both cases.
  EXPECT_EQ(read(real), "kept");
  // Opening a dangling link with permission to create would make its target. Its absence shows
  // that the link was not followed.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.pdf"));
}

// The producers' own failures read as their sentences.
TEST_F(PrivateFileTest, StagingLeftoversOfCutOffWritesGoAndNothingElse) {
  // What a kill between the staging file and its rename leaves, beside what is not that.
  write(dir_ / ".talvorin-export-a1B2c3", "cut");
  write(dir_ / ".talvorin-export-Zz9yx8", "cut");
  // Five characters follow the prefix here, against six in the two names that are removed.
  write(dir_ / ".talvorin-export-short", "kept: not a staging name");
  write(dir_ / ".talvorin-export-a1B2c3.pdf", "kept");
  write(dir_ / "assistant-request", "kept");
  // The name has the staging form, with six characters after the prefix, but it is a folder, so it
  // stays along with its content. The link below is kept in the same way, and so is its target.
  fs::create_directory(dir_ / ".talvorin-export-Dir123");
  write(dir_ / ".talvorin-export-Dir123" / ".talvorin-export-nested", "kept: below the folder");
  fs::create_symlink(dir_ / "assistant-request", dir_ / ".talvorin-export-Link12");
  EXPECT_EQ(remove_staging_leftovers(dir_.path()), 2u);
  EXPECT_EQ(names(dir_.path()),
            (std::vector<std::string>{".talvorin-export-Dir123", ".talvorin-export-Link12",
                                      ".talvorin-export-a1B2c3.pdf", ".talvorin-export-short", "assistant-request"}));
  EXPECT_EQ(read(dir_ / "assistant-request"), "kept");
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_staging_leftovers(dir_ / "missing"), 0u);
}

TEST_F(PrivateFileTest, ProducerFailuresNameWhatFailed) {
  EXPECT_EQ(make_error_code(ProducerError::ExportData).message(), "The export data could not be written.");
  EXPECT_EQ(make_error_code(ProducerError::ActivityLog).message(), "The activity log stream could not be completed.");
  const fs::path target = dir_ / "log.csv";
  auto failed =
      write_private_file_with(target, [](int) -> FileStatus { return std::unexpected(ProducerError::ActivityLog); });
  ASSERT_FALSE(failed.has_value());
  // The producer's enum value travels through std::error_code and still compares equal, so a
  // caller can tell which producer failed and show its message.
  EXPECT_EQ(failed.error(), ProducerError::ActivityLog);
  EXPECT_TRUE(names(dir_.path()).empty());
}

}  // namespace
}  // namespace talvorin::services::chosen_file
