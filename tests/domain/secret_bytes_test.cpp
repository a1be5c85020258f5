#include "secret/secret_bytes.hpp"

#include <gtest/gtest.h>

namespace talvorin::secret {
namespace {

TEST(SecretString, TakesOverAndWipesTheSourceAndGrows) {
  std::string typed = "correct horse";
  SecretString secret(std::move(typed));
  EXPECT_TRUE(typed.empty());
  EXPECT_EQ(secret.view(), "correct horse");
  secret.append(" battery staple, long enough to move to a new buffer");
  EXPECT_EQ(secret.view(), "correct horse battery staple, long enough to move to a new buffer");
  SecretString moved = std::move(secret);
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
  EXPECT_FALSE(bytes.equals(std::span<const std::uint8_t>(raw, 3)));
  bytes.clear();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(SecretBytes(3).span()[2], 0);
}

}  // namespace
}  // namespace talvorin::secret
