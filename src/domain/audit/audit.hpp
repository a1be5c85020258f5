// The activity log's model: event kinds and their object kinds, the unsealed event, the sealed
// chain entry, the chain head, the external anchor and its reconciliation, and the running
// verifier. Values and pure functions only; an AuditVerifier belongs to one walk on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/uuid.hpp"

namespace talvorin::domain::audit {

enum class AuditObjectKind { Workspace, Client, Session, Note, Consent, Backup, VoiceProfile };

enum class AuditEventKind {
  SignedIn,
  SignedOut,
  Unlocked,
  Locked,
  UnlockFailed,
  AuditRecovered,
  ClientCreated,
  ClientUpdated,
  ClientArchived,
  ClientDeleted,
  ClientRecordsExported,
  SessionCreated,
  SessionDeleted,
  RecordingStarted,
  RecordingStopped,
  ConsentRecorded,
  ConsentWithdrawn,
  TranscriptCorrected,
  NoteDrafted,
  NoteEdited,
  NoteFinalised,
  NoteAmended,
  NoteCopied,
  NoteExported,
  BackupCreated,
  BackupRestored,
  BackupSettingsChanged,
  RecoveryKeyCreated,
  RecoveryKeyRotated,
  RecoveryKeyRevealed,
  VoiceProfileEnrolled,
  VoiceProfileForgotten,
  VoiceSetupSkipped,
  AppLockSettingsChanged,
  LearningSettingsChanged,
  AppUpdated,
  UpdateFailed,
  FeedbackAnonymousSent,
  FeedbackContactSent,
  BugReportAnonymousSent,
  BugReportContactSent,
  SuggestionAnonymousSent,
  SuggestionContactSent,
  OtherMessageAnonymousSent,
  OtherMessageContactSent,
  AssistantChatCreated,
  AssistantChatDeleted,
  AssistantDraftCreated,
  AssistantDraftExported,
  AuditTailLost,
};

struct AuditEventKindRow {
  AuditEventKind kind;
  std::string_view name;
  AuditObjectKind object_kind;
};

extern const std::array<AuditEventKindRow, 50> kAuditEventKinds;

std::string_view as_str(AuditEventKind kind);
std::string_view as_str(AuditObjectKind kind);
AuditObjectKind object_kind(AuditEventKind kind);

// Why sealing, verification or parsing refused; carries no user text.
enum class AuditRefusal {
  InvalidKey,
  InvalidHead,
  InvalidEvent,
  SequenceOverflow,
  SequenceMismatch,
  PreviousHashMismatch,
  MacMismatch,
  UnknownKind,
  MacUnavailable,
};

// Exact, case-sensitive and untrimmed.
std::expected<AuditEventKind, AuditRefusal> parse_stored_event_kind(std::string_view name);

using AuditHash = std::array<std::uint8_t, 32>;
inline constexpr std::uint64_t kMaxAuditSequence = 9223372036854775807ULL;
inline constexpr std::size_t kAuditKeySize = 32;

struct AuditEvent {
  std::int64_t at = 0;
  std::optional<Uuid> object;
  AuditEventKind kind = AuditEventKind::Unlocked;

  // `at` not negative; workspace kinds carry no object, all others a non-nil one.
  bool is_well_formed() const;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

struct AuditHead {
  std::uint64_t sequence = 0;
  AuditHash hash{};

  static AuditHead empty() { return {}; }
  bool validate() const;

  nlohmann::ordered_json to_json() const;
  // The object form with exactly `sequence` and `hash`, or the positional pair.
  static domain::Decoded<AuditHead> from_json(const nlohmann::json& value);

  friend bool operator==(const AuditHead&, const AuditHead&) = default;
};

struct AuditRecord {
  std::int64_t at = 0;
  std::optional<Uuid> object;
  AuditEventKind kind = AuditEventKind::Unlocked;
  std::uint64_t sequence = 0;
  AuditHash prev_hash{};
  AuditHash hash{};

  AuditEvent event() const { return {at, object, kind}; }
  AuditHead head() const { return {sequence, hash}; }
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// HMAC-SHA256 over one entry's MAC input, not yet finished. Move-only.
class EntryMac {
 public:
  EntryMac(EntryMac&& other) noexcept;
  EntryMac& operator=(EntryMac&& other) noexcept;
  EntryMac(const EntryMac&) = delete;
  EntryMac& operator=(const EntryMac&) = delete;
  ~EntryMac();

  std::expected<AuditHash, AuditRefusal> finish() &&;

 private:
  friend std::expected<EntryMac, AuditRefusal> entry_mac(std::span<const std::uint8_t>, const AuditHash&, std::uint64_t,
                                                         const AuditEvent&);
  explicit EntryMac(void* context) : context_(context) {}
  void* context_ = nullptr;  // EVP_MAC_CTX
};

// The key must be exactly 32 bytes.
std::expected<EntryMac, AuditRefusal> entry_mac(std::span<const std::uint8_t> key, const AuditHash& previous_hash,
                                                std::uint64_t sequence, const AuditEvent& event);

std::expected<AuditRecord, AuditRefusal> seal_event(std::span<const std::uint8_t> key, const AuditHead& previous,
                                                    const AuditEvent& event);

struct CommittedAnchor {
  AuditHead head;
  friend bool operator==(const CommittedAnchor&, const CommittedAnchor&) = default;
};

struct PendingAnchor {
  AuditHead previous;
  AuditHead next;
  friend bool operator==(const PendingAnchor&, const PendingAnchor&) = default;
};

// The copy of the chain head kept outside the database.
struct AuditAnchor {
  std::variant<CommittedAnchor, PendingAnchor> state;

  static AuditAnchor committed(AuditHead head) { return {CommittedAnchor{head}}; }
  static AuditAnchor pending(AuditHead previous, AuditHead next) { return {PendingAnchor{previous, next}}; }

  bool is_well_formed() const;
  nlohmann::ordered_json to_json() const;
  static domain::Decoded<AuditAnchor> from_json(const nlohmann::json& value);

  friend bool operator==(const AuditAnchor&, const AuditAnchor&) = default;
};

enum class ReconcileRefusal { Malformed, HeadEqualsPrevious, Mismatch };

std::expected<AuditHead, ReconcileRefusal> reconcile_anchor(const AuditAnchor& anchor, const AuditHead& head);

// Walks a chain from the empty head; the key is borrowed for the walk.
class AuditVerifier {
 public:
  explicit AuditVerifier(std::span<const std::uint8_t> key) : key_(key) {}

  std::expected<void, AuditRefusal> push(const AuditRecord& record);
  const AuditHead& last() const { return last_; }

 private:
  std::span<const std::uint8_t> key_;
  AuditHead last_;
};

// A sign-in journalled outside the log, to be written to it later.
struct PendingSignInReceipt {
  Uuid batch_id;
  std::uint32_t sequence = 0;
  std::int64_t at_ms = 0;

  nlohmann::ordered_json to_json() const;
  static domain::Decoded<PendingSignInReceipt> from_json(const nlohmann::json& value);
  friend bool operator==(const PendingSignInReceipt&, const PendingSignInReceipt&) = default;
};

}  // namespace talvorin::domain::audit
