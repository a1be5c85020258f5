/*
 * Checks the containers for secret data: what they hold after a copy, move, append or clear, and
 * that a moved-from one is left empty. The page test also asks the kernel, through
 * /proc/self/smaps, whether the memory is really locked and kept out of core dumps.
 */
#include "core/secret/secret_bytes.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/secret/locked_page.hpp"

namespace talvorin::core::secret {
namespace {

// The kernel's flags for the mapping that holds `address` ("lo" locked, "dd" not dumped).
std::string mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Mapping headers begin with a hexadecimal start-end pair. Attribute lines can begin with a
    // hex letter too, as in "AnonHugePages", so the dash is needed to tell them apart. The flag
    // inside then holds until the next header.
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

// True if the soft limit leaves room for 4096 bytes. Where it doesn't, the test skips its lock
// checks, since the kernel may refuse the lock.
bool lock_allowed() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= 4096;
}

TEST(SecretString, TakesOverAndWipesTheSourceAndGrows) {
  std::string typed = "correct horse";
  SecretString secret(std::move(typed));
  EXPECT_TRUE(typed.empty());
  EXPECT_EQ(secret.view(), "correct horse");
  secret.append(" battery staple, long enough to move to a new buffer");
  EXPECT_EQ(secret.view(), "correct horse battery staple, long enough to move to a new buffer");
  SecretString moved = std::move(secret);
  // Reading the moved-from object is deliberate: a move has to leave it empty.
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(moved.equals("correct horse battery staple, long enough to move to a new buffer"));
  EXPECT_FALSE(moved.equals("correct horse"));
}

TEST(SecretBytes, CopyCompareAndClear) {
  const std::uint8_t raw[] = {1, 2, 3, 4};
  SecretBytes bytes = SecretBytes::copy_of(raw);
  EXPECT_TRUE(bytes.equals(raw));
  const std::uint8_t other[] = {1, 2, 3, 5};
  EXPECT_FALSE(bytes.equals(other));
  // A matching prefix of a different length isn't equal.
  EXPECT_FALSE(bytes.equals(std::span<const std::uint8_t>(raw, 3)));
  bytes.clear();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(SecretBytes(3).span()[2], 0);
}

TEST(LockedPage, IsLockedLeftOutOfDumpsAndWipedAndMovesWithoutACopy) {
  LockedPage page(100);
  ASSERT_NE(page.data(), nullptr);
  EXPECT_EQ(page.size(), 100u);
  EXPECT_EQ(page.span()[99], 0);
  const std::string flags = mapping_flags(page.data());
  // The leading space makes this match a whole flag.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  if (lock_allowed()) {
    EXPECT_TRUE(page.locked());
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }

  page.span()[7] = 42;
  // Taken before the move, to show that the new owner has the same memory and not a copy.
  const std::uint8_t* where = page.data();
  LockedPage moved = std::move(page);
  EXPECT_EQ(page.data(), nullptr);
  EXPECT_EQ(page.size(), 0u);
  EXPECT_EQ(moved.data(), where);
  EXPECT_EQ(moved.span()[7], 42);
  moved.wipe();
  EXPECT_EQ(moved.span()[7], 0);
}

}  // namespace
}  // namespace talvorin::core::secret
