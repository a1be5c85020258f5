/*
 * Exercises the on-disk marker of an unfinished sign-out, an empty file whose presence is the
 * whole state. Each test points a seal into its own temporary folder and works on the real file
 * system. The first walks the normal cycle of marking and clearing; the others put the wrong kind
 * of entry at the marker or at a parent folder and expect errors.
 */
#include "security/account_seal/sign_out_seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_folder.hpp"

namespace talvorin::security::account_seal {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode, not its target's; the mask drops the
// file type bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(SignOutSeal, MarksOnceAndClears) {
  test_support::TempFolder folder;
  const fs::path data = folder / "data";
  SignOutSeal seal(data / "account-state");
  // The test has created no folder yet: a missing one must read as not pending, not as an error.
  EXPECT_FALSE(*seal.pending());
  EXPECT_TRUE(seal.clear().has_value());  // nothing to do
  ASSERT_TRUE(seal.mark().has_value());
  ASSERT_TRUE(seal.mark().has_value());
  EXPECT_TRUE(*seal.pending());
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "account-state"), 0700u);
  const fs::path marker = data / "account-state" / "sign-out-pending";
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(fs::file_size(marker), 0u);
  ASSERT_TRUE(seal.clear().has_value());
  EXPECT_FALSE(*seal.pending());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SignOutSeal, SomethingElseAtTheMarkerFailsEveryOperation) {
  test_support::TempFolder folder;
  SignOutSeal with_directory(folder / "a");
  fs::create_directories(folder / "a" / "sign-out-pending");
  SignOutSeal with_link(folder / "b");
  fs::create_directories(folder / "b");
  // The target is never created, so a mark that followed this dangling link would bring it into
  // being.
  fs::create_symlink(folder / "target", folder / "b" / "sign-out-pending");
  for (const SignOutSeal* seal : {&with_directory, &with_link}) {
    EXPECT_EQ(seal->pending().error(), SignOutSeal::unavailable());
    EXPECT_EQ(seal->mark().error(), SignOutSeal::unavailable());
    EXPECT_EQ(seal->clear().error(), SignOutSeal::unavailable());
  }
  EXPECT_FALSE(fs::exists(folder / "target"));  // the link was not followed
  EXPECT_EQ(SignOutSeal::unavailable().code(), WorkspaceErrorCode::VaultLocked);
}

TEST(SignOutSeal, AFileInPlaceOfTheFolderFails) {
  test_support::TempFolder folder;
  {
    std::FILE* f = std::fopen((folder / "data").c_str(), "w");
    std::fclose(f);
  }
  SignOutSeal seal(folder / "data" / "account-state");
  EXPECT_FALSE(seal.mark().has_value());
}

}  // namespace
}  // namespace talvorin::security::account_seal
