#include "core/tasks/blocking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace talvorin::core::tasks {
namespace {

// Stands in for the shared holder of the vault's read guard: it counts live shares.
struct Share {
  std::shared_ptr<int> count;
  explicit Share(std::shared_ptr<int> c) : count(std::move(c)) {}
};

TEST(WorkspaceBlocking, RunsOnTheBlockingPoolAndReturnsTheResultUnchanged) {
  auto caller = std::this_thread::get_id();
  auto result = blocking([&]() -> Result<bool> { return std::this_thread::get_id() != caller; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);

  auto refused = blocking([]() -> Result<int> { return std::unexpected(WorkspaceError::conflict("No.")); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WorkspaceError::conflict("No."));
}

TEST(WorkspaceBlocking, AbruptFailureIsInternalAndStillReleasesTheShare) {
  auto access = std::make_shared<int>(0);
  std::weak_ptr<int> watch = access;
  auto result = workspace_blocking(std::move(access), [&]() -> Result<int> {
    EXPECT_FALSE(watch.expired()) << "the share is held while the work runs";
    throw std::runtime_error("abrupt");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WorkspaceError::internal("A background task stopped unexpectedly."));
  EXPECT_TRUE(watch.expired());
}

TEST(WorkspaceBlocking, ShareAndWhatTheWorkCapturedAreGoneOnceTheResultArrives) {
  auto access = std::make_shared<int>(0);
  auto permit = std::make_shared<int>(0);
  std::weak_ptr<int> watch_access = access;
  std::weak_ptr<int> watch_permit = permit;
  auto result = workspace_blocking(std::move(access), [permit = std::move(permit)]() -> Result<int> { return 5; });
  EXPECT_EQ(result.value(), 5);
  EXPECT_TRUE(watch_access.expired());
  EXPECT_TRUE(watch_permit.expired()) << "a command answered must be free to run again";
}

}  // namespace
}  // namespace talvorin::core::tasks
