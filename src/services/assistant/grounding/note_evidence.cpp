/*
 * Loads a finalised note and turns its sections into cited evidence text that grows a caller's
 * `running` string. Loading goes through note_version, which binds the session's revision to the
 * turn before the note is handed back. The two append functions share section_citation but differ
 * in how they commit: the bundle is built in local copies and written back at the end, while plain
 * sections go into the caller's text one by one.
 */
#include "services/assistant/grounding/note_evidence.hpp"

#include "domain/assistant/grounding/source_text.hpp"
#include "domain/notes/note_text.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/unicode_text.hpp"
#include "services/assistant/grounding/tool_executor.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

namespace dn = domain::notes;

constexpr std::string_view kNoteDot = " \u00B7 ";

// Builds the citation without a source id; a note titled Review with a section Plan is labelled
// "Review · Plan". The key "note" is left out, so such a citation names no section.
da::AssistantCitation section_citation(const NoteDescriptor& note, const dg::NoteSection& section) {
  da::AssistantCitation citation;
  citation.label = note.note_title + std::string(kNoteDot) + section.section_title;
  citation.session_id = note.session_id;
  citation.part = "summary";
  if (section.section_key != "note") citation.section_key = section.section_key;
  citation.note_version = note.note_version;
  return citation;
}

std::string bundle_header(std::string_view running, std::string_view source_id, std::string_view heading) {
  std::string header(running);
  header += "\n[";
  header += source_id;
  header += "] ";
  header += heading;
  header += "\nScope: exactly the following section excerpts.\n";
  return header;
}

// A section that fitted, held back until the whole bundle is known to fit. It keeps the text to
// register, which is separate from the text shown.
struct PreparedEvidence {
  da::AssistantCitation citation;
  std::string kept;
};

}  // namespace

// The budget applies to the whole text, including what `running` already held. When nothing fits,
// the result is an empty bundle and not an error.
Result<NoteBundle> append_note_bundle(std::string& running, TurnSources& turn, const NoteDescriptor& note,
                                      const std::vector<dg::NoteSection>& sections, std::size_t budget,
                                      const dg::Measure& measure) {
  if (sections.empty()) return NoteBundle{};
  const std::string heading =
      dg::neutral_record_text(note.note_title + std::string(kNoteDot) + "supplied note sections");
  // The bundle's real id depends on the body, which is complete only after the loop. The widest id
  // holds its place so that sections are fitted against the longest header.
  const std::string placeholder = bundle_header(running, dg::kWidestSourceId, heading);
  std::string bundle_running = placeholder;
  std::string body;
  std::vector<PreparedEvidence> accepted;
  for (const auto& section : sections) {
    auto citation = section_citation(note, section);
    auto fitted = TRY(dg::fit_evidence(dg::evidence_probe(bundle_running, citation.label), section.section_text, false,
                                       budget, measure));
    // A section that does not fit is skipped, and a shorter one after it can still get in.
    if (!fitted) continue;
    auto identified = TRY(turn.identify_evidence(std::move(citation), fitted->kept));
    std::string entry = dg::evidence_entry(bundle_running, identified.source_id, identified.label, fitted->shown);
    // Measured again with the real id and the shown text; on a skip `bundle_running` and `body`
    // stay as they were.
    if (TRY(measure(entry)) > budget) continue;
    bundle_running = std::move(entry);
    if (!body.empty()) body += "\n\n";
    body += section.section_title + "\n" + fitted->kept;
    accepted.push_back({std::move(identified), std::move(fitted->kept)});
  }
  if (accepted.empty()) return NoteBundle{};
  da::AssistantCitation bundle;
  bundle.label = heading;
  bundle.session_id = note.session_id;
  bundle.part = "summary";
  bundle.note_version = note.note_version;
  bundle = TRY(turn.identify_evidence(std::move(bundle), body));
  std::string final_text =
      bundle_header(running, bundle.source_id, heading) + bundle_running.substr(placeholder.size());
  if (TRY(measure(final_text)) > budget) return NoteBundle{};
  TRY_VOID(turn.register_evidence(bundle, body));
  NoteBundle out{bundle, {}};
  for (auto& prepared : accepted) {
    TRY_VOID(turn.register_evidence(prepared.citation, prepared.kept));
    out.citations.push_back(std::move(prepared.citation));
  }
  // Assigned after all registrations have succeeded, so an error on the way leaves the caller's
  // text unchanged.
  running = std::move(final_text);
  return out;
}

// An archived session is refused before its note is read. The binding also records whether the
// note was made from a transcript.
Result<dn::NoteVersion> note_version(vault::Vault& vault, std::string_view session_id, std::int64_t version,
                                     TurnSources& turn) {
  const auto session = TRY(vault::sessions::get_session(vault, session_id));
  if (session.archived) return std::unexpected(WorkspaceError::not_found("Choose an active session."));
  auto note =
      TRY(vault::notes::versions::get_note_version(vault, dn::NoteVersionInput{std::string(session_id), version}));
  const bool from_transcript = note.source_kind == dn::summary::SummarySourceKind::Transcript;
  TRY_VOID(turn.bind_snapshot(session.id, session.revision, from_transcript));
  return note;
}

Result<dn::NoteVersion> latest_note(vault::Vault& vault, std::string_view session_id, TurnSources& turn) {
  const auto versions = TRY(vault::notes::versions::list_note_versions(vault, session_id));
  if (versions.empty())
    return std::unexpected(WorkspaceError::validation("Finalise a note before using this workflow."));
  // The first listed version is taken as the latest, so this depends on the listing's order. Going
  // through note_version applies the archive check and the binding here too.
  return note_version(vault, session_id, versions.front().version, turn);
}

// Sections that do not fit are left out, so there may be fewer citations than sections. Those
// appended before an error remain in `running`.
Result<std::vector<da::AssistantCitation>> append_note_sections(std::string& running, TurnSources& turn,
                                                                const NoteDescriptor& note,
                                                                const std::vector<dg::NoteSection>& sections,
                                                                std::size_t budget) {
  std::vector<da::AssistantCitation> out;
  const dg::Measure bytes = dg::byte_measure();
  for (const auto& section : sections) {
    auto appended =
        TRY(append_evidence(running, turn, section_citation(note, section), section.section_text, budget, bytes));
    if (appended) out.push_back(std::move(*appended));
  }
  return out;
}

}  // namespace talvorin::services::assistant::grounding
