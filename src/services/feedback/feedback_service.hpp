// FeedbackService: delivers the clinician's feedback, bug reports, suggestions and other
// messages to the maker's feedback service (POST /v1/feedback) and records each delivered one
// in the activity log. A message is anonymous unless the clinician allows contact; only then
// does it carry the owner's access token. Nothing of the workspace is sent: the body holds
// only what the clinician typed and the installation's version, channel and system.
//
// Immutable after construction; `send` may run on any number of threads at once, each
// delivery on a thread of its own that runs to its end. The workspace read gate is only
// tried, and never held across the network exchange.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/net/client.hpp"
#include "domain/audit/audit.hpp"
#include "domain/feedback/feedback.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "services/feedback/feedback_account.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::feedback {

using domain::feedback::FeedbackContext;
using domain::feedback::FeedbackFailure;
using domain::feedback::FeedbackInput;
using domain::feedback::FeedbackReceipt;

inline constexpr std::string_view kAppVersion = "0.1.4";
inline constexpr std::size_t kMaxRequestBytes = 16'384;
inline constexpr std::size_t kMaxReplyBytes = 4'096;
inline constexpr std::uint32_t kDefaultRetryAfterSeconds = 60;

struct FeedbackServiceOptions {
  std::string origin;  // https origin without path; the endpoint is origin + "/v1/feedback"
  std::string trust_anchors_pem;
  std::string channel;
  std::optional<std::string> os;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
};

template <class T>
using FeedbackResult = std::expected<T, FeedbackFailure>;

class FeedbackService : public std::enable_shared_from_this<FeedbackService> {
 public:
  // Never fails: what cannot be made is left out and shows as `available` false.
  static std::shared_ptr<FeedbackService> create(std::shared_ptr<vault::Vault> vault,
                                                 std::shared_ptr<FeedbackAccount> account,
                                                 FeedbackServiceOptions options);

  const FeedbackContext& context() const { return context_; }
  // Blocks until the delivery's own thread has finished it.
  FeedbackResult<FeedbackReceipt> send(FeedbackInput input);
  // At exit: requests in flight end within about a second, later ones fail.
  void shutdown() { stopping_.request_stop(); }

  // The compact body; "invalid" when it cannot be written or is longer than the limit.
  static FeedbackResult<std::string> encode(const FeedbackContext& context, const FeedbackInput& input);

 private:
  struct Scope {
    vault::VaultOwner owner;
    std::uint64_t generation = 0;
  };
  FeedbackService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<FeedbackAccount> account)
      : vault_(std::move(vault)), account_(std::move(account)) {}

  FeedbackResult<FeedbackReceipt> send_owned(const FeedbackInput& input);
  FeedbackResult<Scope> capture_scope();
  FeedbackResult<vault::Vault::ReadGuard> check_scope(const Scope& scope);
  bool record_delivery(vault::Vault::ReadGuard guard, std::uint64_t generation, domain::audit::AuditEventKind kind);

  FeedbackContext context_;
  std::optional<std::string> endpoint_;
  std::optional<core::net::client::HttpClient> client_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<FeedbackAccount> account_;
  std::stop_source stopping_;
};

// The Retry-After value in whole seconds: "+"? digits, above zero and within 32 bits; anything
// else (absent, a date, zero, a sign alone) is the default.
std::uint32_t retry_after_seconds(std::optional<std::string_view> header);

// Reads one reply of the feedback service: the reply address on 202, else the failure.
FeedbackResult<std::optional<std::string>> read_reply(const core::net::client::HttpResponse& reply, bool allow_contact);

// The activity kind of a delivered message.
domain::audit::AuditEventKind delivery_kind(domain::feedback::FeedbackKind kind, bool allow_contact);

}  // namespace talvorin::services::feedback
