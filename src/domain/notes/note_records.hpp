// The records of finalised notes and their export: a finalised version's summary and full
// form, the results of finalising and exporting, the rendered document sent to the document
// worker and the PDF password rule. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/notes/clinician_profile.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_type.hpp"

namespace talvorin::domain::notes {

struct NoteVersionInfo {
  std::int64_t version = 0;
  std::string finalised_at;
  ClinicianProfile finalised_by;
  std::string sha256;

  nlohmann::ordered_json to_json() const;
};

struct NoteVersion {
  NoteVersionInfo info;
  notes::NoteFormat format;
  notes::summary::EditorNode document;
  std::optional<std::int64_t> source_revision;
  std::optional<std::int64_t> source_speaker_revision;
  std::optional<notes::summary::SummarySourceKind> source_kind;

  nlohmann::ordered_json to_json() const;
};

struct FinaliseNoteResult {
  session::SessionRecord session;
  std::vector<std::string> new_learning_offer_ids;

  nlohmann::ordered_json to_json() const;
};

enum class NoteExportResult { Saved, Cancelled };
// A bare JSON string.
nlohmann::ordered_json to_json(NoteExportResult result);

struct DocumentFinalisation {
  std::int64_t version = 0;
  std::string date;

  nlohmann::ordered_json to_json() const;
};

struct DocumentHeader {
  std::optional<std::uint32_t> assistant_source_note_version;
  ClinicianProfile clinician;
  std::string person_label;
  std::string person_name;
  std::string reference;
  std::string session_date;
  session::SessionType session_type = session::SessionType::FollowUp;
  std::uint32_t duration_seconds = 0;
  std::string format_name;
  std::optional<DocumentFinalisation> finalised;
  std::optional<notes::summary::SummarySourceKind> source_kind;

  nlohmann::ordered_json to_json() const;
};

struct NoteDocument {
  DocumentHeader header;
  notes::summary::EditorNode document;

  nlohmann::ordered_json to_json() const;
};

enum class CopyNoteFormat { Text, Formatted };
std::string_view as_str(CopyNoteFormat format);
domain::Decoded<CopyNoteFormat> copy_format_from_json(const nlohmann::json& value);

// None passes; otherwise 8 to 128 characters without control characters, nothing trimmed.
Status validate_pdf_password(const std::optional<std::string>& password);

}  // namespace talvorin::domain::notes
