/*
 * Stores the state of a restore as strict JSON text in the keychain: one journal item with a
 * revision and an optional pending restore, and one archive item for each operation with its keys
 * and log head. The public operations take the store's lock and read the stored state first, and
 * those given a PendingRestore go on only if it equals what is stored. Writes go through
 * replace_checked, which reads the item back. A restore goes through begin, archive_vault_keys, a
 * chain of advance calls and clear. Text is built in WipingString and parsed trees are wiped,
 * because both hold vault keys.
 */
#include "services/backup/restore_journal.hpp"

#include <openssl/crypto.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace talvorin::services::backup {
namespace {

using JournalError = RestoreJournalError;
using platform::keychain::WipingString;
using JournalFail = std::unexpected<JournalError>;

// In bytes. The journal limit is applied before writing and before parsing; the archive limit is
// applied when require_archive reads the item back.
constexpr std::size_t kJournalLimit = 4096;
constexpr std::size_t kArchiveLimit = 1024;
constexpr std::string_view kStagingPrefix = ".talvorin-restore-";

// Writes decimal numbers without spaces, so the bytes 0 and 255 become [0,255]. The spelling
// matters because stored text is compared character by character.
void append_bytes(WipingString& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out.append(std::to_string(bytes[i]));
  }
  out.push_back(']');
}

void append_head(WipingString& out, const AuditHead& head) {
  out.append("{\"sequence\":");
  out.append(std::to_string(head.sequence));
  out.append(",\"hash\":");
  append_bytes(out, head.hash);
  out.push_back('}');
}

// Starts with a comma, so it cannot write the first member of an object. The value is not escaped
// and must hold no quote, backslash or control character; for the staging leaf, valid_staging_leaf
// ensures that.
void append_text(WipingString& out, std::string_view key, std::string_view value) {
  out.append(",\"");
  out.append(key);
  out.append("\":\"");
  out.append(value);
  out.push_back('"');
}

// The parsed record's strings hold key text: wiped before the tree is freed.
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away.
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// The destructor body runs before the tree member is destroyed, so the strings are wiped on every
// way out of read_state, early errors included.
struct WipedTree {
  nlohmann::json tree;
  ~WipedTree() { wipe_strings(tree); }
};

// The array must have exactly as many elements as `out`, each an unsigned integer up to 255. `out`
// is filled while checking, so use it only on true: [1,300] read into two bytes returns false with
// the 1 already written.
bool is_byte_array(const nlohmann::json& value, std::span<std::uint8_t> out) {
  if (!value.is_array() || value.size() != out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!value[i].is_number_unsigned() || value[i].get<std::uint64_t>() > 255) return false;
    out[i] = static_cast<std::uint8_t>(value[i].get<std::uint64_t>());
  }
  return true;
}

std::optional<AuditHead> head_of(const nlohmann::json& value) {
  // Membership is tested first because operator[] on a const json object requires the key to
  // exist.
  if (!value.is_object() || !value.contains("sequence") || !value.contains("hash")) return std::nullopt;
  AuditHead head;
  if (!value["sequence"].is_number_unsigned()) return std::nullopt;
  head.sequence = value["sequence"].get<std::uint64_t>();
  if (!is_byte_array(value["hash"], head.hash)) return std::nullopt;
  return head;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

std::optional<vault::VaultKey> key_of(const nlohmann::json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
  // The text is taken by reference and put straight into a WipingString, so no plain std::string
  // copy of the key is left behind, as text_of would make.
  auto decoded = vault::VaultKey::decode_from_storage(WipingString(object[key].get_ref<const std::string&>()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Constant-time comparison, so the time taken does not depend on where two keys differ.
bool same_key(const vault::VaultKey& a, const vault::VaultKey& b) {
  return CRYPTO_memcmp(a.bytes().data(), b.bytes().data(), vault::VaultKey::kLength) == 0;
}

vault::VaultKey journal_copy_key(const vault::VaultKey& key) { return vault::VaultKey(key.bytes()); }

// Any missing, mistyped or inconsistent member gives Corrupt; no partial result is returned.
std::expected<PendingRestore, JournalError> pending_of(const nlohmann::json& value) {
  if (!value.is_object()) return JournalFail(JournalError::Corrupt);
  const auto operation = text_of(value, "operationId");
  const auto backup = text_of(value, "backupId");
  auto staging = text_of(value, "stagingLeaf");
  const auto archive = text_of(value, "archiveLeaf");
  const auto phase_text = text_of(value, "phase");
  auto old_key = key_of(value, "oldKey");
  auto new_key = key_of(value, "newKey");
  const auto head = value.contains("oldAuditHead") ? head_of(value["oldAuditHead"]) : std::nullopt;
  if (!operation || !backup || !staging || !archive || !phase_text || !old_key || !new_key || !head)
    return JournalFail(JournalError::Corrupt);
  const auto operation_id = domain::Uuid::parse(*operation);
  const auto backup_id = domain::Uuid::parse(*backup);
  const auto phase = phase_from(*phase_text);
  // The id must be spelled exactly as to_string writes it, and the archive leaf must be the prefix
  // plus that same id, since the leaf is derived and not chosen freely.
  if (!operation_id || !backup_id || !phase || operation_id->to_string() != *operation ||
      *archive != std::string(kArchivePrefix) + *operation)
    return JournalFail(JournalError::Corrupt);
  // Going through create applies the same rules to a stored plan as to a new one: non-nil ids, a
  // valid leaf, two different keys and a valid head.
  auto plan = RestorePlan::create(*operation_id, *backup_id, std::move(*staging), std::move(*old_key),
                                  std::move(*new_key), *head);
  if (!plan) return JournalFail(JournalError::Corrupt);
  // The 0 is filled in by read_state, which knows the revision from the enclosing record.
  return PendingRestore{std::move(*plan), 0, *phase};
}

}  // namespace

// These names are also the phase text in the journal, through as_str. Changing one makes records
// already stored under the old name read as Corrupt.
platform::log::Token log_name(RestorePhase phase) {
  switch (phase) {
    case RestorePhase::Prepared:
      return "prepared";
    case RestorePhase::CurrentArchived:
      return "currentArchived";
    case RestorePhase::RestoredInstalled:
      return "restoredInstalled";
    case RestorePhase::NewKeyStored:
      return "newKeyStored";
    case RestorePhase::Verified:
      return "verified";
    case RestorePhase::RolledBack:
      return "rolledBack";
  }
  return "prepared";
}

std::string_view as_str(RestorePhase phase) { return log_name(phase).view(); }

// Searches the names as_str gives, so both directions agree. A phase left out of this list could
// be written but not read back.
std::optional<RestorePhase> phase_from(std::string_view text) {
  for (const auto phase : {RestorePhase::Prepared, RestorePhase::CurrentArchived, RestorePhase::RestoredInstalled,
                           RestorePhase::NewKeyStored, RestorePhase::Verified, RestorePhase::RolledBack})
    if (as_str(phase) == text) return phase;
  return std::nullopt;
}

std::string_view debug_name(RestoreJournalError error) {
  switch (error) {
    case JournalError::Unavailable:
      return "Unavailable";
    case JournalError::Corrupt:
      return "Corrupt";
    case JournalError::AlreadyPending:
      return "AlreadyPending";
    case JournalError::Changed:
      return "Changed";
    case JournalError::Invalid:
      return "Invalid";
    case JournalError::ArchiveMismatch:
      return "ArchiveMismatch";
  }
  return "Unavailable";
}

// The prefix has 18 characters, so a leaf has 19 to 128: ".talvorin-restore-a" passes and the bare
// prefix does not. No slash is allowed, so joining the leaf to the parent folder names a direct
// child of it.
bool valid_staging_leaf(std::string_view leaf) {
  if (!leaf.starts_with(kStagingPrefix) || leaf.size() <= kStagingPrefix.size() || leaf.size() > 128) return false;
  for (const char c : leaf) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Refuses equal old and new keys along with nil ids, a bad leaf and an invalid head. The archive
// leaf is computed from the operation id, so the caller cannot supply one that disagrees.
std::expected<RestorePlan, RestoreJournalError> RestorePlan::create(domain::Uuid operation_id, domain::Uuid backup_id,
                                                                    std::string staging_leaf, vault::VaultKey old_key,
                                                                    vault::VaultKey new_key, AuditHead old_audit_head) {
  if (operation_id.is_nil() || backup_id.is_nil() || !valid_staging_leaf(staging_leaf) || same_key(old_key, new_key) ||
      !old_audit_head.validate())
    return JournalFail(JournalError::Invalid);
  std::string archive = std::string(kArchivePrefix) + operation_id.to_string();
  return RestorePlan{std::move(staging_leaf), std::move(archive), operation_id,  backup_id,
                     std::move(old_key),      std::move(new_key), old_audit_head};
}

RestorePlan RestorePlan::clone() const {
  return RestorePlan{
      staging_leaf,  archive_leaf, operation_id, backup_id, journal_copy_key(old_key), journal_copy_key(new_key),
      old_audit_head};
}

// Leaves out revision and phase on purpose for its callers: require_current compares those
// separately, and rollback has to accept a record whose phase has moved on.
bool matches_plan(const RestorePlan& plan, const PendingRestore& pending) {
  const auto& other = pending.plan;
  return plan.operation_id == other.operation_id && plan.backup_id == other.backup_id &&
         plan.staging_leaf == other.staging_leaf && plan.archive_leaf == other.archive_leaf &&
         plan.old_audit_head == other.old_audit_head && same_key(plan.old_key, other.old_key) &&
         same_key(plan.new_key, other.new_key);
}

// Member order and spacing are part of the format, because read_state encodes the parsed state
// again and demands identical text. With no pending restore the record still carries owner and
// revision, so the revision count survives a clear.
WipingString encode_journal(const std::array<std::uint8_t, 32>& owner, std::uint64_t revision,
                            const PendingRestore* pending) {
  WipingString out(kJournalLimit);
  out.append("{\"version\":1,\"owner\":");
  append_bytes(out, owner);
  out.append(",\"revision\":");
  out.append(std::to_string(revision));
  out.append(",\"pending\":");
  if (!pending) {
    out.append("null}");
    return out;
  }
  const auto& plan = pending->plan;
  out.append("{\"operationId\":\"");
  out.append(plan.operation_id.to_string());
  out.push_back('"');
  append_text(out, "backupId", plan.backup_id.to_string());
  append_text(out, "stagingLeaf", plan.staging_leaf);
  append_text(out, "archiveLeaf", plan.archive_leaf);
  append_text(out, "phase", as_str(pending->phase));
  // The temporary from to_storage lives until the end of this statement, which keeps the view
  // valid during the call.
  append_text(out, "oldKey", plan.old_key.to_storage().view());
  append_text(out, "newKey", plan.new_key.to_storage().view());
  out.append(",\"oldAuditHead\":");
  append_head(out, plan.old_audit_head);
  out.append("}}");
  return out;
}

// Holds neither phase nor revision, so the text is the same throughout an operation. It is
// compared whole and not parsed here, which makes any change to the layout a mismatch with
// archives already stored.
WipingString encode_archive(const std::array<std::uint8_t, 32>& owner, const RestorePlan& plan) {
  WipingString out(kArchiveLimit);
  out.append("{\"version\":1,\"owner\":");
  append_bytes(out, owner);
  append_text(out, "operationId", plan.operation_id.to_string());
  append_text(out, "archiveLeaf", plan.archive_leaf);
  append_text(out, "key", plan.old_key.to_storage().view());
  out.append(",\"oldAuditHead\":");
  append_head(out, plan.old_audit_head);
  append_text(out, "newKey", plan.new_key.to_storage().view());
  append_text(out, "stagingLeaf", plan.staging_leaf);
  out.push_back('}');
  return out;
}

// Reads and validates the journal item; the caller must hold lock_. Unavailable means the keychain
// could not be read, Corrupt that the text is not exactly what this store would write for this
// owner.
std::expected<RestoreJournalStore::State, RestoreJournalError> RestoreJournalStore::read_state() {
  const auto address = identity_.address({vault::SecurityItemKind::RestoreJournal, {}});
  auto stored = keychain_->read(address.service, address.account);
  if (!stored) return JournalFail(JournalError::Unavailable);
  // No item yet is an empty state and not an error, so the first begin can go ahead.
  if (!*stored) return State{};
  const std::string_view text = (*stored)->view();
  if (text.size() > kJournalLimit) return JournalFail(JournalError::Corrupt);
  // The last argument turns parse exceptions off; malformed text gives a discarded value, tested
  // below.
  WipedTree held{nlohmann::json::parse(text, nullptr, false)};
  auto& parsed = held.tree;
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("version") || !parsed.contains("owner") ||
      !parsed.contains("revision") || !parsed.contains("pending"))
    return JournalFail(JournalError::Corrupt);
  std::array<std::uint8_t, 32> owner{};
  if (parsed["version"] != 1 || !is_byte_array(parsed["owner"], owner) || owner != identity_.owner_digest() ||
      !parsed["revision"].is_number_unsigned())
    return JournalFail(JournalError::Corrupt);
  State state;
  state.revision = parsed["revision"].get<std::uint64_t>();
  // Each save writes a revision one above the previous one, so a stored record has at least 1.
  if (state.revision == 0) return JournalFail(JournalError::Corrupt);
  if (!parsed["pending"].is_null()) {
    auto pending = pending_of(parsed["pending"]);
    if (!pending) return JournalFail(pending.error());
    pending->revision = state.revision;
    state.pending.emplace(std::move(*pending));
  }
  // Extra, missing, repeated or reordered members do not survive the round trip.
  if (encode_journal(identity_.owner_digest(), state.revision, state.pending ? &*state.pending : nullptr).view() !=
      text)
    return JournalFail(JournalError::Corrupt);
  return state;
}

// Unavailable means the write was refused. Changed means the read-back failed or gave other text,
// in which case the new bytes may or may not be in the item.
std::expected<void, RestoreJournalError> RestoreJournalStore::replace_checked(const vault::KeychainAddress& address,
                                                                              std::string_view bytes) {
  if (!keychain_->write(address.service, address.account, bytes)) return JournalFail(JournalError::Unavailable);
  auto back = keychain_->read(address.service, address.account);
  if (!back || !*back || (*back)->view() != bytes) return JournalFail(JournalError::Changed);
  return {};
}

// The revision is a separate argument because a clear passes no pending restore, and because
// advance raises its own copy only after the save has succeeded.
std::expected<void, RestoreJournalError> RestoreJournalStore::save_state(const PendingRestore* pending,
                                                                         std::uint64_t revision) {
  const auto text = encode_journal(identity_.owner_digest(), revision, pending);
  // Longer text is not written, since read_state would reject it as Corrupt.
  if (text.view().size() > kJournalLimit) return JournalFail(JournalError::Unavailable);
  return replace_checked(identity_.address({vault::SecurityItemKind::RestoreJournal, {}}), text.view());
}

// Guards against a stale copy: plan, revision and phase must all equal the stored ones. A caller
// at revision 3 gets Changed once the journal stands at 4. lock_ must be held.
std::expected<void, RestoreJournalError> RestoreJournalStore::require_current(const PendingRestore& pending) {
  auto state = read_state();
  if (!state) return JournalFail(state.error());
  if (!state->pending || state->pending->revision != pending.revision || !matches_plan(pending.plan, *state->pending) ||
      state->pending->phase != pending.phase)
    return JournalFail(JournalError::Changed);
  return {};
}

// Encodes the archive anew from the plan and compares it with the stored text. A keychain failure,
// a missing item and a differing one are all answered with ArchiveMismatch.
std::expected<void, RestoreJournalError> RestoreJournalStore::require_archive(const PendingRestore& pending) {
  if (pending.plan.operation_id.is_nil()) return JournalFail(JournalError::ArchiveMismatch);
  const auto address =
      identity_.address({vault::SecurityItemKind::RestoreArchive, pending.plan.operation_id.to_string()});
  auto stored = keychain_->read(address.service, address.account);
  if (!stored || !*stored || (*stored)->view().size() > kArchiveLimit)
    return JournalFail(JournalError::ArchiveMismatch);
  if (encode_archive(identity_.owner_digest(), pending.plan).view() != (*stored)->view())
    return JournalFail(JournalError::ArchiveMismatch);
  return {};
}

// The result carries the stored revision and phase, which advance and clear need to accept it.
std::expected<std::optional<PendingRestore>, RestoreJournalError> RestoreJournalStore::load() {
  std::lock_guard lock(lock_);
  auto state = read_state();
  if (!state) return JournalFail(state.error());
  return std::move(state->pending);
}

// Starts at Prepared with the next revision: after a cleared journal at revision 4, the new record
// has 5. A restore still pending is not replaced.
std::expected<PendingRestore, RestoreJournalError> RestoreJournalStore::begin(RestorePlan plan) {
  std::lock_guard lock(lock_);
  auto state = read_state();
  if (!state) return JournalFail(state.error());
  if (state->pending) return JournalFail(JournalError::AlreadyPending);
  // One more would wrap to 0, which read_state refuses.
  if (state->revision == std::numeric_limits<std::uint64_t>::max()) return JournalFail(JournalError::Corrupt);
  PendingRestore pending{std::move(plan), state->revision + 1, RestorePhase::Prepared};
  if (auto saved = save_state(&pending, pending.revision); !saved) return JournalFail(saved.error());
  return pending;
}

// May be repeated: an archive with the same text counts as success, which lets recovery call it
// whether or not the first run got this far.
std::expected<void, RestoreJournalError> RestoreJournalStore::archive_vault_keys(const PendingRestore& pending) {
  std::lock_guard lock(lock_);
  if (auto current = require_current(pending); !current) return current;
  if (pending.plan.operation_id.is_nil()) return JournalFail(JournalError::Invalid);
  const auto address =
      identity_.address({vault::SecurityItemKind::RestoreArchive, pending.plan.operation_id.to_string()});
  const auto text = encode_archive(identity_.owner_digest(), pending.plan);
  auto stored = keychain_->read(address.service, address.account);
  if (!stored) return JournalFail(JournalError::Unavailable);
  if (!*stored) return replace_checked(address, text.view());
  // An archive with other content is left as it is, because it may hold the only copy of the keys
  // it names.
  if ((*stored)->view() != text.view()) return JournalFail(JournalError::Changed);
  return {};
}

std::expected<void, RestoreJournalError> RestoreJournalStore::advance(PendingRestore& pending, RestorePhase target) {
  std::lock_guard lock(lock_);
  if (auto current = require_current(pending); !current) return current;
  const auto from = pending.phase;
  // Forward means exactly one phase on: CurrentArchived to RestoredInstalled is accepted, Prepared
  // to RestoredInstalled is Invalid. RolledBack is excluded here and reached through the other
  // rule, from any phase but itself.
  const bool forward = static_cast<int>(target) == static_cast<int>(from) + 1 && target != RestorePhase::RolledBack;
  const bool back = target == RestorePhase::RolledBack && from != RestorePhase::RolledBack;
  if (!forward && !back) return JournalFail(JournalError::Invalid);
  // A step back needs no archive, so a rollback can be recorded even if archiving failed; clear
  // still asks for it.
  if (forward)
    if (auto archived = require_archive(pending); !archived) return archived;
  if (pending.revision == std::numeric_limits<std::uint64_t>::max()) return JournalFail(JournalError::Corrupt);
  // Changed before saving because the encoder takes the phase from `pending`. On failure it is put
  // back, and the revision has not been raised yet, so the caller's copy is as it was.
  pending.phase = target;
  if (auto saved = save_state(&pending, pending.revision + 1); !saved) {
    pending.phase = from;
    return saved;
  }
  ++pending.revision;
  return {};
}

// Ends an operation, from Verified or RolledBack only, so an unfinished one cannot be dropped. The
// archive must still match and is left in the keychain.
std::expected<void, RestoreJournalError> RestoreJournalStore::clear(PendingRestore& pending) {
  std::lock_guard lock(lock_);
  if (auto current = require_current(pending); !current) return current;
  if (pending.phase != RestorePhase::Verified && pending.phase != RestorePhase::RolledBack)
    return JournalFail(JournalError::Invalid);
  if (auto archived = require_archive(pending); !archived) return archived;
  if (pending.revision == std::numeric_limits<std::uint64_t>::max()) return JournalFail(JournalError::Corrupt);
  // Writes a null pending with the next revision: clearing at 7 stores 8, and the following begin
  // uses 9. A second clear of the same record finds nothing pending and gets Changed.
  if (auto saved = save_state(nullptr, pending.revision + 1); !saved) return saved;
  ++pending.revision;
  return {};
}

}  // namespace talvorin::services::backup
