// What the activity log shows the user: one displayed row, a page with its cursor and verification state, and the CSV export lines. Values only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/audit/audit.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::audit::activity_log {

// Times above this many milliseconds are shown as unknown.
inline constexpr std::int64_t kLargestShownTimeMs = 8640000000000000;
inline constexpr std::size_t kPageSize = 200;
// Times in ISO 8601 (UTC, to the millisecond); each event's sentence beside its code.
inline constexpr std::string_view kCsvHeader = "sequence,time,event,description,object_kind,object_id\r\n";

// What an event records, as a sentence ("The workspace was unlocked."); never holds a comma.
std::string_view describe(audit::AuditEventKind kind);
// The event as the activity log's page shows it, a short label ("Anonymous feedback sent").
std::string_view label(audit::AuditEventKind kind);

struct ActivityLogRow {
  std::uint64_t sequence = 0;
  std::optional<std::int64_t> at_ms;
  audit::AuditEventKind event = audit::AuditEventKind::Unlocked;
  std::optional<Uuid> object_id;
  std::optional<std::string> object_name;

  // The row of a record; the name is looked up by the caller.
  static ActivityLogRow from_record(const audit::AuditRecord& record, std::optional<std::string> object_name);
  nlohmann::ordered_json to_json() const;
};

struct ActivityLogVerification {
  struct Verified {
    std::int64_t checked_at_ms = 0;
    std::uint64_t head_sequence = 0;
  };
  std::optional<Verified> verified;  // none: altered

  static ActivityLogVerification altered() { return {}; }
  static ActivityLogVerification verified_at(std::int64_t checked_at_ms, std::uint64_t head_sequence) {
    return {Verified{checked_at_ms, head_sequence}};
  }
  nlohmann::ordered_json to_json() const;
};

struct ActivityLogPage {
  std::vector<ActivityLogRow> rows;  // newest first
  std::optional<std::string> next_cursor;
  ActivityLogVerification verification;

  // An altered log shows no rows.
  static ActivityLogPage altered() { return {{}, std::nullopt, ActivityLogVerification::altered()}; }
  nlohmann::ordered_json to_json() const;
};

// One CSV line of a record, CR LF included.
std::string csv_line(const audit::AuditRecord& record);

// Writes bytes and reports the writer's own failure.
template <class E>
using ByteWriter = std::function<std::expected<void, E>(std::string_view)>;

template <class E>
std::expected<void, E> write_csv_record(const ByteWriter<E>& writer, const audit::AuditRecord& record) {
  return writer(csv_line(record));
}

}  // namespace talvorin::domain::audit::activity_log
