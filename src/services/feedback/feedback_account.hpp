// FeedbackAccount: how the feedback and partner services reach the workspace owner, the owner
// of the open workspace and that owner's fresh access token; `WorkspaceFeedbackAccount` is the
// account workspace's. Implementations may be called from any thread; `access_token` blocks on
// the identity provider.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "domain/feedback/feedback.hpp"
#include "security/account/account_types.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::security::account_workspace {
class AccountWorkspace;
}

namespace talvorin::services::feedback {

using AccessToken = security::account::FreshAccessToken;
using TokenResult = std::expected<AccessToken, domain::feedback::FeedbackFailure>;

class FeedbackAccount {
 public:
  virtual ~FeedbackAccount() = default;
  // None when no owner is bound or the app lock is not the owner's.
  virtual std::optional<vault::VaultOwner> owner() = 0;
  // Fails "offline", "sign_in_required" or "unavailable".
  virtual TokenResult access_token(const vault::VaultOwner& owner) = 0;
};

class WorkspaceFeedbackAccount final : public FeedbackAccount {
 public:
  explicit WorkspaceFeedbackAccount(std::weak_ptr<security::account_workspace::AccountWorkspace> workspace)
      : workspace_(std::move(workspace)) {}
  std::optional<vault::VaultOwner> owner() override;
  TokenResult access_token(const vault::VaultOwner& owner) override;

 private:
  std::weak_ptr<security::account_workspace::AccountWorkspace> workspace_;
};

}  // namespace talvorin::services::feedback
