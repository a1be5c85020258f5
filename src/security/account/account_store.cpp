/*
 * Keeps one signed-in session as JSON text in a keyring item and turns keyring failures into
 * account errors. create checks its inputs and fixes the service name; load, save and remove then
 * address the same item through it and keep no copy of the session. Text read back goes through
 * StoredSession's parser, and a session is validated before it is written.
 */
#include "security/account/account_store.hpp"

namespace talvorin::security::account {

namespace {

// A locked keyring is told apart: the person can unlock it, which no retry does.
AccountErrorKind store_failure(const platform::keychain::KeychainError& error) {
  return error.failure == platform::keychain::KeychainFailure::Locked ? AccountErrorKind::StoreLocked
                                                                      : AccountErrorKind::StoreUnavailable;
}

}  // namespace

AccountResult<std::shared_ptr<KeychainAccountStore>> KeychainAccountStore::create(
    std::shared_ptr<platform::keychain::Keychain> keychain, const AccountConfig& config,
    std::string_view built_in_issuer, std::string_view bundle_identifier) {
  if (config.issuer() != built_in_issuer || bundle_identifier.empty()) {
    return fail(AccountErrorKind::InvalidConfiguration);
  }
  if (!keychain) return fail(AccountErrorKind::StoreUnavailable);
  // The constructor is private, so make_shared cannot reach it. A bundle identifier of "app" gives
  // the service "app.account"; another suffix would no longer find items already stored.
  return std::shared_ptr<KeychainAccountStore>(
      new KeychainAccountStore(std::move(keychain), std::string(bundle_identifier) + ".account"));
}

AccountResult<std::optional<StoredSession>> KeychainAccountStore::load() {
  auto read = keychain_->read(service_, kSessionAccount);
  if (!read) return fail(store_failure(read.error()));
  // An empty optional inside a good result means nothing is stored, which is a normal answer and
  // not a failure.
  if (!*read) return std::optional<StoredSession>();
  auto session = StoredSession::from_json_text((*read)->view());
  if (!session) return std::unexpected(session.error());
  return std::optional<StoredSession>(std::move(*session));
}

AccountResult<void> KeychainAccountStore::save(const StoredSession& session) {
  TRY(session.validate());
  core::secret::SecretString text = session.to_json_text();
  // Measured on the JSON text, so field names and escapes count towards the limit.
  if (text.size() > kMaxSessionText) return fail(AccountErrorKind::InvalidSession);
  auto written = keychain_->write(service_, kSessionAccount, text.view());
  if (!written) return fail(store_failure(written.error()));
  return {};
}

AccountResult<void> KeychainAccountStore::remove() {
  auto removed = keychain_->remove(service_, kSessionAccount);
  if (!removed) return fail(store_failure(removed.error()));
  // A read that fails here is an error even though the removal reported success, since the item's
  // absence was not seen.
  auto read = keychain_->read(service_, kSessionAccount);
  if (!read) return fail(store_failure(read.error()));
  if (read->has_value()) return fail(AccountErrorKind::StoreUnavailable);
  return {};
}

}  // namespace talvorin::security::account
