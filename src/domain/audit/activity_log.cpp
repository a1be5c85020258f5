/*
 * Turns audit records into what the user sees, along two separate paths. For the page, from_record
 * makes a row from a record and the page's to_json nests the rows, the cursor and the verification
 * state in one tree, with a short label for each event. For the export, csv_line writes the record
 * straight to text, using the longer sentence from describe and the UTC time from iso_time. Both
 * paths treat a time outside the range from 0 to kLargestShownTimeMs as unknown: null in the page,
 * an empty field in the export.
 */
#include "domain/audit/activity_log.hpp"

#include <chrono>
#include <cstdio>

#include "core/base/try.hpp"

namespace talvorin::domain::audit::activity_log {

using nlohmann::json;
using nlohmann::ordered_json;

// Copies everything from the record except the name, which the record does not supply. The object
// id and the name are independent, so a row can have an id with no name, and to_json then shows
// the name as null.
ActivityLogRow ActivityLogRow::from_record(const audit::AuditRecord& record, std::optional<std::string> object_name) {
  ActivityLogRow row;
  row.sequence = record.sequence;
  // Both ends are included, so 0 and 8640000000000000 are shown. With -1 or 8640000000000001 at_ms
  // stays unset and the row is kept without a time.
  if (record.at >= 0 && record.at <= kLargestShownTimeMs) row.at_ms = record.at;
  row.event = record.kind;
  row.object_id = record.object;
  row.object_name = std::move(object_name);
  return row;
}

ordered_json ActivityLogRow::to_json() const {
  ordered_json out;
  // Written as text because a 64-bit count can exceed what a JavaScript number holds exactly:
  // 9007199254740993 would be read there as 9007199254740992.
  out["sequence"] = std::to_string(sequence);
  // Both branches are wrapped in ordered_json because the two sides of ?: need a common type. An
  // absent value is written as null instead of being left out, so every row has the same seven
  // keys.
  out["atMs"] = at_ms ? ordered_json(*at_ms) : ordered_json(nullptr);
  out["event"] = audit::as_str(event);
  out["label"] = label(event);
  out["objectKind"] = audit::as_str(audit::object_kind(event));
  out["objectId"] = object_id ? ordered_json(object_id->to_string()) : ordered_json(nullptr);
  out["objectName"] = object_name ? ordered_json(*object_name) : ordered_json(nullptr);
  return out;
}

// The optional alone decides the state. An altered log gets only the state key, so a reader has to
// look at state before expecting a check time or head sequence.
ordered_json ActivityLogVerification::to_json() const {
  ordered_json out;
  if (verified) {
    out["state"] = "verified";
    out["checkedAtMs"] = verified->checked_at_ms;
    // Text for the same reason as a row's sequence, while the check time stays a number.
    out["headSequence"] = std::to_string(verified->head_sequence);
  } else {
    out["state"] = "altered";
  }
  return out;
}

ordered_json ActivityLogPage::to_json() const {
  ordered_json out;
  // Set to an array before the loop so that a page without rows gives []. Without this line the
  // key would be missing for an empty page.
  out["rows"] = ordered_json::array();
  // Keeps the order of the vector; nothing is sorted here, so the caller must supply the rows
  // newest first.
  for (const ActivityLogRow& row : rows) out["rows"].push_back(row.to_json());
  // Null tells the reader that this page carries no cursor to continue from.
  out["nextCursor"] = next_cursor ? ordered_json(*next_cursor) : ordered_json(nullptr);
  out["verification"] = verification.to_json();
  return out;
}

// The event as the activity log shows it, a short label: "Anonymous feedback sent".
std::string_view label(audit::AuditEventKind kind) {
  using audit::AuditEventKind;
  // There is no default case, which lets compilers that check enum switches warn when a new event
  // kind has no label. A new kind needs a case here and one in describe.
  switch (kind) {
    case AuditEventKind::SignedIn:
      return "Signed in";
    case AuditEventKind::SignedOut:
      return "Signed out";
    case AuditEventKind::Unlocked:
      return "Unlocked";
    case AuditEventKind::Locked:
      return "Locked";
    case AuditEventKind::UnlockFailed:
      return "Unlock failed";
    case AuditEventKind::AuditRecovered:
      return "Activity log recovered";
    case AuditEventKind::ClientCreated:
      return "Client created";
    case AuditEventKind::ClientUpdated:
      return "Client updated";
    case AuditEventKind::ClientArchived:
      return "Client archived";
    case AuditEventKind::ClientDeleted:
      return "Client deleted";
    case AuditEventKind::ClientRecordsExported:
      return "Client records exported";
    case AuditEventKind::SessionCreated:
      return "Session created";
    case AuditEventKind::SessionDeleted:
      return "Session deleted";
    case AuditEventKind::RecordingStarted:
      return "Recording started";
    case AuditEventKind::RecordingStopped:
      return "Recording stopped";
    case AuditEventKind::ConsentRecorded:
      return "Consent recorded";
    case AuditEventKind::ConsentWithdrawn:
      return "Consent withdrawn";
    case AuditEventKind::TranscriptCorrected:
      return "Transcript corrected";
    case AuditEventKind::NoteDrafted:
      return "Note drafted";
    case AuditEventKind::NoteEdited:
      return "Note edited";
    case AuditEventKind::NoteFinalised:
      return "Note finalised";
    case AuditEventKind::NoteAmended:
      return "Note amended";
    case AuditEventKind::NoteCopied:
      return "Note copied";
    case AuditEventKind::NoteExported:
      return "Note exported";
    case AuditEventKind::BackupCreated:
      return "Backup created";
    case AuditEventKind::BackupRestored:
      return "Backup restored";
    case AuditEventKind::BackupSettingsChanged:
      return "Backup settings changed";
    case AuditEventKind::RecoveryKeyCreated:
      return "Recovery key created";
    case AuditEventKind::RecoveryKeyRotated:
      return "Recovery key replaced";
    case AuditEventKind::RecoveryKeyRevealed:
      return "Recovery key shown";
    case AuditEventKind::VoiceProfileEnrolled:
      return "Voice profile enrolled";
    case AuditEventKind::VoiceProfileForgotten:
      return "Voice profile forgotten";
    case AuditEventKind::VoiceSetupSkipped:
      return "Voice setup skipped";
    case AuditEventKind::AppLockSettingsChanged:
      return "App lock settings changed";
    case AuditEventKind::LearningSettingsChanged:
      return "Writing-learning settings changed";
    case AuditEventKind::AppUpdated:
      return "Application updated";
    case AuditEventKind::UpdateFailed:
      return "Update failed";
    case AuditEventKind::FeedbackAnonymousSent:
      return "Anonymous feedback sent";
    case AuditEventKind::FeedbackContactSent:
      return "Feedback sent with contact details";
    case AuditEventKind::BugReportAnonymousSent:
      return "Anonymous bug report sent";
    case AuditEventKind::BugReportContactSent:
      return "Bug report sent with contact details";
    case AuditEventKind::SuggestionAnonymousSent:
      return "Anonymous suggestion sent";
    case AuditEventKind::SuggestionContactSent:
      return "Suggestion sent with contact details";
    case AuditEventKind::OtherMessageAnonymousSent:
      return "Anonymous message sent";
    case AuditEventKind::OtherMessageContactSent:
      return "Message sent with contact details";
    case AuditEventKind::AssistantChatCreated:
      return "Assistant chat created";
    case AuditEventKind::AssistantChatDeleted:
      return "Assistant chat deleted";
    case AuditEventKind::AssistantDraftCreated:
      return "Assistant draft created";
    case AuditEventKind::AssistantDraftExported:
      return "Assistant draft exported";
    case AuditEventKind::AuditTailLost:
      return "Newest entries lost";
  }
  // Reached only by a value that matches no case; the row then shows an empty label instead of
  // failing.
  return "";
}

// These sentences go into the CSV unquoted, so a comma in one would push the later fields a column
// to the right. The returned view points at a string literal and stays valid for the life of the
// program.
std::string_view describe(audit::AuditEventKind kind) {
  using audit::AuditEventKind;
  switch (kind) {
    case AuditEventKind::SignedIn:
      return "The account signed in.";
    case AuditEventKind::SignedOut:
      return "The account signed out.";
    case AuditEventKind::Unlocked:
      return "The workspace was unlocked.";
    case AuditEventKind::Locked:
      return "The workspace was locked.";
    case AuditEventKind::UnlockFailed:
      return "An unlock attempt failed.";
    case AuditEventKind::AuditRecovered:
      return "The log was recovered after an interrupted anchored commit.";
    case AuditEventKind::ClientCreated:
      return "A client was created.";
    case AuditEventKind::ClientUpdated:
      return "A client was changed.";
    case AuditEventKind::ClientArchived:
      return "A client was archived.";
    case AuditEventKind::ClientDeleted:
      return "A client was deleted.";
    case AuditEventKind::ClientRecordsExported:
      return "A client's records were exported.";
    case AuditEventKind::SessionCreated:
      return "A session was created.";
    case AuditEventKind::SessionDeleted:
      return "A session was deleted.";
    case AuditEventKind::RecordingStarted:
      return "A recording started.";
    case AuditEventKind::RecordingStopped:
      return "A recording stopped.";
    case AuditEventKind::ConsentRecorded:
      return "A consent decision was recorded.";
    case AuditEventKind::ConsentWithdrawn:
      return "A consent was withdrawn.";
    case AuditEventKind::TranscriptCorrected:
      return "A transcript correction was saved.";
    case AuditEventKind::NoteDrafted:
      return "A note draft was created.";
    case AuditEventKind::NoteEdited:
      return "A note was edited.";
    case AuditEventKind::NoteFinalised:
      return "A note was finalised.";
    case AuditEventKind::NoteAmended:
      return "A finalised note was amended.";
    case AuditEventKind::NoteCopied:
      return "A note was copied.";
    case AuditEventKind::NoteExported:
      return "A note was exported.";
    case AuditEventKind::BackupCreated:
      return "A backup was written.";
    case AuditEventKind::BackupRestored:
      return "A backup was restored.";
    case AuditEventKind::BackupSettingsChanged:
      return "Backup settings changed.";
    case AuditEventKind::RecoveryKeyCreated:
      return "A recovery key was created.";
    case AuditEventKind::RecoveryKeyRotated:
      return "The recovery key was replaced.";
    case AuditEventKind::RecoveryKeyRevealed:
      return "The recovery key was shown.";
    case AuditEventKind::VoiceProfileEnrolled:
      return "A voice profile was enrolled.";
    case AuditEventKind::VoiceProfileForgotten:
      return "A voice profile was forgotten.";
    case AuditEventKind::VoiceSetupSkipped:
      return "Voice setup was skipped.";
    case AuditEventKind::AppLockSettingsChanged:
      return "App-lock settings changed.";
    case AuditEventKind::LearningSettingsChanged:
      return "Writing-learning settings changed.";
    case AuditEventKind::AppUpdated:
      return "The application was updated.";
    case AuditEventKind::UpdateFailed:
      return "An update failed.";
    case AuditEventKind::FeedbackAnonymousSent:
      return "Feedback was sent without contact details.";
    case AuditEventKind::FeedbackContactSent:
      return "Feedback was sent with contact details.";
    case AuditEventKind::BugReportAnonymousSent:
      return "A bug report was sent without contact details.";
    case AuditEventKind::BugReportContactSent:
      return "A bug report was sent with contact details.";
    case AuditEventKind::SuggestionAnonymousSent:
      return "A suggestion was sent without contact details.";
    case AuditEventKind::SuggestionContactSent:
      return "A suggestion was sent with contact details.";
    case AuditEventKind::OtherMessageAnonymousSent:
      return "Another message was sent without contact details.";
    case AuditEventKind::OtherMessageContactSent:
      return "Another message was sent with contact details.";
    case AuditEventKind::AssistantChatCreated:
      return "An assistant chat was created.";
    case AuditEventKind::AssistantChatDeleted:
      return "An assistant chat was deleted.";
    case AuditEventKind::AssistantDraftCreated:
      return "An assistant draft was created.";
    case AuditEventKind::AssistantDraftExported:
      return "An assistant draft was exported.";
    case AuditEventKind::AuditTailLost:
      return "The log's newest entries were lost before they reached the disk.";
  }
  return "";
}

// ISO 8601 in UTC to the millisecond ("2023-11-14T22:13:20.000Z"); empty outside the shown range.
std::string iso_time(std::int64_t at_ms) {
  using namespace std::chrono;
  // Checked before any calendar work. The upper limit falls in the year 275760, so the year can
  // take six digits and the longest text is 26 characters, which fits the buffer with its
  // terminator.
  if (at_ms < 0 || at_ms > kLargestShownTimeMs) return "";
  const sys_time<milliseconds> at{milliseconds(at_ms)};
  // Splits the time into whole days and the rest of the day. For 1700000000000 that is day 19675,
  // which is 2023-11-14, and a remainder of 80,000 seconds, which is 22:13:20.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[40];
  // The casts give each argument exactly the type its format names, since the count types of
  // std::chrono vary between standard libraries. The widths are minimums that pad with zeros, so 5
  // milliseconds print as 005 and a longer year is not cut.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

// Fields must stay in the order of kCsvHeader, as nothing else ties a value to its column. They
// are joined without quoting or escaping, so none may hold a comma, a double quote or a line
// break. The object's name is left out; only its kind and id are exported.
std::string csv_line(const audit::AuditRecord& record) {
  std::string line = std::to_string(record.sequence);
  line += ',';
  // An unknown time adds nothing between its commas, so record 7 with a time of -1 starts "7,,"
  // and the later columns keep their places.
  line += iso_time(record.at);
  line += ',';
  line += audit::as_str(record.kind);
  line += ',';
  line += describe(record.kind);
  line += ',';
  line += audit::as_str(audit::object_kind(record.kind));
  line += ',';
  // The comma before this is already written, so a record without an object ends in an empty sixth
  // field rather than having five.
  if (record.object) line += record.object->to_string();
  line += "\r\n";
  return line;
}

}  // namespace talvorin::domain::audit::activity_log
