#include "domain/audit/activity_log.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::audit::activity_log {

using nlohmann::json;
using nlohmann::ordered_json;

domain::Decoded<ActivityLogInput> ActivityLogInput::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(value, {{"beforeSequence", true}}));
  return ActivityLogInput{TRY(reader.optional_string("beforeSequence"))};
}

ActivityLogRow ActivityLogRow::from_record(const audit::AuditRecord& record, std::optional<std::string> object_name) {
  ActivityLogRow row;
  row.sequence = record.sequence;
  if (record.at >= 0 && record.at <= kLargestShownTimeMs) row.at_ms = record.at;
  row.event = record.kind;
  row.object_id = record.object;
  row.object_name = std::move(object_name);
  return row;
}

ordered_json ActivityLogRow::to_json() const {
  ordered_json out;
  out["sequence"] = std::to_string(sequence);
  out["atMs"] = at_ms ? ordered_json(*at_ms) : ordered_json(nullptr);
  out["event"] = audit::as_str(event);
  out["objectKind"] = audit::as_str(audit::object_kind(event));
  out["objectId"] = object_id ? ordered_json(object_id->to_string()) : ordered_json(nullptr);
  out["objectName"] = object_name ? ordered_json(*object_name) : ordered_json(nullptr);
  return out;
}

ordered_json ActivityLogVerification::to_json() const {
  ordered_json out;
  if (verified) {
    out["state"] = "verified";
    out["checkedAtMs"] = verified->checked_at_ms;
    out["headSequence"] = std::to_string(verified->head_sequence);
  } else {
    out["state"] = "altered";
  }
  return out;
}

ordered_json ActivityLogPage::to_json() const {
  ordered_json out;
  out["rows"] = ordered_json::array();
  for (const ActivityLogRow& row : rows) out["rows"].push_back(row.to_json());
  out["nextCursor"] = next_cursor ? ordered_json(*next_cursor) : ordered_json(nullptr);
  out["verification"] = verification.to_json();
  return out;
}

std::string csv_line(const audit::AuditRecord& record) {
  std::string line = std::to_string(record.sequence);
  line += ',';
  line += std::to_string(record.at);
  line += ',';
  line += audit::as_str(record.kind);
  line += ',';
  line += audit::as_str(audit::object_kind(record.kind));
  line += ',';
  if (record.object) line += record.object->to_string();
  line += "\r\n";
  return line;
}

}  // namespace talvorin::domain::audit::activity_log
