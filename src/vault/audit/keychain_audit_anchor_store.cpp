/*
 * Keeps the audit anchor as a JSON text in the keychain and replaces it only when the stored one
 * is what the caller expects. Reading and writing share one record shape: whatever is read back
 * must carry the same version, the owner's digest and a well-formed anchor. The public operations
 * take the lock and then use `load_locked`, which lets a replacement read, write and read again
 * under a single hold.
 */
#include "vault/audit/keychain_audit_anchor_store.hpp"

#include <string>

#include "core/secret/secret_bytes.hpp"
#include "domain/json_input.hpp"

namespace talvorin::vault::audit {

namespace da = domain::audit;
using AnchorError = da::AuditAnchorError;

namespace {

std::expected<da::AuditAnchor, AnchorError> parse_record(std::string_view text,
                                                         const std::array<std::uint8_t, 32>& owner) {
  // The size is checked before parsing, so an oversized item costs no parse.
  if (text.size() > KeychainAuditAnchorStore::kMaxRecordBytes) return std::unexpected(AnchorError::Invalid);
  auto parsed = domain::parse_text(text);
  // Exactly three members, together with the three `contains` checks below, leaves no room for an
  // unknown field.
  if (!parsed || !parsed->is_object() || parsed->size() != 3) return std::unexpected(AnchorError::Invalid);
  const nlohmann::json& record = *parsed;
  if (!record.contains("version") || !record.contains("owner") || !record.contains("anchor"))
    return std::unexpected(AnchorError::Invalid);
  const auto& version = record["version"];
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1) return std::unexpected(AnchorError::Invalid);
  const auto& digest = record["owner"];
  if (!digest.is_array() || digest.size() != owner.size()) return std::unexpected(AnchorError::Invalid);
  // Compared byte by byte as unsigned integers, so a negative or fractional element fails, and a
  // record written for another owner is Invalid rather than absent.
  for (std::size_t i = 0; i < owner.size(); ++i) {
    if (!digest[i].is_number_unsigned() || digest[i].get<std::uint64_t>() != owner[i])
      return std::unexpected(AnchorError::Invalid);
  }
  auto anchor = da::AuditAnchor::from_json(record["anchor"]);
  if (!anchor || !anchor->is_well_formed()) return std::unexpected(AnchorError::Invalid);
  return *anchor;
}

}  // namespace

KeychainAuditAnchorStore::KeychainAuditAnchorStore(std::shared_ptr<platform::keychain::Keychain> keychain,
                                                   const SecurityIdentity& identity)
    : keychain_(std::move(keychain)),
      address_(identity.address({SecurityItemKind::AuditAnchor, {}})),
      owner_digest_(identity.owner_digest()) {}

// The caller holds `lock_`. A missing item is a normal empty result, while a keychain failure is
// Unavailable; merging the two would make an unreadable anchor look like one never stored.
std::expected<std::optional<da::AuditAnchor>, AnchorError> KeychainAuditAnchorStore::load_locked() {
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return std::unexpected(AnchorError::Unavailable);
  if (!*read) return std::nullopt;
  return parse_record((*read)->view(), owner_digest_);
}

std::expected<std::optional<da::AuditAnchor>, AnchorError> KeychainAuditAnchorStore::load() {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(AnchorError::Unavailable);
  return load_locked();
}

std::expected<void, AnchorError> KeychainAuditAnchorStore::compare_and_store(
    const std::optional<da::AuditAnchor>& expected, const da::AuditAnchor& next) {
  auto locked = lock_.lock();
  if (locked.poisoned) return std::unexpected(AnchorError::Unavailable);
  if (!next.is_well_formed()) return std::unexpected(AnchorError::Invalid);
  const auto current = load_locked();
  if (!current) return std::unexpected(current.error());
  // An empty `expected` matches only when no item exists, which is how the first anchor is stored.
  if (*current != expected) return std::unexpected(AnchorError::Changed);
  nlohmann::ordered_json record;
  record["version"] = 1;
  record["owner"] = owner_digest_;
  record["anchor"] = next.to_json();
  std::string text;
  // `dump` throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    text = record.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(AnchorError::Invalid);
  }
  // The same limit as in `parse_record`, so a record that could not be read again is never
  // written.
  if (text.size() > kMaxRecordBytes) {
    core::secret::wipe(text);
    return std::unexpected(AnchorError::Invalid);
  }
  const auto written = keychain_->write(address_.service, address_.account, text);
  core::secret::wipe(text);
  if (!written) return std::unexpected(AnchorError::Unavailable);
  // Reading back confirms that the keychain now holds `next`. An error from here on comes after
  // the write, so the caller cannot conclude that the old anchor is still in place.
  const auto back = load_locked();
  if (!back) return std::unexpected(back.error());
  if (*back != next) return std::unexpected(AnchorError::Changed);
  return {};
}

}  // namespace talvorin::vault::audit
