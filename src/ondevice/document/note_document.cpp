/*
 * Builds the document worker's payload from a domain note in two steps: from_note maps the header
 * and converts the tree, then serialize writes both as one JSON text held in a wiping buffer.
 * Dates are turned into their printed wording in the first step, so a change of locale afterwards
 * does not alter a document already built.
 */
#include "ondevice/document/note_document.hpp"

#include "ondevice/worker_codec/requests.hpp"
#include "platform/locale/desktop_locale.hpp"
#include "platform/locale/long_dates.hpp"

namespace talvorin::ondevice::document {

Result<core::secret::SecretString> NoteDocument::serialize() const {
  // The JSON library's dump throws on a string that is not valid UTF-8. The catch turns that into
  // a returned error, so callers have no JSON exception to handle.
  try {
    ::talvorin::protocol::DocumentPayload payload{header, document.dump()};
    std::string text = worker_codec::payload_fields(payload).dump();
    // The document's text in one piece is wiped, as the wiping buffer wipes the string it takes.
    core::secret::wipe(payload.document);
    return core::secret::SecretString(std::move(text));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(WorkspaceError::internal(error.what()));
  }
}

NoteDocument from_note(const domain::notes::NoteDocument& note) {
  const auto& h = note.header;
  // The printed dates read as the page writes them, in the desktop's locale ("27 December 2026").
  const std::string locale = platform::locale::date_locale_tag();
  NoteDocument out;
  out.header.assistant_source_note_version = h.assistant_source_note_version;
  out.header.clinician = {h.clinician.name, h.clinician.role};
  out.header.person_label = h.person_label;
  out.header.person_name = h.person_name;
  out.header.reference = h.reference;
  out.header.session_date = platform::locale::long_calendar_date(h.session_date, locale);
  out.header.session_type = std::string(domain::session::as_str(h.session_type));
  out.header.duration_seconds = h.duration_seconds;
  out.header.format_name = h.format_name;
  if (h.finalised) {
    out.header.finalised =
        DocumentFinalisation{h.finalised->version, platform::locale::long_local_date(h.finalised->date, locale)};
  }
  // An absent kind stays absent. Any present kind other than Transcript is written as
  // ClinicianRecap, so a new domain kind needs a branch of its own here.
  if (h.source_kind) {
    out.header.source_kind = *h.source_kind == domain::notes::summary::SummarySourceKind::Transcript
                                 ? DocumentSourceKind::Transcript
                                 : DocumentSourceKind::ClinicianRecap;
  }
  out.document = nlohmann::json(domain::notes::summary::to_json(note.document));
  return out;
}

}  // namespace talvorin::ondevice::document
