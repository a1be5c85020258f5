// PartnerService: the desktop side of the partner programme, always on behalf of the owner of
// the open workspace. It reads the partner team roster (handed to the page unparsed), reads and
// submits the owner's application (sealed by the page; only its outer fields are checked and
// it is forwarded unchanged), and keeps the owner's preferences file.
//
// Every operation takes a scope (owner and the vault's close generation) and checks it again
// before and after each exchange, so a lock, sign-out or restore in between ends it with
// "sign_in_required". No workspace gate is held across the network. `request_lock_` admits
// one submission at a time (only tried); `preferences_lock_` serialises the file (waited for).
// Callable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/net/client.hpp"
#include "domain/partners/partners.hpp"
#include "domain/partners/partners_inputs.hpp"
#include "services/feedback/feedback_account.hpp"
#include "services/partners/partner_preferences.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::partners {

using domain::partners::PartnerApplication;
using domain::partners::PartnerInput;

inline constexpr std::size_t kMaxReplyBytes = 131'072;
inline constexpr std::size_t kMaxRosterBytes = 1'048'576;

struct PartnerServiceOptions {
  std::string origin;  // https origin without path
  std::string trust_anchors_pem;
  std::string channel;
  std::filesystem::path preferences_dir;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{10'000};
};

class PartnerService : public std::enable_shared_from_this<PartnerService> {
 public:
  static std::shared_ptr<PartnerService> create(std::shared_ptr<vault::Vault> vault,
                                                std::shared_ptr<feedback::FeedbackAccount> account,
                                                PartnerServiceOptions options);

  PartnerResult<std::string> team();
  PartnerResult<PartnerApplication> application();
  // Blocks until the submission's own thread ends it; that thread runs to its end regardless.
  PartnerResult<PartnerApplication> submit(PartnerInput input);
  PartnerResult<PartnerPreferences> preferences();
  PartnerResult<void> set_preferences(PartnerPreferences preferences);
  void shutdown() { stopping_.request_stop(); }

 private:
  struct Scope {
    vault::VaultOwner owner;
    std::uint64_t generation = 0;
  };
  PartnerService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<feedback::FeedbackAccount> account,
                 std::filesystem::path preferences_dir)
      : vault_(std::move(vault)), account_(std::move(account)), preferences_dir_(std::move(preferences_dir)) {}

  PartnerResult<Scope> scope();
  PartnerResult<vault::Vault::ReadGuard> check(const Scope& scope);
  PartnerResult<feedback::AccessToken> token(const Scope& scope);
  PartnerResult<std::string> request(const Scope& scope, std::string_view name, const std::optional<std::string>& body,
                                     const feedback::AccessToken* token);
  PartnerResult<PartnerApplication> submit_owned(const Scope& scope, const PartnerInput& input);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<feedback::FeedbackAccount> account_;
  std::filesystem::path preferences_dir_;
  std::optional<std::string> base_url_;
  std::optional<core::net::client::HttpClient> client_;
  // The one submission permit; taken without waiting, released by the submission's thread.
  std::shared_ptr<std::atomic<bool>> request_lock_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex preferences_lock_;
  std::stop_source stopping_;
};

// The application record of a reply, its times checked; "unavailable" otherwise.
PartnerResult<PartnerApplication> parse_application(std::string_view body);
// RFC 3339 date-time with any offset, e.g. "2026-12-19T05:00:00.123+01:00".
bool is_rfc3339(std::string_view text);

}  // namespace talvorin::services::partners
