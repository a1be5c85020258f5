/*
 * Keeps the account session in two places, the stored item and the in-memory state, and moves both
 * through sign-in, refresh, rejection and sign-out. Slow steps run without the state lock: a
 * method notes the revision or the attempt id, does the work, then locks again and drops the
 * result if either has changed. The revision therefore rises whenever a running operation must be
 * invalidated, and it also serves as the ticket of a rejected grant. While `finishing` is set by a
 * sign-out, new sign-ins and refreshes are answered with Busy.
 */
#include "security/account/account_manager.hpp"

#include "security/account/crash_point.hpp"

#include "platform/log/log.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <future>
#include <thread>

namespace talvorin::security::account {
namespace {

// The longest a sign-out waits for the provider to answer a revocation.
constexpr auto kRevocationLimit = std::chrono::seconds(5);

// The stored session could not be read, whether the keyring failed or is locked.
bool store_unreadable(AccountErrorKind kind) {
  return kind == AccountErrorKind::StoreUnavailable || kind == AccountErrorKind::StoreLocked;
}

domain::Uuid random_uuid() {
  domain::Uuid id;
  RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size()));
  // Sets the version 4 and variant bits of a UUID and keeps the other bits: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a fingerprint matched.
bool same_grant(const GrantFingerprint& a, const GrantFingerprint& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// A second call finds no server and just clears the code again. run_sign_in calls this when the
// exchange fails, admitted_sign_in once the outcome of the session is decided.
void CallbackReceipt::finish() {
  if (server) server->finish();
  server.reset();
  code.clear();
}

AccountResult<std::shared_ptr<AccountManager>> AccountManager::for_application(
    std::shared_ptr<platform::keychain::Keychain> keychain, std::string_view bundle_identifier,
    const ProviderSettings& settings) {
  auto config = TRY(AccountConfig::parse(settings.issuer, settings.client_id));
  auto anchors = read_trust_anchor(settings.ca_file);
  if (!anchors) return fail(AccountErrorKind::InvalidConfiguration);
  // The config is copied from here and moved only into create() below, so this call has to come
  // first.
  auto store = TRY(KeychainAccountStore::create(std::move(keychain), config, settings.issuer, bundle_identifier));
  std::shared_ptr<platform::links::LinkOpener> opener;
  if (settings.browser_command.empty()) {
    opener = std::make_shared<platform::links::DesktopLinkOpener>();
  } else {
    opener = std::make_shared<platform::links::CommandLinkOpener>(settings.browser_command);
  }
  return create(std::move(config), std::move(*anchors), std::move(store),
                std::make_shared<SystemBrowser>(std::move(opener)));
}

AccountResult<std::shared_ptr<AccountManager>> AccountManager::create(AccountConfig config,
                                                                      std::string trust_anchors_pem,
                                                                      std::shared_ptr<AccountStore> store,
                                                                      std::shared_ptr<Browser> browser) {
  std::stop_source closing;
  // The session gets a token of `closing` before the source is moved into the manager. Moving a
  // stop source keeps its stop state, so the request made in close() still reaches that token.
  auto session = TRY(OidcSession::create(std::move(config), std::move(trust_anchors_pem), closing.get_token()));
  return std::shared_ptr<AccountManager>(
      new AccountManager(std::move(session), std::move(closing), std::move(store), std::move(browser)));
}

// Takes no lock itself; callers that act on the answer hold the store lock around it. An item of
// another issuer reads as signed out but stays in the store.
AccountResult<std::optional<StoredSession>> AccountManager::load() {
  auto stored = TRY(store_->load());
  if (stored && stored->issuer != config().issuer()) return std::optional<StoredSession>();
  return stored;
}

AccountResult<std::optional<std::string>> AccountManager::subject() {
  core::base::MutexLock store(store_lock_);
  auto stored = TRY(load());
  if (!stored) return std::optional<std::string>();
  return std::optional<std::string>(stored->sub);
}

// A running sign-in is reported before the store is looked at. The state lock is released before
// the store lock is taken, since the lock order puts the store first.
AccountResult<AccountStatus> AccountManager::status() {
  {
    core::base::MutexLock state(state_lock_);
    if (state_.sign_in) {
      const SignInAttempt& attempt = *state_.sign_in;
      std::optional<std::string> address;
      // The address is handed out only after the browser failed to open, so that the page can show
      // it.
      if (attempt.browser_failed && attempt.authorization_url) address = std::string(attempt.authorization_url->view());
      return AccountStatus::signing_in(attempt.phase, std::move(address));
    }
  }
  core::base::MutexLock store(store_lock_);
  auto stored = TRY(load());
  if (!stored) return AccountStatus::signed_out();
  return AccountStatus::signed_in(stored->email, stored->name);
}

// Saves to the store first: if that fails, the tokens, the revision and a remembered rejection
// stay as they were. The status is built before the session's tokens are moved out. The caller
// holds the store lock and, as `state` is guarded, the state lock too.
AccountResult<AccountStatus> AccountManager::save_authenticated(AccountState& state, AuthenticatedSession session) {
  AccountStatus status = AccountStatus::signed_in(session.session.email, session.session.name);
  TRY(store_->save(session.session));
  state.revision += 1;
  state.revoked.reset();
  state.tokens = std::move(session.tokens);
  return status;
}

// Removes the receipt from the stored session once its sign-in is committed. Takes no lock,
// because admitted_sign_in calls it with the store and state locks already held.
AccountResult<void> AccountManager::clear_sign_in_receipt(std::string_view issuer, std::string_view subject,
                                                          const PendingSignInReceipt& receipt,
                                                          const GrantFingerprint& grant) {
  const auto incomplete = [] { return fail(AccountErrorKind::SignInActivityIncomplete); };
  auto stored = TRY(store_->load());
  if (!stored) return incomplete();
  // The stored session must be the very one that was signed in; a different issuer, subject or
  // grant means another session took its place.
  if (stored->issuer != issuer || stored->sub != subject || !same_grant(stored->grant_fingerprint(), grant)) {
    return incomplete();
  }
  // A receipt already gone counts as success, so the call can be repeated. A different receipt
  // belongs to another sign-in and is left in place.
  if (!stored->sign_in_receipt) return {};
  if (!(*stored->sign_in_receipt == receipt)) return incomplete();
  stored->sign_in_receipt.reset();
  TRY(store_->save(*stored));
  // Reads the item back, so success means the store really returns the same grant without a
  // receipt.
  auto back = TRY(store_->load());
  if (!back || back->sign_in_receipt || !same_grant(back->grant_fingerprint(), grant)) return incomplete();
  return {};
}

// Works in three steps: mark the state as finishing and drop the tokens, revoke and remove the
// stored session, then lift the mark. The new revision makes a refresh already under way discard
// its answer instead of saving the session again.
AccountResult<AccountStatus> AccountManager::sign_out() {
  {
    core::base::MutexLock state(state_lock_);
    if (state_.finishing) return fail(AccountErrorKind::Busy);
    state_.finishing = true;
    state_.revoked.reset();
    state_.revision += 1;
    state_.tokens.reset();
    if (state_.sign_in) {
      state_.sign_in->cancel.request_stop();
      state_.sign_in.reset();
    }
  }
  core::base::MutexLock store(store_lock_);
  // An unreadable store or another issuer's session skips the revocation, but the removal below
  // still runs.
  if (auto stored = load(); stored && *stored) {
    // The provider gets 5 s to revoke; whatever it answers, the sign-out goes on.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The work owns the manager, the session and the promise through its captures, so it can go on
    // after the wait has timed out and this call has returned.
    const bool started = revocations_->start([self = shared_from_this(), session = std::move(**stored), done]() {
      [[maybe_unused]] auto revoked = self->session_.revoke(session);
      done->set_value();
    });
    if (started) finished.wait_for(kRevocationLimit);
  }
  auto removed = store_->remove();
  core::base::MutexLock state(state_lock_);
  // Cleared before the error return, or a failed removal would leave later sign-ins and refreshes
  // at Busy.
  state_.finishing = false;
  if (!removed) return std::unexpected(removed.error());
  state_.revoked.reset();
  return AccountStatus::signed_out();
}

// The stop request has to come before the wait, so that revocations still talking to the provider
// are cut short rather than waited out.
void AccountManager::close() {
  revocations_->close();
  closing_.request_stop();
  cancel_sign_in();
  revocations_->wait();
}

// The attempt's stop source shares its state with the one in admitted_sign_in, so run_sign_in sees
// the request even though the attempt is erased here.
void AccountManager::cancel_sign_in() {
  core::base::MutexLock state(state_lock_);
  if (!state_.sign_in) return;
  state_.sign_in->cancel.request_stop();
  state_.sign_in.reset();
  state_.revision += 1;
}

// Clones the address under the lock and opens it after the lock is released, as the browser may be
// slow. With no attempt, or one whose address is not prepared yet, the answer is InvalidSession.
AccountResult<void> AccountManager::reopen_sign_in_page() {
  std::optional<core::secret::SecretString> url;
  {
    core::base::MutexLock state(state_lock_);
    if (state_.sign_in && state_.sign_in->authorization_url) url = state_.sign_in->authorization_url->clone();
  }
  if (!url) return fail(AccountErrorKind::InvalidSession);
  auto opened = browser_->open(std::string(url->view()));
  if (!opened) mark_browser_failed();
  return opened;
}

// Takes the state lock, so call it without holding it. The revision rises on the first failure of
// an attempt; repeats change nothing.
void AccountManager::mark_browser_failed() {
  core::base::MutexLock state(state_lock_);
  if (!state_.sign_in || state_.sign_in->browser_failed) return;
  state_.sign_in->browser_failed = true;
  state_.revision += 1;
}

// An attempt that was cancelled or replaced by a newer one no longer matches its id, which is how
// its thread learns to stop.
bool AccountManager::attempt_current(const domain::Uuid& id) { return state_.sign_in && state_.sign_in->id == id; }

// The browser step: listen, discover the provider, open the page, wait for the code and exchange
// it. It holds no lock while it waits, so it checks the attempt again after the slow steps. On
// success the loopback server stays open in the receipt, for the caller to finish.
AccountResult<AccountManager::BrowserResult> AccountManager::run_sign_in(const domain::Uuid& id, std::stop_token cancel,
                                                                         SignInIntent intent,
                                                                         const PhaseCallback& phase,
                                                                         Clock::time_point deadline) {
  const auto check = [&]() -> AccountResult<void> {
    if (cancel.stop_requested()) return fail(AccountErrorKind::Cancelled);
    if (Clock::now() >= deadline) return fail(AccountErrorKind::TimedOut);
    return {};
  };
  // Bound first because the redirect address handed to prepare() comes from the listener.
  auto listener = TRY(LoopbackListener::bind());
  const std::string redirect_uri = listener.redirect_uri();
  auto metadata = TRY(session_.discover());
  TRY(check());
  auto prepared = TRY(session_.prepare(std::move(metadata), redirect_uri, intent));
  {
    core::base::MutexLock state(state_lock_);
    if (!attempt_current(id)) return fail(AccountErrorKind::Cancelled);
    state_.sign_in->authorization_url = prepared.authorization_url.clone();
  }
  // Without a browser the sign-in still waits: the page shows the address to open by hand.
  if (!browser_->open(std::string(prepared.authorization_url.view()))) {
    platform::log::warning("account sign-in: the desktop could not open the sign-in page");
    mark_browser_failed();
  }
  TRY(check());
  {
    core::base::MutexLock state(state_lock_);
    if (!attempt_current(id)) return fail(AccountErrorKind::Cancelled);
  }
  if (phase) phase(SignInPhase::Waiting);
  // The callback gets what is left of the whole limit, not a fresh one: time spent on discovery
  // and opening the browser is already used up.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::string host = listener.host();
  auto server = TRY(CallbackServer::start(std::move(listener), host, prepared.state.clone(), cancel, left));
  auto code = server->wait();
  if (!code) return std::unexpected(code.error());
  CallbackReceipt receipt{std::move(*code), std::move(server)};
  {
    core::base::MutexLock state(state_lock_);
    // The code may arrive just as the attempt is cancelled; it is then wiped and never exchanged.
    if (!attempt_current(id) || cancel.stop_requested()) {
      receipt.code.clear();
      receipt.server->stop();
      return fail(AccountErrorKind::Cancelled);
    }
    state_.sign_in->phase = SignInPhase::Finishing;
  }
  if (phase) phase(SignInPhase::Finishing);
  auto session = session_.exchange_code(prepared, receipt.code.view());
  if (!session) {
    receipt.finish();
    return std::unexpected(session.error());
  }
  return BrowserResult{std::move(*session), std::move(receipt)};
}

// Registers the attempt, runs the browser step without store or state lock, then saves the session
// under both. A call made while another attempt runs cancels that one and takes its place.
AccountResult<AccountStatus> AccountManager::admitted_sign_in(SignInIntent intent, SignInAdmission& admission,
                                                              const PhaseCallback& phase) {
  const domain::Uuid id = random_uuid();
  std::stop_source cancel;
  {
    core::base::MutexLock store(store_lock_);
    auto stored = TRY(load());
    core::base::MutexLock state(state_lock_);
    if (state_.finishing) return fail(AccountErrorKind::Busy);
    if (stored) return fail(AccountErrorKind::AlreadySignedIn);
    if (state_.sign_in) state_.sign_in->cancel.request_stop();
    state_.revision += 1;
    state_.revoked.reset();
    state_.sign_in = SignInAttempt{std::nullopt, cancel, id, SignInPhase::Waiting};
  }
  auto browser = run_sign_in(id, cancel.get_token(), intent, phase, Clock::now() + kSignInLimit);
  AccountResult<AccountStatus> result = fail(AccountErrorKind::Cancelled);
  if (!browser) {
    result = std::unexpected(browser.error());
  } else {
    result = [&]() -> AccountResult<AccountStatus> {
      core::base::MutexLock store(store_lock_);
      core::base::MutexLock state(state_lock_);
      // The exchange ran unlocked, so a cancel or sign-out may have come in between; the check and
      // the save share one hold of the locks.
      if (!attempt_current(id) || cancel.stop_requested()) return fail(AccountErrorKind::Cancelled);
      AuthenticatedSession& session = browser->session;
      // Reserve, save, commit, clear: the session is stored together with its receipt, so a stop
      // between save and clear leaves a visible mark. Until the receipt is gone, refresh_locked
      // and fresh_access_token answer SignInActivityIncomplete.
      auto reservation = TRY(admission.reserve(config().issuer(), session.session.sub));
      const PendingSignInReceipt receipt = reservation->receipt();
      if (!receipt_is_valid(receipt)) return fail(AccountErrorKind::InvalidSession);
      session.session.sign_in_receipt = receipt;
      // Grant and subject are copied here because the session is moved into the save, and clearing
      // the receipt needs both.
      const GrantFingerprint grant = session.session.grant_fingerprint();
      const std::string subject = session.session.sub;
      auto status = TRY(save_authenticated(state_, std::move(session)));
      crash_point("sign-in-saved");
      if (!reservation->commit()) return fail(AccountErrorKind::SignInActivityIncomplete);
      if (!clear_sign_in_receipt(config().issuer(), subject, receipt, grant)) {
        return fail(AccountErrorKind::SignInActivityIncomplete);
      }
      return status;
    }();
    browser->receipt.finish();
  }
  core::base::MutexLock state(state_lock_);
  // A newer attempt may have replaced this one, and its entry must stay.
  if (attempt_current(id)) state_.sign_in.reset();
  return result;
}

// Records the rejection as not yet persisted; the caller sets that flag once the store holds it.
// The ticket is the new revision, so any later rise of the revision outdates it.
RevocationTicket AccountManager::remember_rejection(AccountState& state, const StoredSession& session) {
  state.revision += 1;
  state.revoked = RevokedGrant{session.grant_fingerprint(), false};
  state.tokens.reset();
  return state.revision;
}

// Reconciles the rejection in memory with the one marked in the store. With nothing in memory, a
// stored mark and revision 7, it records the grant and returns ticket 8; the next call finds a
// match and returns 8 again.
AccountResult<std::optional<RevocationTicket>> AccountManager::pending_revocation() {
  core::base::MutexLock store(store_lock_);
  auto stored = TRY(load());
  core::base::MutexLock state(state_lock_);
  if (state_.finishing || state_.sign_in) return fail(AccountErrorKind::Busy);
  const bool matching =
      stored && state_.revoked && same_grant(stored->grant_fingerprint(), state_.revoked->fingerprint);
  const bool rejected = stored && stored->rejected;
  if (matching) {
    state_.revoked->persisted = stored->rejected;
  } else if (rejected) {
    state_.revision += 1;
    state_.revoked = RevokedGrant{stored->grant_fingerprint(), true};
  }
  if (matching || rejected) {
    state_.tokens.reset();
    return std::optional<RevocationTicket>(state_.revision);
  }
  // The remembered rejection belongs to a grant no longer stored, so it is dropped.
  if (state_.revoked) {
    state_.revoked.reset();
    state_.revision += 1;
  }
  return std::optional<RevocationTicket>();
}

// Tells whether a ticket still describes the stored grant. Any change of revision, a sign-out or a
// sign-in makes it false.
AccountResult<bool> AccountManager::still_revoked(RevocationTicket ticket) {
  core::base::MutexLock store(store_lock_);
  auto stored = load();
  core::base::MutexLock state(state_lock_);
  if (state_.revision != ticket || state_.finishing || state_.sign_in || !state_.revoked) return false;
  if (!stored) {
    // The store cannot confirm a rejection that was never written to it, so the one in memory
    // decides. For a persisted rejection the read error is returned.
    if (store_unreadable(stored.error().kind) && !state_.revoked->persisted) return true;
    return std::unexpected(stored.error());
  }
  if (!*stored) return false;
  return same_grant((*stored)->grant_fingerprint(), state_.revoked->fingerprint);
}

// Needs the refresh lock, but neither the store nor the state lock, which it takes itself. A known
// rejection is answered without asking the provider.
AccountResult<RefreshOutcome> AccountManager::refresh_locked(std::optional<std::uint64_t> expected_revision) {
  if (auto ticket = TRY(pending_revocation())) {
    core::base::MutexLock state(state_lock_);
    if (state_.revision != *ticket) return fail(AccountErrorKind::Cancelled);
    if (state_.revoked && state_.revoked->persisted) {
      return RefreshOutcome{RefreshOutcome::Kind::Revoked, std::nullopt, *ticket};
    }
    return std::unexpected(AccountError(AccountErrorKind::RevocationPersistenceFailed, *ticket));
  }
  std::uint64_t starting = 0;
  {
    core::base::MutexLock state(state_lock_);
    if (state_.finishing || state_.sign_in) return fail(AccountErrorKind::Busy);
    // The caller decided on a refresh at this revision; if the account has changed since, that
    // decision no longer holds.
    if (expected_revision && *expected_revision != state_.revision) return fail(AccountErrorKind::Cancelled);
    starting = state_.revision;
  }
  std::optional<StoredSession> before;
  {
    core::base::MutexLock store(store_lock_);
    before = TRY(load());
  }
  if (!before) return RefreshOutcome{};
  if (before->sign_in_receipt) return fail(AccountErrorKind::SignInActivityIncomplete);
  auto exchange = TRY(session_.refresh(*before));
  // The provider may have replaced the refresh token by now, and the keyring still holds the old one.
  crash_point("refresh-answered");
  const bool rejected = std::holds_alternative<RejectedGrant>(exchange);

  core::base::MutexLock store(store_lock_);
  auto current = load();
  core::base::MutexLock state(state_lock_);
  if (!current) {
    // The provider refused the grant but the store cannot be read to mark it, so the rejection is
    // kept in memory and its ticket goes out with the error.
    if (store_unreadable(current.error().kind) && rejected) {
      return std::unexpected(
          AccountError(AccountErrorKind::RevocationPersistenceFailed, remember_rejection(state_, *before)));
    }
    return std::unexpected(current.error());
  }
  // The answer belongs to the session read before the request. If that began at revision 4 and a
  // sign-out raised it to 5, the answer is discarded, as it is when the stored grant differs.
  if (state_.revision != starting || state_.finishing || state_.sign_in || !*current ||
      !same_grant((*current)->grant_fingerprint(), before->grant_fingerprint())) {
    return fail(AccountErrorKind::Cancelled);
  }
  if (rejected) {
    // Remembered before the save, so the grant counts as rejected in memory even if the store
    // refuses the mark.
    const RevocationTicket ticket = remember_rejection(state_, *before);
    StoredSession marked = (*current)->clone();
    marked.rejected = true;
    if (!store_->save(marked)) {
      return std::unexpected(AccountError(AccountErrorKind::RevocationPersistenceFailed, ticket));
    }
    state_.revoked->persisted = true;
    return RefreshOutcome{RefreshOutcome::Kind::Revoked, std::nullopt, state_.revision};
  }
  auto& refreshed = std::get<AuthenticatedSession>(exchange);
  const GrantFingerprint grant = refreshed.session.grant_fingerprint();
  TRY(save_authenticated(state_, std::move(refreshed)));
  // save_authenticated has just set the tokens under the same lock, so they are present here.
  return RefreshOutcome{RefreshOutcome::Kind::Refreshed, state_.tokens->fresh_for(grant, Clock::now()), 0};
}

AccountResult<RefreshOutcome> AccountManager::refresh_at_startup() {
  core::base::MutexLock refresh(refresh_lock_);
  return refresh_locked(std::nullopt);
}

// Returns the token in memory while it is fresh, else refreshes. The refresh lock covers both
// steps, so a second caller waits and then finds the first one's token instead of spending the
// grant again.
AccountResult<AccessTokenOutcome> AccountManager::fresh_access_token() {
  core::base::MutexLock refresh(refresh_lock_);
  std::uint64_t needed_at = 0;
  {
    core::base::MutexLock store(store_lock_);
    auto stored = TRY(load());
    core::base::MutexLock state(state_lock_);
    if (state_.finishing || state_.sign_in) return fail(AccountErrorKind::Busy);
    needed_at = state_.revision;
    if (stored) {
      if (stored->sign_in_receipt) return fail(AccountErrorKind::SignInActivityIncomplete);
      const GrantFingerprint grant = stored->grant_fingerprint();
      // A grant counts as revoked if either the store or the memory says so, which covers a
      // rejection that could not be saved.
      const bool revoked = stored->rejected || (state_.revoked && same_grant(state_.revoked->fingerprint, grant));
      if (!revoked && state_.tokens) {
        if (auto token = state_.tokens->fresh_for(grant, Clock::now())) {
          return AccessTokenOutcome{AccessTokenOutcome::Kind::Token, std::move(token), 0};
        }
      }
    }
  }
  // The store and state locks are released by now, as refresh_locked takes them again; the noted
  // revision reveals a change made in between.
  auto outcome = TRY(refresh_locked(needed_at));
  switch (outcome.kind) {
    case RefreshOutcome::Kind::NoSession:
      return AccessTokenOutcome{};
    case RefreshOutcome::Kind::Revoked:
      return AccessTokenOutcome{AccessTokenOutcome::Kind::Revoked, std::nullopt, outcome.ticket};
    case RefreshOutcome::Kind::Refreshed:
      // A refresh can succeed and still yield no token that passes the freshness check.
      if (!outcome.token) return fail(AccountErrorKind::InvalidSession);
      return AccessTokenOutcome{AccessTokenOutcome::Kind::Token, std::move(outcome.token), 0};
  }
  return fail(AccountErrorKind::InvalidSession);
}

std::uint64_t AccountManager::revision() {
  core::base::MutexLock state(state_lock_);
  return state_.revision;
}

bool AccountManager::has_tokens() {
  core::base::MutexLock state(state_lock_);
  return state_.tokens.has_value();
}

bool AccountManager::signing_in() {
  core::base::MutexLock state(state_lock_);
  return state_.sign_in.has_value();
}

}  // namespace talvorin::security::account
