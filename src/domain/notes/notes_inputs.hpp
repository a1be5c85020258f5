// The input records of the note commands: a note format to save or delete, the sources of a
// note to show, a finalised note to amend, read, export or copy, the notes settings, and the
// summary's draft, edits and clinician notes. Values with strict readers (exact keys); their
// definitions sit beside the records they build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_fields.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/note_records.hpp"

namespace talvorin::domain::notes {

// One section as the page edits it; keys are assigned by position.
struct NoteSectionInput {
  bool client_shareable = false;
  bool follow_up = false;
  std::string title;
  SectionKind kind = SectionKind::Prose;
  std::string guidance;

  static domain::Decoded<NoteSectionInput> from_json(const nlohmann::json& value);
};

struct SaveNoteFormatInput {
  std::optional<std::string> id;
  std::string name;
  std::vector<NoteSectionInput> sections;
  NoteLength length = NoteLength::Standard;
  PersonTerm person_term = PersonTerm::Client;
  std::optional<std::int64_t> expected_revision;

  static domain::Decoded<SaveNoteFormatInput> from_json(const nlohmann::json& value);
  // The checked format with this id and revision, section keys s1..s8 by position.
  Result<NoteFormat> definition(std::string id, std::int64_t revision) const;
};

struct DeleteNoteFormatInput {
  std::string id;
  std::int64_t expected_revision = 0;

  static domain::Decoded<DeleteNoteFormatInput> from_json(const nlohmann::json& value);
};

struct NoteSourcesSettings {
  bool show_sources = false;

  nlohmann::ordered_json to_json() const;
  static domain::Decoded<NoteSourcesSettings> from_json(const nlohmann::json& value);
  friend bool operator==(const NoteSourcesSettings&, const NoteSourcesSettings&) = default;
};

struct NoteSourcesBatchInput {
  std::string session_id;
  std::optional<std::int64_t> version;
  std::int64_t source_revision = 0;
  std::vector<std::vector<EvidenceSource>> groups;

  static domain::Decoded<NoteSourcesBatchInput> from_json(const nlohmann::json& value);
  // Gives the session id in its canonical form, the one the vault keys on.
  Result<std::string> validate() const;
};

struct NoteSourceContextInput {
  std::string session_id;
  std::optional<std::int64_t> version;
  std::int64_t source_revision = 0;
  std::string line_id;

  static domain::Decoded<NoteSourceContextInput> from_json(const nlohmann::json& value);
  // Gives the session id in its canonical form, the one the vault keys on.
  Result<std::string> validate() const;
};

struct NoteMutationInput {
  std::string session_id;
  std::int64_t expected_revision = 0;
  static domain::Decoded<NoteMutationInput> from_json(const nlohmann::json& value);
};

struct NoteVersionInput {
  std::string session_id;
  std::int64_t version = 0;
  static domain::Decoded<NoteVersionInput> from_json(const nlohmann::json& value);
};

struct ExportNoteInput {
  std::string session_id;
  std::optional<std::int64_t> version;
  std::optional<std::string> password;
  static domain::Decoded<ExportNoteInput> from_json(const nlohmann::json& value);
  Status validate() const;
};

struct CopyNoteInput {
  std::string session_id;
  std::optional<std::int64_t> version;
  CopyNoteFormat format = CopyNoteFormat::Text;
  static domain::Decoded<CopyNoteInput> from_json(const nlohmann::json& value);
};

struct SaveNotesSettingsInput {
  bool voice_dictation = false;
  std::int64_t expected_revision = 0;

  static Result<SaveNotesSettingsInput> from_json(const nlohmann::json& value) {
    TRY_VOID(require_object(value, {"voiceDictation", "expectedRevision"}, UnknownKeys::Refuse));
    return SaveNotesSettingsInput{TRY(required_bool(value, "voiceDictation")),
                                  TRY(required_i64(value, "expectedRevision"))};
  }
};

}  // namespace talvorin::domain::notes

namespace talvorin::domain::notes::summary {

struct StartSummaryInput {
  std::string session_id;
  std::string client_speaker_id;
  std::string format_id;

  static domain::Decoded<StartSummaryInput> from_json(const nlohmann::json& value);
  // The normalised session id.
  Result<std::string> validate() const;
};

struct DraftNoteFromRecapInput {
  std::string session_id;
  std::string format_id;

  static domain::Decoded<DraftNoteFromRecapInput> from_json(const nlohmann::json& value);
  Result<std::string> validate() const;
};

struct SaveSummaryEditsInput {
  std::string session_id;
  EditorNode document;
  std::int64_t expected_revision = 0;

  static domain::Decoded<SaveSummaryEditsInput> from_json(const nlohmann::json& value);
};

struct SaveClinicianNotesInput {
  std::string session_id;
  std::string notes;
  std::int64_t expected_revision = 0;

  static domain::Decoded<SaveClinicianNotesInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::notes::summary
