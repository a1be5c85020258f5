#include "document/note_document.hpp"

namespace talvorin::speech::document {

Result<secret::SecretString> NoteDocument::serialize() const {
  try {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    if (header.assistant_source_note_version) h["assistantSourceNoteVersion"] = *header.assistant_source_note_version;
    h["clinician"] = {{"name", header.clinician_name}, {"role", header.clinician_role}};
    h["personLabel"] = header.person_label;
    h["personName"] = header.person_name;
    h["reference"] = header.reference;
    h["sessionDate"] = header.session_date;
    h["sessionType"] = header.session_type;
    h["durationSeconds"] = header.duration_seconds;
    h["formatName"] = header.format_name;
    if (header.finalised) h["finalised"] = {{"version", header.finalised->version}, {"date", header.finalised->date}};
    if (header.source_kind) {
      h["sourceKind"] = ::talvorin::protocol::wire_name(*header.source_kind);
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["header"] = std::move(h);
    root["document"] = document;
    // The text is handed over to the wiping buffer, which clears the string it came from.
    return secret::SecretString(root.dump());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(WorkspaceError::internal(error.what()));
  }
}

}  // namespace talvorin::speech::document
