/*
 * Seals activity-log entries into a chain and checks it, each entry's HMAC-SHA256 covering the
 * hash of the entry before. seal_event validates the previous head and the event, and entry_mac
 * encodes them for the MAC; the resulting record's head is the input to the next seal.
 * AuditVerifier::push repeats that computation on stored records in sequence order, starting from
 * the empty head. reconcile_anchor compares a head with the anchor kept outside the database.
 * Sealing and verifying share one encoding, so changing it makes stored entries fail.
 */
#include "domain/audit/audit.hpp"

#include <algorithm>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/base/try.hpp"
#include "domain/audit/audit_anchor_store.hpp"

namespace talvorin::domain::audit {

using K = AuditEventKind;
using O = AuditObjectKind;
using domain::Decoded;
using nlohmann::json;
using nlohmann::ordered_json;

// Rows follow the order of AuditEventKind, because row_of uses the enumerator as the index. Both
// words of a row enter the MAC, and parse_stored_event_kind matches the name, so renaming one
// breaks entries sealed under the old word.
const std::array<AuditEventKindRow, 50> kAuditEventKinds{{
    {K::SignedIn, "signed_in", O::Workspace},
    {K::SignedOut, "signed_out", O::Workspace},
    {K::Unlocked, "unlocked", O::Workspace},
    {K::Locked, "locked", O::Workspace},
    {K::UnlockFailed, "unlock_failed", O::Workspace},
    {K::AuditRecovered, "audit_recovered", O::Workspace},
    {K::ClientCreated, "client_created", O::Client},
    {K::ClientUpdated, "client_updated", O::Client},
    {K::ClientArchived, "client_archived", O::Client},
    {K::ClientDeleted, "client_deleted", O::Client},
    {K::ClientRecordsExported, "client_records_exported", O::Client},
    {K::SessionCreated, "session_created", O::Session},
    {K::SessionDeleted, "session_deleted", O::Session},
    {K::RecordingStarted, "recording_started", O::Session},
    {K::RecordingStopped, "recording_stopped", O::Session},
    {K::ConsentRecorded, "consent_recorded", O::Consent},
    {K::ConsentWithdrawn, "consent_withdrawn", O::Consent},
    {K::TranscriptCorrected, "transcript_corrected", O::Session},
    {K::NoteDrafted, "note_drafted", O::Note},
    {K::NoteEdited, "note_edited", O::Note},
    {K::NoteFinalised, "note_finalised", O::Note},
    {K::NoteAmended, "note_amended", O::Note},
    {K::NoteCopied, "note_copied", O::Note},
    {K::NoteExported, "note_exported", O::Note},
    {K::BackupCreated, "backup_created", O::Backup},
    {K::BackupRestored, "backup_restored", O::Backup},
    {K::BackupSettingsChanged, "backup_settings_changed", O::Workspace},
    {K::RecoveryKeyCreated, "recovery_key_created", O::Workspace},
    {K::RecoveryKeyRotated, "recovery_key_rotated", O::Workspace},
    {K::RecoveryKeyRevealed, "recovery_key_revealed", O::Workspace},
    {K::VoiceProfileEnrolled, "voice_profile_enrolled", O::VoiceProfile},
    {K::VoiceProfileForgotten, "voice_profile_forgotten", O::VoiceProfile},
    {K::VoiceSetupSkipped, "voice_setup_skipped", O::Workspace},
    {K::AppLockSettingsChanged, "app_lock_settings_changed", O::Workspace},
    {K::LearningSettingsChanged, "learning_settings_changed", O::Workspace},
    {K::AppUpdated, "app_updated", O::Workspace},
    {K::UpdateFailed, "update_failed", O::Workspace},
    {K::FeedbackAnonymousSent, "feedback_anonymous_sent", O::Workspace},
    {K::FeedbackContactSent, "feedback_contact_sent", O::Workspace},
    {K::BugReportAnonymousSent, "bug_report_anonymous_sent", O::Workspace},
    {K::BugReportContactSent, "bug_report_contact_sent", O::Workspace},
    {K::SuggestionAnonymousSent, "suggestion_anonymous_sent", O::Workspace},
    {K::SuggestionContactSent, "suggestion_contact_sent", O::Workspace},
    {K::OtherMessageAnonymousSent, "other_message_anonymous_sent", O::Workspace},
    {K::OtherMessageContactSent, "other_message_contact_sent", O::Workspace},
    {K::AssistantChatCreated, "assistant_chat_created", O::Workspace},
    {K::AssistantChatDeleted, "assistant_chat_deleted", O::Workspace},
    {K::AssistantDraftCreated, "assistant_draft_created", O::Workspace},
    {K::AssistantDraftExported, "assistant_draft_exported", O::Workspace},
    {K::AuditTailLost, "audit_tail_lost", O::Workspace},
}};

namespace {

// Fixed forever: changing it invalidates every stored chain.
constexpr std::string_view kDomainLabel = "talvorin-audit-mac1";
static_assert(kDomainLabel.size() == 19);

// Same order as AuditObjectKind, since as_str indexes with the enumerator; these words are MAC
// input too.
constexpr std::array<std::pair<AuditObjectKind, std::string_view>, 7> kObjectKinds{{
    {O::Workspace, "workspace"},
    {O::Client, "client"},
    {O::Session, "session"},
    {O::Note, "note"},
    {O::Consent, "consent"},
    {O::Backup, "backup"},
    {O::VoiceProfile, "voice_profile"},
}};

const AuditEventKindRow& row_of(AuditEventKind kind) { return kAuditEventKinds[static_cast<std::size_t>(kind)]; }

// Big-endian on every machine, so the MAC input does not depend on the host: 258 becomes 00 00 01
// 02.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length prefix marks where a field ends; without it "ab" then "c" would give the same bytes
// as "a" then "bc".
void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  append_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// CRYPTO_memcmp's running time does not depend on where the first difference lies.
bool hashes_equal(const AuditHash& a, const AuditHash& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Decoded<AuditHash> hash_from_json(const json& value) {
  if (!value.is_array() || value.size() != 32) {
    return std::unexpected(domain::DecodeError("invalid hash: expected an array of 32 bytes"));
  }
  AuditHash hash{};
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint64_t byte = TRY(domain::as_uint64(value[i]));
    // Tested before narrowing, as the cast alone would turn 300 into 44.
    if (byte > 255) return std::unexpected(domain::DecodeError("invalid hash byte"));
    hash[i] = static_cast<std::uint8_t>(byte);
  }
  return hash;
}

ordered_json hash_to_json(const AuditHash& hash) {
  ordered_json out = ordered_json::array();
  for (std::uint8_t b : hash) out.push_back(b);
  return out;
}

}  // namespace

std::string_view as_str(AuditEventKind kind) { return row_of(kind).name; }

std::string_view as_str(AuditObjectKind kind) { return kObjectKinds[static_cast<std::size_t>(kind)].second; }

AuditObjectKind object_kind(AuditEventKind kind) { return row_of(kind).object_kind; }

std::expected<AuditEventKind, AuditRefusal> parse_stored_event_kind(std::string_view name) {
  for (const AuditEventKindRow& row : kAuditEventKinds) {
    if (row.name == name) return row.kind;
  }
  return std::unexpected(AuditRefusal::UnknownKind);
}

// Both seal_event and AuditVerifier::push require this before computing a MAC. The sign check also
// means entry_mac can cast `at` to unsigned without changing its value.
bool AuditEvent::is_well_formed() const {
  if (at < 0) return false;
  if (object_kind(kind) == O::Workspace) return !object.has_value();
  return object.has_value() && !object->is_nil();
}

// Sequence 0 goes with the all-zero hash alone, so there is exactly one valid empty head. A head
// at the maximum sequence is still valid, but seal_event will not extend it.
bool AuditHead::validate() const {
  if (sequence > kMaxAuditSequence) return false;
  if (sequence == 0) return std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; });
  return true;
}

ordered_json AuditHead::to_json() const {
  ordered_json out;
  out["sequence"] = sequence;
  out["hash"] = hash_to_json(hash);
  return out;
}

Decoded<AuditHead> AuditHead::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"sequence"}, {"hash"}}));
  AuditHead head;
  head.sequence = TRY(reader.uint64("sequence"));
  head.hash = TRY(hash_from_json(*TRY(reader.required("hash"))));
  return head;
}

EntryMac::EntryMac(EntryMac&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

EntryMac& EntryMac::operator=(EntryMac&& other) noexcept {
  if (this != &other) {
    // The self-check above matters: without it, this would free the context and the next line
    // would keep the stale pointer.
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

// Freeing null does nothing in OpenSSL, which covers objects that were moved from or finished.
EntryMac::~EntryMac() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(context_)); }

// Rvalue-qualified because finishing uses up the context. Ownership moves to a local first, so the
// context is freed once on success or failure and the destructor sees null. A moved-from object
// yields MacUnavailable.
std::expected<AuditHash, AuditRefusal> EntryMac::finish() && {
  auto* context = static_cast<EVP_MAC_CTX*>(std::exchange(context_, nullptr));
  AuditHash out{};
  std::size_t written = 0;
  const bool ok =
      context != nullptr && EVP_MAC_final(context, out.data(), &written, out.size()) == 1 && written == out.size();
  EVP_MAC_CTX_free(context);
  if (!ok) return std::unexpected(AuditRefusal::MacUnavailable);
  return out;
}

// The field order is part of the format: previous hash, label, sequence, `at`, kind name, object
// kind name, object. The previous hash needs no length prefix because its size is fixed. Head and
// event checks belong to the callers.
std::expected<EntryMac, AuditRefusal> entry_mac(std::span<const std::uint8_t> key, const AuditHash& previous_hash,
                                                std::uint64_t sequence, const AuditEvent& event) {
  if (key.size() != kAuditKeySize) return std::unexpected(AuditRefusal::InvalidKey);

  std::vector<std::uint8_t> input;
  // Room for the longest input, 148 bytes: the 32 after the two integers is a 4-byte length plus
  // the 28 characters of other_message_anonymous_sent, and 17 is a length plus voice_profile. This
  // is capacity only, not a limit.
  input.reserve(32 + 4 + 19 + 12 + 12 + 32 + 17 + 20);
  input.insert(input.end(), previous_hash.begin(), previous_hash.end());
  append_field(input, bytes_of(kDomainLabel));
  append_u32(input, 8);
  append_u64(input, sequence);
  append_u32(input, 8);
  append_u64(input, static_cast<std::uint64_t>(event.at));
  append_field(input, bytes_of(as_str(event.kind)));
  append_field(input, bytes_of(as_str(object_kind(event.kind))));
  if (event.object) {
    append_field(input, event.object->bytes);
  } else {
    // An absent object still writes its zero length, so the layout has the same number of fields
    // for workspace kinds.
    append_u32(input, 0);
  }

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return std::unexpected(AuditRefusal::MacUnavailable);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // The context keeps its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(mac);
  if (context == nullptr) return std::unexpected(AuditRefusal::MacUnavailable);
  // Takes ownership before initialisation, so the failure return below frees the context.
  EntryMac state(context);
  // A mutable array because the parameter constructor takes a non-const pointer; the size 0 passed
  // with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(context, input.data(), input.size()) != 1) {
    return std::unexpected(AuditRefusal::MacUnavailable);
  }
  return state;
}

// Stores nothing. From the empty head it returns sequence 1 with a zero prev_hash, and that
// record's head() must be `previous` for the next call; sealing twice from one head gives two
// entries with the same sequence.
std::expected<AuditRecord, AuditRefusal> seal_event(std::span<const std::uint8_t> key, const AuditHead& previous,
                                                    const AuditEvent& event) {
  if (!previous.validate()) return std::unexpected(AuditRefusal::InvalidHead);
  if (!event.is_well_formed()) return std::unexpected(AuditRefusal::InvalidEvent);
  // validate() admits the maximum itself, so the increment below needs this separate check.
  if (previous.sequence >= kMaxAuditSequence) return std::unexpected(AuditRefusal::SequenceOverflow);
  const std::uint64_t sequence = previous.sequence + 1;
  EntryMac state = TRY(entry_mac(key, previous.hash, sequence, event));
  const AuditHash hash = TRY(std::move(state).finish());
  return AuditRecord{event.at, event.object, event.kind, sequence, previous.hash, hash};
}

// A pending anchor needs a rising sequence, not a step of one: 4 to 7 is accepted, 4 to 4 is not.
bool AuditAnchor::is_well_formed() const {
  if (const auto* committed = std::get_if<CommittedAnchor>(&state)) return committed->head.validate();
  const auto& pending = std::get<PendingAnchor>(state);
  return pending.previous.validate() && pending.next.validate() && pending.previous.sequence < pending.next.sequence;
}

ordered_json AuditAnchor::to_json() const {
  ordered_json out;
  if (const auto* committed = std::get_if<CommittedAnchor>(&state)) {
    out["state"] = "committed";
    out["sequence"] = committed->head.sequence;
    out["hash"] = hash_to_json(committed->head.hash);
  } else {
    const auto& pending = std::get<PendingAnchor>(state);
    out["state"] = "pending";
    out["previous"] = pending.previous.to_json();
    out["next"] = pending.next.to_json();
  }
  return out;
}

Decoded<AuditAnchor> AuditAnchor::from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(domain::DecodeError("invalid type: expected an object"));
  // The tag is read first because it decides which field list the reader is opened with.
  const auto tag = value.find("state");
  if (tag == value.end()) return std::unexpected(domain::DecodeError("missing field `state`"));
  const std::string word = TRY(domain::as_string(*tag));
  if (word == "committed") {
    const auto reader = TRY(domain::FieldReader::open(value, {{"state"}, {"sequence"}, {"hash"}}));
    AuditHead head;
    head.sequence = TRY(reader.uint64("sequence"));
    head.hash = TRY(hash_from_json(*TRY(reader.required("hash"))));
    return committed(head);
  }
  if (word == "pending") {
    const auto reader = TRY(domain::FieldReader::open(value, {{"state"}, {"previous"}, {"next"}}));
    const AuditHead previous = TRY(AuditHead::from_json(*TRY(reader.required("previous"))));
    const AuditHead next = TRY(AuditHead::from_json(*TRY(reader.required("next"))));
    return pending(previous, next);
  }
  return std::unexpected(domain::unknown_variant(word));
}

// Whole heads are compared, so an equal sequence with another hash is a Mismatch. For a pending
// anchor from 4 to 5, the database head at 5 is returned, while the head at 4 gives
// HeadEqualsPrevious, which lets the caller tell that state from a real disagreement. The anchor
// itself is not changed here.
std::expected<AuditHead, ReconcileRefusal> reconcile_anchor(const AuditAnchor& anchor, const AuditHead& head) {
  if (!head.validate()) return std::unexpected(ReconcileRefusal::Malformed);
  if (const auto* committed = std::get_if<CommittedAnchor>(&anchor.state)) {
    if (!committed->head.validate()) return std::unexpected(ReconcileRefusal::Malformed);
    if (head == committed->head) return head;
    return std::unexpected(ReconcileRefusal::Mismatch);
  }
  const auto& pending = std::get<PendingAnchor>(anchor.state);
  // This also proves that the two pending heads differ, so at most one comparison below can match.
  if (!anchor.is_well_formed()) return std::unexpected(ReconcileRefusal::Malformed);
  if (head == pending.next) return head;
  if (head == pending.previous) return std::unexpected(ReconcileRefusal::HeadEqualsPrevious);
  return std::unexpected(ReconcileRefusal::Mismatch);
}

// last_ advances only after all checks pass, so a refused record leaves the verifier at the last
// accepted entry. The first record must have sequence 1 and a zero prev_hash; after 1, a record
// numbered 3 is a SequenceMismatch.
std::expected<void, AuditRefusal> AuditVerifier::push(const AuditRecord& record) {
  if (record.sequence > kMaxAuditSequence || last_.sequence == UINT64_MAX || record.sequence != last_.sequence + 1) {
    return std::unexpected(AuditRefusal::SequenceMismatch);
  }
  if (!hashes_equal(record.prev_hash, last_.hash)) return std::unexpected(AuditRefusal::PreviousHashMismatch);
  const AuditEvent event = record.event();
  if (!event.is_well_formed()) return std::unexpected(AuditRefusal::InvalidEvent);
  // Recomputed from the record's own fields, so a change to its time, object or kind shows up as a
  // MacMismatch.
  EntryMac state = TRY(entry_mac(key_, last_.hash, record.sequence, event));
  const AuditHash expected = TRY(std::move(state).finish());
  if (!hashes_equal(expected, record.hash)) return std::unexpected(AuditRefusal::MacMismatch);
  last_ = record.head();
  return {};
}

ordered_json PendingSignInReceipt::to_json() const {
  ordered_json out;
  out["batchId"] = batch_id.to_string();
  out["sequence"] = sequence;
  out["atMs"] = at_ms;
  return out;
}

Decoded<PendingSignInReceipt> PendingSignInReceipt::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"batchId"}, {"sequence"}, {"atMs"}}));
  const std::string batch = TRY(reader.string("batchId"));
  const auto batch_id = Uuid::parse(batch);
  if (!batch_id) return std::unexpected(domain::DecodeError("invalid `batchId`: expected a UUID"));
  const std::uint64_t sequence = TRY(reader.uint64("sequence"));
  // Tested before the cast below, which would turn 4294967296 into 0.
  if (sequence > UINT32_MAX) return std::unexpected(domain::DecodeError("invalid `sequence`: expected u32"));
  return PendingSignInReceipt{*batch_id, static_cast<std::uint32_t>(sequence), TRY(reader.int64("atMs"))};
}

// With no default case, a compiler can warn about an enumerator left out; the final return covers
// values outside the enum.
std::string_view debug_name(AuditAnchorError error) {
  switch (error) {
    case AuditAnchorError::Unavailable:
      return "Unavailable";
    case AuditAnchorError::Changed:
      return "Changed";
    case AuditAnchorError::Invalid:
      return "Invalid";
  }
  return "Unavailable";
}

}  // namespace talvorin::domain::audit
