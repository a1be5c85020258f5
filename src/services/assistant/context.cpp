/*
 * Turns the records attached to a chat into one prompt text of labelled data blocks, kept within
 * token budgets counted by the caller's `PromptCounter`. `assemble` checks the turn, reads the
 * vault, binds the versions it read and passes the same records to `render`, which takes the
 * single-session path when a session is present and the client-history path otherwise. Both paths
 * build their text step by step and measure each candidate together with what is already there, so
 * earlier blocks shrink the room for later ones. The turn's source registry is the shared state:
 * it supplies the source ids and holds the evidence behind them.
 */
#include "services/assistant/context.hpp"

#include <algorithm>

#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/assistant/grounding/source_text.hpp"
#include "domain/assistant/grounding/transcript_evidence.hpp"
#include "domain/session/session_type.hpp"
#include "services/assistant/grounding/note_evidence.hpp"
#include "services/assistant/grounding/tool_executor.hpp"

namespace talvorin::services::assistant {
namespace {

namespace dg = domain::assistant::grounding;
namespace gr = grounding;
constexpr std::string_view kDot = " \u00B7 ";
constexpr std::string_view kNotesLabel = "Attached clinician notes";
// Added to a digest entry's own token count in `client_history`, which caps each session's share
// of `kDigestBudget`.
constexpr std::size_t kDigestFloor = 3'650;

// A label of record parts (a client's name among them) that can never read as a source tag.
std::string joined(std::initializer_list<std::string_view> parts) {
  // The separator is added only once `out` has text, so an empty first part leaves no leading dot,
  // while an empty later part still adds one. Neutralising runs on the whole joined label, so text
  // that spans two parts is covered too.
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += kDot;
    out += part;
  }
  return dg::neutral_record_text(out);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// With `always_blank_line` the separator is written even into an empty text, so the result matches
// the `text + "\n\n" + block` string that callers measure.
void append_block(std::string& text, std::string_view block, bool always_blank_line = false) {
  if (!text.empty() || always_blank_line) text += "\n\n";
  text += block;
}

}  // namespace

Status bind_records(const AttachedRecords& records, Turn& turn) {
  // The first version that fails to bind ends the loop and becomes the result, so `assemble`
  // renders nothing from records that are only partly bound.
  for (const auto& version : records.versions) TRY_VOID(turn.sources().bind_snapshot(version));
  return {};
}

Result<std::string> ContextAssembler::assemble(const da::AttachedContextDescriptor& context, Turn& turn,
                                               const PromptCounter& count) const {
  TRY_VOID(turn.check());
  const auto read = TRY(vault::assistant::read_turn_records(*vault_, context, turn.sources().sources()));
  TRY_VOID(bind_records(*read.attached, turn));
  return render(*read.attached, turn, count);
}

Result<std::string> ContextAssembler::render(const AttachedRecords& records, Turn& turn, const PromptCounter& count) {
  if (records.session) return this_session(records, turn, count);
  return client_history(records, turn, count);
}

// Clinician notes come first, followed by either the session's note or its transcript, never both.
// The result is empty when none of them yields a block.
Result<std::string> ContextAssembler::this_session(const AttachedRecords& records, Turn& turn,
                                                   const PromptCounter& count) {
  auto& registry = turn.sources();
  const auto& session = *records.session;
  const auto& client = records.client;
  std::string text;

  if (!blank(session.notes)) {
    da::AssistantCitation citation;
    citation.label = joined({client.name, session.date, "My notes"});
    citation.session_id = session.id;
    citation.part = "note";
    std::string running;
    const auto kept = TRY(gr::append_evidence(running, registry, citation, session.notes, kClinicianNotesBudget,
                                              dg::prepare_evidence(std::string(kNotesLabel), count.text)));
    // The block is built from `running`, the text `append_evidence` filled, and not from the raw
    // notes. If nothing was kept, `text` stays empty and the next source has the whole budget.
    if (kept) text = dg::data_block(kNotesLabel, running);
  }

  if (const auto& note = records.note) {
    const std::string label = joined({client.name, session.date, note->kind});
    const auto sections = TRY(dg::note_sections(note->format, note->document, da::AssistantDraftKind::GpUpdate));
    std::string bundle;
    // Counts the clinician notes already in `text` along with the candidate, so
    // `kSessionNoteBudget` covers both: with about 1,900 tokens of notes, roughly 1,100 remain for
    // this note and its label.
    const dg::Measure measure = [&](std::string_view candidate) -> Result<std::size_t> {
      return count.text(text + "\n\n" + dg::data_block(label, candidate));
    };
    const auto made = TRY(gr::append_note_bundle(bundle, registry, gr::NoteDescriptor{session.id, label, note->version},
                                                 sections, kSessionNoteBudget, measure));
    // Returns even when the bundle got no citation, so a session that has a note never falls back
    // to its transcript.
    if (made.citation) append_block(text, dg::data_block(label, bundle));
    return text;
  }

  const auto& lines = records.lines;
  if (lines.empty()) return text;
  const std::string header = "Transcript \u00B7 " + session.date + "\n" +
                             dg::transcript_speaker_roster(lines, session.speakers, session.self_speaker_id);
  // `rendered` is the plain excerpt that gets registered; `tagged` is the same excerpt with its
  // source id in front, which is what gets measured and shown. Keeping both lets registration wait
  // until the selection is final.
  struct Line {
    da::AssistantCitation citation;
    std::string rendered;
    std::string tagged;
  };
  std::vector<Line> tagged;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    da::AssistantCitation citation;
    // Line numbers count from 1 over the full transcript, so a label stays correct when lines
    // before it are left out.
    citation.label = joined({session.date, "line " + std::to_string(i + 1), "speaker " + line.speaker});
    citation.session_id = session.id;
    citation.part = "transcript";
    citation.line_id = line.id;
    citation.start_seconds = line.start_seconds;
    std::string rendered =
        dg::render_saved_transcript_excerpt(line.speaker, session.speakers, session.self_speaker_id, line.text);
    // The id is needed before selection because the tag costs tokens too. `shown` has to be built
    // before the moves below, which empty `identified` and `rendered`.
    auto identified = TRY(registry.identify_evidence(std::move(citation), rendered));
    std::string shown = "[" + identified.source_id + "] " + rendered;
    tagged.push_back({std::move(identified), std::move(rendered), std::move(shown)});
  }
  const auto join = [&](const std::vector<std::size_t>& kept) {
    std::string out;
    for (const auto i : kept) {
      if (!out.empty()) out += '\n';
      out += tagged[i].tagged;
    }
    return out;
  };
  std::vector<std::size_t> all(tagged.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::size_t used = TRY(count.text(text)) + TRY(count.text(dg::data_block(header, "")));
  // The 100 spare tokens allow for the separator and for counts of parts not adding up exactly to
  // the count of the whole. With 700 used, 2,200 remain; with 2,950 used, the guard gives 0 where
  // the unsigned subtraction would wrap to a huge number.
  const std::size_t remaining = kTranscriptBudget > used + 100 ? kTranscriptBudget - used - 100 : 0;
  std::vector<std::size_t> kept = all;
  if (TRY(count.text(join(all))) > remaining) {
    // The opening and the close of the session, whole lines only; the middle gives way.
    std::vector<std::size_t> head;
    std::vector<std::size_t> tail;
    // Grows a copy and keeps it only if it fits half of the room, so `head` is an unbroken run
    // from the first line. The joined text is recounted each time, newlines and tags included.
    for (std::size_t i = 0; i < tagged.size(); ++i) {
      auto next = head;
      next.push_back(i);
      if (TRY(count.text(join(next))) > remaining / 2) break;
      head = std::move(next);
    }
    // The test runs before the decrement, so the last index visited is `head.size()` and no line
    // lands in both halves: with 10 lines and a head of 3, it visits 9 down to 3. Inserting at the
    // front keeps the indices ascending.
    for (std::size_t i = tagged.size(); i-- > head.size();) {
      auto next = tail;
      next.insert(next.begin(), i);
      if (TRY(count.text(join(next))) > remaining / 2) break;
      tail = std::move(next);
    }
    kept = head;
    kept.insert(kept.end(), tail.begin(), tail.end());
  }
  // Happens when neither the first nor the last line fits its half; the clinician notes, if any,
  // are returned alone.
  if (kept.empty()) return text;
  const std::string block = dg::data_block(header, join(kept));
  // The room above was worked out from separate counts, so the finished text is counted once more.
  // If it is over, the whole transcript is dropped, and this comes before registration so that
  // lines not shown are not registered as evidence.
  if (TRY(count.text(text + "\n\n" + block)) > kTranscriptBudget) return text;
  for (const auto i : kept) TRY_VOID(registry.register_evidence(tagged[i].citation, tagged[i].rendered));
  append_block(text, block, true);
  return text;
}

// Builds a short digest over all the sessions, then adds the newest one again with its full set of
// sections. `records.history` must run from oldest to newest, because the last element is taken as
// the newest.
Result<std::string> ContextAssembler::client_history(const AttachedRecords& records, Turn& turn,
                                                     const PromptCounter& count) {
  auto& registry = turn.sources();
  const auto& client = records.client;
  const auto& taken = records.history;
  const auto label_of = [&](const AttachedSession& t) {
    return joined({client.name, t.session.date, domain::session::as_str(t.session.type),
                   "finalised note v" + std::to_string(t.note.info.version)});
  };

  std::string digest;
  for (const auto& t : taken) {
    const std::string label = label_of(t);
    auto sections = TRY(dg::note_sections(t.note.format, t.note.document, da::AssistantDraftKind::GpUpdate));
    // These sections are left out of the digest only; the newest session's sections are read
    // afresh below and keep them.
    std::erase_if(sections, [](const dg::NoteSection& s) {
      return s.section_key == "risk" || s.section_key == "assessment" || s.section_key == "currentStatus" ||
             s.section_key == "clinicalObservations";
    });
    const dg::Measure measure = [&](std::string_view candidate) -> Result<std::size_t> {
      const std::size_t whole = TRY(count.text(digest + "\n\n" + dg::data_block(label, candidate)));
      const std::size_t alone = TRY(count.text(candidate));
      // Reports the larger of two sizes, so one budget enforces two limits: the whole digest
      // within 4,000, and this session's bundle within 350. A 300-token candidate reports at least
      // 3,950 and can fit; a 400-token one reports at least 4,050 and cannot. Saturating at
      // `SIZE_MAX` keeps the sum from wrapping to a small number.
      return std::max(whole, alone > SIZE_MAX - kDigestFloor ? SIZE_MAX : alone + kDigestFloor);
    };
    std::string bundle;
    const auto made =
        TRY(gr::append_note_bundle(bundle, registry, gr::NoteDescriptor{t.session.id, label, t.note.info.version},
                                   sections, kDigestBudget, measure));
    if (!made.citation) continue;
    const std::string block = dg::data_block(label, bundle);
    // A block that does not fit is skipped without ending the loop, so a shorter one from a later
    // session can still go in.
    if (TRY(count.text(digest + "\n\n" + block)) <= kDigestBudget) append_block(digest, block);
  }
  // Must come before `back()`, which is undefined on an empty vector.
  if (taken.empty()) return digest;
  const auto& newest = taken.back();
  const std::string label = label_of(newest);
  const auto sections =
      TRY(dg::note_sections(newest.note.format, newest.note.document, da::AssistantDraftKind::GpUpdate));
  // The digest is counted here too, so `kNewestSessionBudget` bounds the whole result: after a
  // 4,000-token digest, about 8,000 are left for the newest session.
  const dg::Measure measure = [&](std::string_view candidate) -> Result<std::size_t> {
    return count.text(digest + "\n\n" + dg::data_block(label, candidate));
  };
  std::string bundle;
  const auto made = TRY(gr::append_note_bundle(bundle, registry,
                                               gr::NoteDescriptor{newest.session.id, label, newest.note.info.version},
                                               sections, kNewestSessionBudget, measure));
  if (made.citation) append_block(digest, dg::data_block(label, bundle), true);
  return digest;
}

}  // namespace talvorin::services::assistant
