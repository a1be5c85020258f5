// AccountManager: the one object through which the application knows the clinician's account
// at the identity provider: the provider client, the keyring store of the session, the
// browser launcher and the in-memory account state.
//
// Lock order: the refresh lock, then the store lock, then the state lock. No lock but the
// refresh lock is held while a request waits on the provider, the browser or the callback. The
// state lock guards the account state (GUARDED_BY, checked by clang's build); the store lock
// makes each change of the keyring item (and the reads it rests on) one at a time.
// Every method may be called from any thread; they block (network, keyring).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/thread_annotations.hpp"
#include "security/account/account_error.hpp"
#include "security/account/account_store.hpp"
#include "security/account/account_types.hpp"
#include "security/account/browser.hpp"
#include "security/account/callback_server.hpp"
#include "security/account/config.hpp"
#include "security/account/oidc_session.hpp"
#include "security/account/sign_in_admission.hpp"
#include "domain/uuid.hpp"
#include "platform/keychain/keychain.hpp"
#include "core/tasks/work_group.hpp"

namespace talvorin::security::account {

using PhaseCallback = std::function<void(SignInPhase)>;

struct SignInAttempt {
  std::optional<core::secret::SecretString> authorization_url;
  std::stop_source cancel;
  domain::Uuid id;
  SignInPhase phase = SignInPhase::Waiting;
  // The desktop could not open the sign-in page: the page shows its address to open by hand.
  bool browser_failed = false;
};

struct RevokedGrant {
  GrantFingerprint fingerprint{};
  bool persisted = false;
};

struct AccountState {
  std::optional<MemoryTokens> tokens;
  std::optional<SignInAttempt> sign_in;
  std::uint64_t revision = 0;
  bool finishing = false;
  std::optional<RevokedGrant> revoked;
};

struct RefreshOutcome {
  enum class Kind { NoSession, Refreshed, Revoked };
  Kind kind = Kind::NoSession;
  std::optional<FreshAccessToken> token;  // Refreshed
  RevocationTicket ticket = 0;            // Revoked
};

struct AccessTokenOutcome {
  enum class Kind { Token, SignedOut, Revoked };
  Kind kind = Kind::SignedOut;
  std::optional<FreshAccessToken> token;
  RevocationTicket ticket = 0;
};

// The browser step's result: the session and the receipt of the loopback server, which the
// caller finishes once it has decided what to do with the session.
struct CallbackReceipt {
  core::secret::SecretString code;
  std::unique_ptr<CallbackServer> server;
  void finish();
};

class AccountManager : public std::enable_shared_from_this<AccountManager> {
 public:
  // The provider of the build, the session item of `bundle_identifier` in `keychain`, the
  // system browser (or a test build's browser command).
  static AccountResult<std::shared_ptr<AccountManager>> for_application(
      std::shared_ptr<platform::keychain::Keychain> keychain, std::string_view bundle_identifier,
      const ProviderSettings& settings);
  static AccountResult<std::shared_ptr<AccountManager>> create(AccountConfig config, std::string trust_anchors_pem,
                                                               std::shared_ptr<AccountStore> store,
                                                               std::shared_ptr<Browser> browser);

  const AccountConfig& config() const { return session_.config(); }
  const OidcSession& oidc() const { return session_; }
  // The host of the issuer, for the sentence of an unreachable provider.
  const std::string& issuer_host() const { return session_.config().origin().host; }

  // Stored session (another issuer's counts as none); takes no lock.
  AccountResult<std::optional<StoredSession>> load();
  AccountResult<std::optional<std::string>> subject();
  AccountResult<AccountStatus> status();
  AccountResult<void> clear_sign_in_receipt(std::string_view issuer, std::string_view subject,
                                            const PendingSignInReceipt& receipt, const GrantFingerprint& grant);
  AccountResult<AccountStatus> sign_out();
  void cancel_sign_in();
  AccountResult<void> reopen_sign_in_page();

  // The whole browser sign-in with the workspace's admission: attempt, browser step, then
  // reserve, save with the receipt, commit and clear the receipt under the store and state locks.
  AccountResult<AccountStatus> admitted_sign_in(SignInIntent intent, SignInAdmission& admission,
                                                const PhaseCallback& phase);

  AccountResult<RefreshOutcome> refresh_at_startup();
  // At exit: requests to the provider end at once (as unreachable), a sign-in waiting for the
  // browser is cancelled, and the revocations still running are waited for.
  void close();
  AccountResult<AccessTokenOutcome> fresh_access_token();
  AccountResult<std::optional<RevocationTicket>> pending_revocation();
  AccountResult<bool> still_revoked(RevocationTicket ticket);

  // For tests and diagnostics.
  std::uint64_t revision();
  bool has_tokens();
  bool signing_in();

 private:
  void mark_browser_failed();
  AccountManager(OidcSession session, std::stop_source closing, std::shared_ptr<AccountStore> store,
                 std::shared_ptr<Browser> browser)
      : session_(std::move(session)),
        closing_(std::move(closing)),
        store_(std::move(store)),
        browser_(std::move(browser)) {}

  struct BrowserResult {
    AuthenticatedSession session;
    CallbackReceipt receipt;
  };
  AccountResult<BrowserResult> run_sign_in(const domain::Uuid& id, std::stop_token cancel, SignInIntent intent,
                                           const PhaseCallback& phase, Clock::time_point deadline);
  bool attempt_current(const domain::Uuid& id) REQUIRES(state_lock_);
  AccountResult<AccountStatus> save_authenticated(AccountState& state, AuthenticatedSession session)
      REQUIRES(store_lock_);
  AccountResult<RefreshOutcome> refresh_locked(std::optional<std::uint64_t> expected_revision)
      REQUIRES(refresh_lock_);
  static RevocationTicket remember_rejection(AccountState& state, const StoredSession& session);

  OidcSession session_;
  std::stop_source closing_;
  std::shared_ptr<core::tasks::WorkGroup> revocations_ = core::tasks::WorkGroup::create();
  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<Browser> browser_;
  // One refresh at a time.
  core::base::Mutex refresh_lock_;
  // Held across each change of the stored session.
  core::base::Mutex store_lock_;
  core::base::Mutex state_lock_;
  AccountState state_ GUARDED_BY(state_lock_);
};

}  // namespace talvorin::security::account
