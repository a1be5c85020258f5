// The activity log inside the encrypted database: the `audit_events` table, its MAC key row,
// the strict record reader, appending, chain verification against the external anchor,
// newest-first pages and the two-phase commit that moves the anchor with a transaction.
// Plain functions over a connection the caller already holds under the vault's locks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "core/secret/secret_bytes.hpp"
#include "domain/audit/audit.hpp"
#include "domain/audit/audit_anchor_store.hpp"
#include "vault/database.hpp"
#include "platform/log/log.hpp"

namespace talvorin::vault::audit {

using domain::audit::AuditAnchor;
using domain::audit::AuditAnchorStore;
using domain::audit::AuditEvent;
using domain::audit::AuditHead;
using domain::audit::AuditRecord;

enum class AuditPersistenceError {
  Storage,
  Altered,
  KeyUnavailable,
  AnchorMissing,
  AnchorUnavailable,
  AnchorChanged,
  UncertainCommit,
  CommittedButAnchorUnavailable,
  InvalidPage,
};

std::string_view sentence(AuditPersistenceError error);
std::string_view debug_name(AuditPersistenceError error);
platform::log::Token log_name(AuditPersistenceError error);
// Always `vault_unreadable` with the error's sentence.
WorkspaceError to_workspace_error(AuditPersistenceError error);
AuditPersistenceError from_anchor_error(domain::audit::AuditAnchorError error);

template <class T>
using AuditResult = std::expected<T, AuditPersistenceError>;

inline constexpr std::string_view kAuditKeyName = "audit_key_v1";
inline constexpr std::uint16_t kMaxPage = 200;

// Stored text cells of the log and the names shown beside it must be valid UTF-8.
bool valid_utf8(std::string_view text);

AuditResult<void> initialize(Connection& conn);
AuditResult<core::secret::SecretBytes> read_key(Connection& conn);
AuditResult<AuditHead> read_head(Connection& conn);
// The statement is positioned on a row of the fixed column list.
AuditResult<AuditRecord> read_record(const Statement& row);
AuditResult<domain::audit::AuditHash> hash_cell(const Statement& row, int column);
// Inside the caller's write transaction.
AuditResult<AuditHead> append(Connection& tx, const AuditHead& expected, const AuditEvent& event);
AuditResult<AuditHead> verify_chain(Connection& conn);
AuditResult<AuditHead> verify_full(Connection& conn, AuditAnchorStore& anchors);
AuditResult<std::vector<AuditRecord>> list_recent(Connection& conn, std::optional<std::int64_t> before,
                                                  std::uint16_t limit);
// Both end the open transaction of `tx`: committed, or rolled back on a refusal before the commit.
AuditResult<void> commit_with_anchor(Connection& tx, const AuditHead& previous, const AuditHead& next,
                                     AuditAnchorStore& anchors);
AuditResult<void> finish_prepared_commit(Connection& tx, AuditAnchorStore& anchors,
                                         const std::optional<AuditAnchor>& expected, const AuditAnchor& pending,
                                         const AuditHead& next);

// The entries a lost tail took with it, as far as the anchor named them, kept in `meta` beside the
// `audit_tail_lost` event that records the loss (the event itself carries no detail).
struct LostTail {
  std::uint64_t from = 0;
  std::uint64_t through = 0;
  friend bool operator==(const LostTail&, const LostTail&) = default;
};
inline constexpr std::string_view kLostTailKeyPrefix = "audit_tail_lost_v1:";
AuditResult<void> store_lost_tail(Connection& tx, std::uint64_t event_sequence, const LostTail& lost);
// None when no record is kept for that event, or it does not read as one.
AuditResult<std::optional<LostTail>> read_lost_tail(Connection& conn, std::uint64_t event_sequence);

namespace schema {
// The activity-log table and its key row in `meta`; created by opening::initialize in its order.
Status initialize(Connection& connection);
}  // namespace schema

}  // namespace talvorin::vault::audit
