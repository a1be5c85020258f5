#include "security/account/account_store.hpp"

namespace talvorin::security::account {

AccountResult<std::shared_ptr<KeychainAccountStore>> KeychainAccountStore::create(
    std::shared_ptr<platform::keychain::Keychain> keychain, const AccountConfig& config,
    std::string_view built_in_issuer, std::string_view bundle_identifier) {
  if (config.issuer() != built_in_issuer || bundle_identifier.empty()) {
    return fail(AccountErrorKind::InvalidConfiguration);
  }
  if (!keychain) return fail(AccountErrorKind::StoreUnavailable);
  return std::shared_ptr<KeychainAccountStore>(
      new KeychainAccountStore(std::move(keychain), std::string(bundle_identifier) + ".account"));
}

AccountResult<std::optional<StoredSession>> KeychainAccountStore::load() {
  auto read = keychain_->read(service_, kSessionAccount);
  if (!read) return fail(AccountErrorKind::StoreUnavailable);
  if (!*read) return std::optional<StoredSession>();
  auto session = StoredSession::from_json_text((*read)->view());
  if (!session) return std::unexpected(session.error());
  return std::optional<StoredSession>(std::move(*session));
}

AccountResult<void> KeychainAccountStore::save(const StoredSession& session) {
  TRY(session.validate());
  core::secret::SecretString text = session.to_json_text();
  if (text.size() > kMaxSessionText) return fail(AccountErrorKind::InvalidSession);
  if (!keychain_->write(service_, kSessionAccount, text.view())) return fail(AccountErrorKind::StoreUnavailable);
  return {};
}

AccountResult<void> KeychainAccountStore::remove() {
  if (!keychain_->remove(service_, kSessionAccount)) return fail(AccountErrorKind::StoreUnavailable);
  auto read = keychain_->read(service_, kSessionAccount);
  if (!read || read->has_value()) return fail(AccountErrorKind::StoreUnavailable);
  return {};
}

}  // namespace talvorin::security::account
