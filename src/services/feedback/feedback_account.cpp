/*
 * Answers both questions by locking a weak reference to the workspace, so this object never keeps
 * the workspace alive by itself.
 */
#include "services/feedback/feedback_account.hpp"

#include "security/account_workspace/account_workspace.hpp"

namespace talvorin::services::feedback {

std::optional<vault::VaultOwner> WorkspaceFeedbackAccount::owner() {
  // The locked pointer holds the workspace until the call returns; one already gone counts as no
  // owner.
  auto workspace = workspace_.lock();
  if (!workspace) return std::nullopt;
  auto owner = workspace->feedback_owner();
  if (!owner) return std::nullopt;
  return std::move(*owner);
}

TokenResult WorkspaceFeedbackAccount::access_token(const vault::VaultOwner& owner) {
  auto workspace = workspace_.lock();
  // A workspace already gone is reported as Unavailable, not as a sign-in problem.
  if (!workspace)
    return std::unexpected(domain::feedback::FeedbackFailure{domain::feedback::FeedbackFailureCode::Unavailable, 0});
  return workspace->feedback_access_token(owner);
}

}  // namespace talvorin::services::feedback
