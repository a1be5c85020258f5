// Files written where the clinician chose: complete or absent, owner-only, never through a
// link at the chosen name, and no hidden temporary file left in the folder.
#include "chosen_file/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace talvorin::chosen_file {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" intact. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The returned producer owns its text, so it stays valid after the caller's string is gone. It
// writes to the descriptor it is given and leaves it open.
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
  // Sorted because directory order is unspecified. Dot files are listed too, so a leftover
  // temporary file would break the comparisons.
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
  // Far longer than the 5 new bytes, so overwriting in place without truncating would leave old
  // text behind. The 0644 mode likewise shows whether old permissions are carried over.
  write(target, std::string(4096, 'o'));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_private_file_with(target, bytes("new\r\n")).has_value());
  EXPECT_EQ(read(target), "new\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"log.csv"});
}

TEST_F(PrivateFileTest, AFailedWriteLeavesTheFolderAsItWas) {
  const fs::path target = dir_ / "log.csv";
  write(target, "earlier");
  // Fails after 4 bytes have been written, the moment at which a partial file could reach the
  // chosen name.
  const Producer half = [](int fd) -> FileStatus {
    EXPECT_EQ(::write(fd, "half", 4), 4);
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  auto failed = write_private_file_with(target, half);
  ASSERT_FALSE(failed.has_value());
  // The producer's own error must reach the caller unchanged.
  EXPECT_EQ(failed.error(), std::make_error_code(std::errc::io_error));
  EXPECT_EQ(read(target), "earlier");
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"log.csv"});
}

TEST_F(PrivateFileTest, PathsThatNameNoFileInAnExistingFolderAreRefused) {
  fs::create_directory(dir_ / "folder");
  // Covers relative paths, a missing parent, names that are empty, "." or "..", and a name already
  // taken by a folder.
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
  // The refusals must leave no trace: "missing" was not created and nothing was put inside
  // "folder".
  EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"folder"});
  EXPECT_TRUE(names(dir_ / "folder").empty());
}

TEST_F(PrivateFileTest, TheFolderIsResolvedButALinkAtTheNameIsReplaced) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  // A link in the folder part is followed, so the file lands in "real".
  ASSERT_TRUE(write_private_file_with(dir_ / "via" / "a.csv", bytes("a")).has_value());
  EXPECT_EQ(read(dir_ / "real" / "a.csv"), "a");

  write(dir_ / "elsewhere.txt", "keep");
  // Here the link is the chosen name itself. Writing through it would change elsewhere.txt, so
  // that file's text is checked as well as the new one's.
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "real" / "b.csv");
  ASSERT_TRUE(write_private_file_with(dir_ / "real" / "b.csv", bytes("b")).has_value());
  EXPECT_FALSE(fs::is_symlink(dir_ / "real" / "b.csv"));
  EXPECT_EQ(read(dir_ / "real" / "b.csv"), "b");
  EXPECT_EQ(read(dir_ / "elsewhere.txt"), "keep");
  EXPECT_EQ(names(dir_ / "real"), (std::vector<std::string>{"a.csv", "b.csv"}));
}

}  // namespace
}  // namespace talvorin::chosen_file
