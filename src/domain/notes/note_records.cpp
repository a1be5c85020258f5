#include "domain/notes/note_records.hpp"

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/json_word.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes {

using domain::Decoded;
using domain::DecodeError;
using domain::FieldReader;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr auto kCopyFormats = make_word_table<CopyNoteFormat>(std::pair{CopyNoteFormat::Text, "text"},
                                                              std::pair{CopyNoteFormat::Formatted, "formatted"});

template <class T, class Write>
ordered_json optional_json(const std::optional<T>& value, Write write) {
  return value ? write(*value) : ordered_json(nullptr);
}

Decoded<bool> whole_array(const json& value, std::string_view record) {
  if (value.is_array() && value.size() != 3) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                           std::string(record) + " with 3 elements");
  }
  return true;
}

Decoded<std::optional<std::int64_t>> optional_int64_key(const FieldReader& r, std::string_view key) {
  const json* value = r.find(key);
  if (value == nullptr) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(domain::as_int64(*value)));
}

}  // namespace

ordered_json NoteVersionInfo::to_json() const {
  ordered_json out;
  out["version"] = version;
  out["finalisedAt"] = finalised_at;
  out["finalisedBy"] = finalised_by.to_json();
  out["sha256"] = sha256;
  return out;
}

ordered_json NoteVersion::to_json() const {
  ordered_json out;
  out["info"] = info.to_json();
  out["format"] = notes::to_json(format);
  out["document"] = notes::summary::to_json(document);
  out["sourceRevision"] = optional_json(source_revision, [](std::int64_t v) { return ordered_json(v); });
  out["sourceSpeakerRevision"] = optional_json(source_speaker_revision, [](std::int64_t v) { return ordered_json(v); });
  out["sourceKind"] = optional_json(source_kind, [](auto k) { return ordered_json(notes::summary::as_str(k)); });
  return out;
}

ordered_json FinaliseNoteResult::to_json() const {
  ordered_json out;
  out["session"] = session::to_json(session);
  out["newLearningOfferIds"] = new_learning_offer_ids;
  return out;
}

ordered_json to_json(NoteExportResult result) { return result == NoteExportResult::Saved ? "saved" : "cancelled"; }

ordered_json DocumentFinalisation::to_json() const {
  ordered_json out;
  out["version"] = version;
  out["date"] = date;
  return out;
}

ordered_json DocumentHeader::to_json() const {
  ordered_json out;
  out["assistantSourceNoteVersion"] =
      optional_json(assistant_source_note_version, [](std::uint32_t v) { return ordered_json(v); });
  out["clinician"] = clinician.to_json();
  out["personLabel"] = person_label;
  out["personName"] = person_name;
  out["reference"] = reference;
  out["sessionDate"] = session_date;
  out["sessionType"] = session::as_str(session_type);
  out["durationSeconds"] = duration_seconds;
  out["formatName"] = format_name;
  out["finalised"] = optional_json(finalised, [](const DocumentFinalisation& f) { return f.to_json(); });
  out["sourceKind"] = optional_json(source_kind, [](auto k) { return ordered_json(notes::summary::as_str(k)); });
  return out;
}

ordered_json NoteDocument::to_json() const {
  ordered_json out;
  out["header"] = header.to_json();
  out["document"] = notes::summary::to_json(document);
  return out;
}

std::string_view as_str(CopyNoteFormat format) { return kCopyFormats.word(format); }

Decoded<CopyNoteFormat> copy_format_from_json(const json& value) {
  return read_word<KnownWords::EitherOr>(kCopyFormats, value, "a copy format");
}

Decoded<NoteMutationInput> NoteMutationInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"expectedRevision"}}));
  return NoteMutationInput{TRY(r.string("sessionId")), TRY(r.int64("expectedRevision"))};
}

Decoded<NoteVersionInput> NoteVersionInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"version"}}));
  return NoteVersionInput{TRY(r.string("sessionId")), TRY(r.int64("version"))};
}

Decoded<ExportNoteInput> ExportNoteInput::from_json(const json& value) {
  TRY(whole_array(value, "ExportNoteInput"));
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"version", true}, {"password", true}}));
  return ExportNoteInput{TRY(r.string("sessionId")), TRY(optional_int64_key(r, "version")),
                         TRY(r.optional_string("password"))};
}

Status ExportNoteInput::validate() const {
  TRY(validate_uuid_id(session_id, "Session ID"));
  if (version && *version < 1) return std::unexpected(WorkspaceError::validation("Choose an existing note version."));
  return validate_pdf_password(password);
}

Decoded<CopyNoteInput> CopyNoteInput::from_json(const json& value) {
  TRY(whole_array(value, "CopyNoteInput"));
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"version", true}, {"format"}}));
  const json* format = r.find("format");
  if (format == nullptr) return std::unexpected(DecodeError("missing field `format`: value is missing"));
  return CopyNoteInput{TRY(r.string("sessionId")), TRY(optional_int64_key(r, "version")),
                       TRY(copy_format_from_json(*format))};
}

Status validate_pdf_password(const std::optional<std::string>& password) {
  if (!password) return {};
  const std::size_t length = domain::char_count(*password);
  if (length < 8 || length > 128 || domain::has_control(*password)) {
    return std::unexpected(
        WorkspaceError::validation("Use a password of 8 to 128 characters without control characters."));
  }
  return {};
}

}  // namespace talvorin::domain::notes
