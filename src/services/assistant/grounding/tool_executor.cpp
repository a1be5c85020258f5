/*
 * Runs the model's listing and reading calls against the vault and turns what is found into one
 * bounded, citable text. `execute` checks a call and hands it to the listing or the reading path.
 * Both first bind each session they use to the turn at the revision just read, and only then
 * register evidence from it, because the turn refuses a citation of a session it has not bound.
 * Most read text passes through `append_evidence`, which grows a running string within a byte
 * budget. What the model can put right by choosing differently comes back as an ordinary result,
 * while other failures end the call as errors.
 */
#include "services/assistant/grounding/tool_executor.hpp"

#include <set>

#include "domain/assistant/grounding/source_text.hpp"
#include "domain/assistant/grounding/transcript_evidence.hpp"
#include "domain/session/session_status.hpp"
#include "domain/session/session_type.hpp"
#include "domain/unicode_text.hpp"
#include "services/assistant/grounding/note_evidence.hpp"
#include "vault/clients/clients.hpp"
#include "vault/notes/summary.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"

namespace talvorin::services::assistant::grounding {
namespace {

namespace ds = domain::session;

// Used when a listing call names no limit of its own.
constexpr std::size_t kDefaultListLimit = 10;
// The most transcript lines one read returns, even when the call asks for a longer span.
constexpr std::uint64_t kLineWindow = 80;
constexpr std::string_view kDot = " \u00B7 ";

da::AssistantCitation citation_template(std::string label, std::string session_id, std::string part) {
  da::AssistantCitation citation;
  citation.label = std::move(label);
  citation.session_id = std::move(session_id);
  citation.part = std::move(part);
  return citation;
}

// Builds a successful result that explains why there is nothing to show, so the model can read it
// and choose another session or part. Returning an error instead would fail the call.
da::ToolResultRecord unavailable(const std::string& call_id, const std::string& source_id, std::string label,
                                 std::string content) {
  return bounded_result(call_id, source_id, std::move(label), std::move(content));
}

}  // namespace

// The byte bound applies to the content alone. `truncated` is carried into the record so that a
// cut text can be told from a whole one.
da::ToolResultRecord bounded_result(std::string call_id, std::string source_id, std::string label,
                                    std::string content) {
  auto bounded = dg::bound_tool_content(std::move(content));
  // The label heads the result the model reads and the step the page shows: record text in it
  // (a client's name) must not read as a tag.
  return {std::move(call_id), std::move(source_id), dg::neutral_record_text(label), std::move(bounded.content),
          bounded.truncated};
}

// The real tag is not known until the text to keep has been settled, so fitting works on a probe
// entry first. The steps run in the order fit, identify, measure, register, so a skipped piece
// leaves no citation in the turn and `running` stays as it was. The hash and the stored evidence
// use `kept`, while the model sees `shown`; the two must not be swapped, as the turn checks the
// stored text against the hash.
Result<std::optional<da::AssistantCitation>> append_evidence(std::string& running, TurnSources& turn,
                                                             da::AssistantCitation citation, std::string_view text,
                                                             std::size_t budget, const dg::Measure& measure) {
  const std::string probe = dg::evidence_probe(running, citation.label);
  auto fitted = TRY(dg::fit_evidence(probe, text, citation.part == "transcript", budget, measure));
  if (!fitted) return std::nullopt;
  auto identified = TRY(turn.identify_evidence(std::move(citation), fitted->kept));
  std::string entry = dg::evidence_entry(running, identified.source_id, identified.label, fitted->shown);
  // Measured again with the real tag and the label as the turn holds it, since either may differ
  // in length from what the probe assumed. An entry of exactly `budget` still fits.
  if (TRY(measure(entry)) > budget) return std::nullopt;
  TRY_VOID(turn.register_evidence(identified, fitted->kept));
  running = std::move(entry);
  return identified;
}

// Validation comes first, so the two paths below can rely on a well-formed call. A call of another
// kind, such as a search, is refused here, as searches have the separate entry point
// `search_ordered`.
Result<da::ToolResultRecord> ToolExecutor::execute(const std::string& call_id, const std::string& source_id,
                                                   const dg::AssistantToolCall& call, TurnSources& turn) const {
  if (auto valid = call.validate(); !valid) return std::unexpected(WorkspaceError::validation(valid.error()));
  if (const auto* list = std::get_if<dg::ListSessionsCall>(&call.call))
    return list_sessions(call_id, source_id, *list, turn);
  if (const auto* read = std::get_if<dg::ReadSessionCall>(&call.call))
    return read_session(call_id, source_id, *read, turn);
  return std::unexpected(WorkspaceError::validation("Record search is unavailable for this request."));
}

// Filters the vault's sessions, then binds and cites each one kept. The metadata line shown to the
// model is the same text that is registered as evidence, so a later citation of its tag can be
// checked against it.
Result<da::ToolResultRecord> ToolExecutor::list_sessions(const std::string& call_id, const std::string& source_id,
                                                         const dg::ListSessionsCall& call, TurnSources& turn) const {
  const auto clients = TRY(vault::clients::list_clients(*vault_));
  std::set<std::string> active;
  for (const auto& client : clients.clients)
    if (!client.archived_at) active.insert(client.id);
  // The client itself is not needed here. The lookup lets an error about the requested client end
  // the call, where the filter below would just report that no sessions matched.
  if (call.client_id) TRY(vault::clients::get_client(*vault_, *call.client_id));
  std::vector<ds::SessionRecord> kept;
  for (auto& session : TRY(vault::sessions::list_sessions(*vault_))) {
    // A session is left out when its client is archived or not listed, even if the session itself
    // is active.
    if (session.archived || !active.contains(session.client_id)) continue;
    if (call.client_id && session.client_id != *call.client_id) continue;
    // Both date bounds are inclusive: a session dated exactly `date_from` or `date_to` is kept.
    if (call.date_from && session.date < *call.date_from) continue;
    if (call.date_to && session.date > *call.date_to) continue;
    kept.push_back(std::move(session));
    // The limit counts sessions that passed all the filters, so with a limit of 3 the result is
    // the first three matches in the vault's order, however many were skipped between them.
    if (kept.size() >= call.limit.value_or(kDefaultListLimit)) break;
  }
  std::string content;
  for (const auto& session : kept) {
    // Passes the revision from the listing, so a session edited since then fails the call as
    // changed. The `false` records that no transcript text is used.
    TRY_VOID(turn.bind_snapshot(session.id, session.revision, false));
    const auto client = TRY(vault::clients::get_client(*vault_, session.client_id));
    const std::string metadata = dg::neutral_record_text(client.name) + std::string(kDot) + "Date " + session.date +
                                 ", Type " + std::string(ds::as_str(session.type)) + ", Status " +
                                 std::string(ds::as_str(session.status));
    auto cited = TRY(turn.evidence(
        citation_template(client.name + std::string(kDot) + session.date, session.id, "record"), metadata));
    if (!content.empty()) content += "\n\n";
    content += "Source ID: " + cited.source_id + "\nMetadata: " + metadata;
  }
  if (kept.empty()) content = "No sessions found matching criteria.";
  return bounded_result(call_id, source_id, "Listed " + std::to_string(kept.size()) + " sessions", std::move(content));
}

// Resolves the session, binds it, then gathers evidence from the one part asked for. The header
// made here serves both as the label of the result and as the start of the transcript citation
// labels.
Result<da::ToolResultRecord> ToolExecutor::read_session(const std::string& call_id, const std::string& source_id,
                                                        const dg::ReadSessionCall& call, TurnSources& turn) const {
  // Sources bound earlier in the turn must still hold before more record text is added to them.
  TRY_VOID(turn.validate_sources());
  std::string session_id = call.session_id;
  // The model may name a session by the tag of evidence it was shown earlier. The turn maps that
  // tag back to the cited session, and an unknown tag is an error.
  if (auto tag = dg::lookup_source_tag(call.session_id)) session_id = TRY(turn.source_session_id(*tag));
  auto session = vault::sessions::get_session(*vault_, session_id);
  if (!session) {
    // A malformed or unknown id becomes the same readable answer as an archived session below. Any
    // other failure, such as one of the vault itself, must not be passed off as a missing session.
    const auto code = session.error().code();
    if (code != WorkspaceErrorCode::Validation && code != WorkspaceErrorCode::NotFound)
      return std::unexpected(session.error());
  }
  if (!session || session->archived)
    return unavailable(call_id, source_id, "Session unavailable",
                       "The requested session is unavailable. Choose an active session from list_sessions.");
  const bool transcript = call.part == dg::SessionPart::Transcript;
  TRY_VOID(turn.bind_snapshot(session->id, session->revision, transcript));
  const auto client = TRY(vault::clients::get_client(*vault_, session->client_id));
  const std::string header =
      client.name + std::string(kDot) + session->date + std::string(kDot) + std::string(dg::as_str(call.part));
  std::string content;
  const dg::Measure bytes = dg::byte_measure();
  if (call.part == dg::SessionPart::Note) {
    auto citation = citation_template(header, session->id, "note");
    citation.source_id = source_id;
    TRY(append_evidence(content, turn, std::move(citation), session->notes, dg::kToolResultBytes, bytes));
  } else if (call.part == dg::SessionPart::Summary) {
    // Stays empty for a draft, so the descriptor passed on below tells a finalised version from a
    // draft.
    std::optional<std::int64_t> finalised;
    domain::notes::NoteFormat format;
    domain::notes::summary::EditorNode document;
    if (const auto* note = std::get_if<domain::session::NoteFinalised>(&session->note_status)) {
      auto version = TRY(note_version(*vault_, session->id, note->version, turn));
      finalised = note->version;
      format = std::move(version.format);
      document = std::move(version.document);
    } else {
      auto state = TRY(vault::notes::summary::get_summary(*vault_, session->id));
      if (!state.draft)
        return unavailable(call_id, source_id, "Summary unavailable", "There is no saved summary for this session.");
      // The bind above recorded no transcript use, as the call asked for a summary. A draft made
      // from the transcript depends on it all the same, so the session is bound again with the
      // flag set; the turn merges the two and keeps the flag.
      if (state.draft->source_kind == domain::notes::summary::SummarySourceKind::Transcript)
        TRY_VOID(turn.bind_source(session->id, true));
      format = std::move(state.draft->format);
      document = std::move(state.draft->document);
    }
    const auto sections = TRY(dg::note_sections(format, document, da::AssistantDraftKind::GpUpdate));
    TRY(append_note_sections(content, turn, NoteDescriptor{session->id, header, finalised}, sections,
                             dg::kToolResultBytes));
  } else {
    auto read = vault::sessions::get_transcript(*vault_, session->id);
    if (!read) {
      if (read.error().code() == WorkspaceErrorCode::NotFound)
        return unavailable(call_id, source_id, "Transcript unavailable",
                           "There is no saved transcript for this session.");
      return std::unexpected(read.error());
    }
    const auto& lines = read->lines;
    const std::uint64_t count = lines.size();
    // Line numbers in the call count from one and include the last line. With 150 lines and
    // `line_start` 101, `start` is 100, `span_end` is 180 and `end` is 150, giving 50 lines. A
    // start past the end is held to `count` and gives none.
    const std::uint64_t start = call.line_start ? std::min(count, *call.line_start - 1) : 0;
    const std::uint64_t span_end = call.line_end ? std::min(start + kLineWindow, *call.line_end) : start + kLineWindow;
    const std::uint64_t end = std::min(count, span_end);
    const std::span<const ds::TranscriptLineRecord> window(lines.data() + start, end > start ? end - start : 0);
    // The roster opens `content`, so it is already part of the running text when the first line is
    // fitted.
    content = dg::transcript_speaker_roster(window, session->speakers, session->self_speaker_id);
    for (std::size_t i = 0; i < window.size(); ++i) {
      const auto& line = window[i];
      // The label carries the line's place in the whole transcript, not in the window: with
      // `start` 100 the first line is labelled 101.
      auto citation = citation_template(header + std::string(kDot) + "line " + std::to_string(start + i + 1) +
                                            std::string(kDot) + "speaker " + line.speaker,
                                        session->id, "transcript");
      citation.line_id = line.id;
      citation.start_seconds = line.start_seconds;
      const std::string text =
          dg::render_saved_transcript_excerpt(line.speaker, session->speakers, session->self_speaker_id, line.text);
      // A line that is skipped does not end the loop, so a shorter one after it may still be
      // added.
      TRY(append_evidence(content, turn, std::move(citation), text, dg::kToolResultBytes, bytes));
    }
  }
  return bounded_result(call_id, source_id, header, std::move(content));
}

}  // namespace talvorin::services::assistant::grounding
