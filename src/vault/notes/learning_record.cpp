/*
 * Turns a clinician's edits into learning records: the generated draft is compared with the
 * finalised note, and the traits, rules and wording pairs found are stored for that session and
 * version. record_finalisation does this inside its caller's transaction, then runs refresh_offers
 * and refresh_terms over what has been stored. save_learning_coverage_review comes earlier, while
 * the note is still unfinalised, and stores a hash of the reviewed passage with its sources.
 * record_finalisation credits that review only if the draft, its source and the passage are still
 * the same, and both check citations through valid_sources.
 */
#include "vault/notes/learning_record.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "core/secret/secret_bytes.hpp"
#include "domain/audit/audit.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/learning/editor.hpp"
#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/learning/style.hpp"
#include "domain/notes/learning/terminology.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/note_text.hpp"
#include "domain/unicode_text.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "vault/audited_write.hpp"
#include "vault/digest.hpp"
#include "vault/notes/learning.hpp"
#include "vault/notes/summary.hpp"
#include "vault/row/row_read.hpp"
#include "vault/vault.hpp"
#include "vault/vocabulary/vocabulary.hpp"

namespace talvorin::vault::notes::learning::finalisation {
namespace {

namespace dl = domain::notes::learning;
namespace nf = domain::notes;
namespace ds = domain::notes::summary;
using domain::notes::EvidenceSource;

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }
WorkspaceError sources_refused() {
  return WorkspaceError::validation("Select one or two current sources for an edited action passage.");
}

// Text that does not parse is reported as stored_error, so a damaged row fails the call and is not
// mistaken for a note with nothing to learn.
Result<ds::EditorNode> decode_document(const std::string& text) {
  auto node = ds::node_from_text(text);
  if (!node) return std::unexpected(stored_error());
  return std::move(*node);
}

Result<nf::NoteFormat> decode_format(const std::string& text) {
  auto format = nf::format_from_text(text);
  if (!format) return std::unexpected(stored_error());
  return std::move(*format);
}

// One bad item rejects the whole array, so a caller does not go on with part of a review's
// sources. An empty array decodes without error and is turned down later by valid_sources.
Result<std::vector<EvidenceSource>> decode_sources(const std::string& text) {
  auto parsed = domain::parse_text(text);
  if (!parsed || !parsed->is_array()) return std::unexpected(stored_error());
  std::vector<EvidenceSource> out;
  for (const auto& item : *parsed) {
    auto source = domain::notes::evidence_source_from_json(item);
    if (!source) return std::unexpected(stored_error());
    out.push_back(std::move(*source));
  }
  return out;
}

std::string encode_sources(const std::vector<EvidenceSource>& sources) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& source : sources) out.push_back(domain::notes::to_json(source));
  return out.dump();
}

// The pointer refers into texts and lasts only as long as that container; null means no entry has
// this key.
const std::string* text_of(const domain::notes::SectionTexts& texts, std::string_view key) {
  for (const auto& [section, text] : texts) {
    if (section == key) return &text;
  }
  return nullptr;
}

// Names held only as long as the finalisation needs them, then overwritten.
struct WipedNames {
  std::vector<std::string> names;
  // Runs on each way out of the scope, including the early returns of TRY, so a failed insert in
  // record_finalisation still overwrites the names.
  ~WipedNames() {
    for (auto& name : names) core::secret::wipe(name);
  }
};

}  // namespace

// UNION folds equal names from the three tables into one row, and a NULL name is skipped. The
// strings are plain copies, so the caller has to overwrite them, as WipedNames does.
Result<std::vector<std::string>> known_names(Connection& connection) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT name FROM clients UNION SELECT profile_name FROM workspace_settings UNION SELECT name FROM "
      "session_speakers"));
  std::vector<std::string> names;
  while (TRY(stmt.next_row())) {
    if (!stmt.is_null(0)) names.push_back(stmt.text(0));
  }
  return names;
}

// A failed check gives false; an error is returned only when the database read fails, so callers
// can tell a refusal from a fault.
Result<bool> valid_sources(Connection& connection, std::string_view session_id,
                           const std::vector<EvidenceSource>& sources, const ds::EditorNode& generated,
                           const nf::NoteFormat& format, std::string_view section_key) {
  if (sources.empty() || sources.size() > 2) return false;
  const auto index = std::ranges::find_if(format.sections, [&](const auto& s) { return s.key == section_key; });
  if (index == format.sections.end()) return false;
  const auto sections = domain::notes::section_nodes(format, generated);
  if (!sections) return false;
  // The result of section_nodes is indexed in the order of format.sections, so the key's position
  // there picks its nodes: the third key reads element 2.
  const auto& nodes = (*sections)[static_cast<std::size_t>(index - format.sections.begin())];
  // The section's nodes are wrapped in a document of their own so that document_sources sees just
  // their citations; a source cited only in another section is refused.
  const auto cited =
      domain::notes::document_sources(ds::EditorNode::doc(std::vector<ds::EditorNode>(nodes.begin(), nodes.end())));
  for (const auto& source : sources) {
    if (!source.is_well_formed() || !cited.contains(source)) return false;
    // Only transcript lines have rows to look up; a source of another kind passes once the section
    // cites it.
    if (source.kind != EvidenceSource::Kind::TranscriptLine) continue;
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT EXISTS(SELECT 1 FROM transcript_lines WHERE session_id=?1 AND line_id=?2)"));
    stmt.bind(1, session_id).bind(2, source.line_id);
    // SELECT EXISTS yields one row holding 0 or 1, so no row at all is a database failure, while 0
    // means this session has no such line.
    if (!TRY(stmt.next_row())) return std::unexpected(generic());
    if (TRY(row::integer(stmt, 0)) == 0) return false;
  }
  return true;
}

// A session counts through its current note version, and only if that note is finalised, session
// and client are neither deleted nor archived, and the review belongs to the current collection
// epoch. A pair found in sessions A, B and C reaches the threshold of 3; one found in A and B
// counts 2 and is left out, however many versions of A hold it.
Result<std::vector<std::string>> refresh_terms(Connection& connection) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    // preferred and unwanted are not grouped, so SQLite takes them from one row of the group. At
    // most 256 pairs, in key order, are handled per call, and they are read to the end before the
    // first proposal is made.
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT o.preferred,o.unwanted FROM learning_term_observations o "
        "JOIN learning_reviews r ON r.session_id=o.session_id AND r.version=o.version "
        "JOIN sessions s ON s.id=r.session_id AND s.note_version=r.version JOIN clients c ON c.id=s.client_id "
        "JOIN learning_settings l ON l.id=1 AND l.collection_epoch=r.collection_epoch "
        "WHERE s.note_finalised_at IS NOT NULL AND s.deleted_at IS NULL AND s.archived_at IS NULL "
        "AND c.deleted_at IS NULL AND c.archived_at IS NULL "
        "GROUP BY o.pair_key HAVING COUNT(DISTINCT s.id)>=3 ORDER BY o.pair_key LIMIT 256"));
    while (TRY(stmt.next_row())) pairs.emplace_back(TRY(row::text(stmt, 0)), TRY(row::text(stmt, 1)));
  }
  std::vector<std::string> made;
  for (const auto& [preferred, unwanted] : pairs) {
    const auto proposed = TRY(vocabulary::propose(
        connection, domain::vocabulary::VocabularyTermInput{preferred, {unwanted}}, vocabulary::Kind::NoteTerminology));
    // An empty result from propose adds no id, so a recurring pair does not by itself mean an
    // entry in the returned list.
    if (proposed) made.push_back(proposed->id);
  }
  return made;
}

// The finalised state must already be written on this connection, since the query below requires
// note_finalised_at and the current note_version. The review row goes in before the observations
// that reference it, and both go in before the refreshes.
Result<std::vector<std::string>> record_finalisation(Connection& connection, std::string_view session_id,
                                                     std::int64_t version) {
  const std::vector<std::string> nothing;
  if (!TRY(read_settings(connection)).learn_from_edits) return nothing;
  if (!TRY(notes::summary::generated_source_is_current(connection, session_id))) return nothing;
  std::string generated_text, draft_format_text, final_text, final_format_text, kind;
  std::int64_t generation = 0, source_revision = 0, speaker_revision = 0;
  {
    // A row comes back only if the version is the session's current finalised one, summary_active
    // is 0 and the draft's generation is still the session's. With version 2 current, a call for
    // version 1 finds nothing and returns the empty list.
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT d.generated_document,d.format_snapshot,v.document,v.format_snapshot,d.generation,d.source_revision,"
        "d.speaker_revision,d.source_kind FROM session_summaries d JOIN sessions s ON s.id=d.session_id "
        "JOIN note_versions v ON v.session_id=s.id AND v.version=s.note_version "
        "WHERE s.id=?1 AND v.version=?2 AND s.note_finalised_at IS NOT NULL AND s.deleted_at IS NULL "
        "AND s.archived_at IS NULL AND s.summary_active=0 AND s.summary_generation=d.generation"));
    stmt.bind(1, session_id).bind(2, version);
    if (!TRY(stmt.next_row())) return nothing;
    generated_text = TRY(row::text(stmt, 0));
    draft_format_text = TRY(row::text(stmt, 1));
    final_text = TRY(row::text(stmt, 2));
    final_format_text = TRY(row::text(stmt, 3));
    generation = TRY(row::integer(stmt, 4));
    source_revision = TRY(row::integer(stmt, 5));
    speaker_revision = TRY(row::integer(stmt, 6));
    kind = TRY(row::text(stmt, 7));
  }
  const auto format = TRY(decode_format(draft_format_text));
  // Both documents are split by one format below, so a note finalised under a format that differs
  // from its draft's cannot be compared.
  if (format != TRY(decode_format(final_format_text))) return nothing;
  TRY_VOID(format.validate());
  const auto generated = TRY(decode_document(generated_text));
  const auto final_note = TRY(decode_document(final_text));
  TRY_VOID(ds::validate_document(generated));
  TRY_VOID(ds::validate_document(final_note));
  auto observations = dl::editor::observe(format, generated, final_note);
  const auto generated_texts = dl::editor::section_texts(format, generated);
  const auto final_texts = dl::editor::section_texts(format, final_note);
  // Without both sets of section texts there is nothing to line up, so the note is skipped before
  // any row is written.
  if (!generated_texts || !final_texts) return nothing;
  const auto epoch = TRY(epochs(connection)).second;
  const auto review_sections = TRY(coverage_review_sections(connection, format));

  std::vector<dl::CoverageReviewReceipt> receipts;
  for (auto& observation : observations) {
    if (std::ranges::find(review_sections, observation.section_key) == review_sections.end()) continue;
    // The trait is added even if no rule follows. The section is then stored as compared with a
    // NULL rule, which differs from having no row at all.
    observation.traits.push_back(dl::LearningTrait::ActionOwner);
    const std::string* final_passage = text_of(*final_texts, observation.section_key);
    const std::string* generated_passage = text_of(*generated_texts, observation.section_key);
    const std::string final_section = final_passage ? *final_passage : std::string();
    const std::string generated_section = generated_passage ? *generated_passage : std::string();
    // The lookup also matches generation, both revisions and source kind, so a review saved
    // against an earlier draft or source finds no row here and earns nothing, even while it is
    // still in the table.
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT passage_sha256,sources FROM learning_coverage_reviews WHERE session_id=?1 AND section_key=?2 AND "
        "generation=?3 AND source_revision=?4 AND speaker_revision=?5 AND source_kind=?6"));
    stmt.bind(1, session_id).bind(2, observation.section_key).bind(3, generation).bind(4, source_revision);
    stmt.bind(5, speaker_revision).bind(6, kind);
    const bool has_owner =
        std::ranges::find(observation.rules, dl::LearningRule::NameActionOwner) != observation.rules.end();
    // With no matching review the rule rests on the text alone: it is added when the final section
    // attributes an action to an owner and the generated one did not. If both do, no rule is added
    // here.
    if (!TRY(stmt.next_row())) {
      if (has_owner || final_section == generated_section) continue;
      if (dl::editor::has_action_owner_attribution(final_section) &&
          !dl::editor::has_action_owner_attribution(generated_section)) {
        observation.rules.push_back(dl::LearningRule::NameActionOwner);
      }
      continue;
    }
    const std::string hash = TRY(row::text(stmt, 0));
    const auto sources = TRY(decode_sources(TRY(row::text(stmt, 1))));
    // The hash ties the review to the exact passage. If the section was edited again after the
    // review, the hashes differ and the review earns neither rule nor receipt; a rule that observe
    // had already found stays.
    if (final_section == generated_section || vault::sha256_hex(final_section) != hash) continue;
    // Checked again here because a transcript line that was present when the review was saved may
    // have been removed since.
    if (!TRY(valid_sources(connection, session_id, sources, generated, format, observation.section_key))) continue;
    if (!has_owner) observation.rules.push_back(dl::LearningRule::NameActionOwner);
    receipts.push_back({observation.section_key, hash, sources});
  }
  nlohmann::ordered_json receipts_json = nlohmann::ordered_json::array();
  for (const auto& receipt : receipts) receipts_json.push_back(receipt.to_json());
  {
    // The primary key is (session_id, version), so recording the same version again changes no
    // row. The call then stops before the observations and leaves the first record as it was.
    auto stmt = TRY(connection.prepare_or_error(
        "INSERT OR IGNORE INTO learning_reviews(session_id,version,format_id,generation,source_revision,"
        "speaker_revision,source_kind,collection_epoch,coverage_receipts) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
    stmt.bind(1, session_id).bind(2, version).bind(3, format.id).bind(4, generation).bind(5, source_revision);
    stmt.bind(6, speaker_revision).bind(7, kind).bind(8, epoch).bind(9, receipts_json.dump());
    TRY_VOID(stmt.run());
    if (connection.changes() == 0) return nothing;
  }
  for (const auto& observation : observations) {
    for (const auto trait : observation.traits) {
      // The first rule that belongs to the trait is stored, or NULL if there is none. Two traits
      // and one matching rule give two rows, one of them with a NULL rule.
      const auto rule = std::ranges::find_if(observation.rules, [&](auto r) { return dl::trait_of(r) == trait; });
      // REPLACE lets a trait listed twice for one section, such as ActionOwner added above to one
      // already there, end as a single row.
      auto stmt = TRY(connection.prepare_or_error(
          "INSERT OR REPLACE INTO learning_observations(session_id,version,section_key,trait,rule) "
          "VALUES(?1,?2,?3,?4,?5)"));
      stmt.bind(1, session_id).bind(2, version).bind(3, observation.section_key).bind(4, dl::as_str(trait));
      if (rule == observation.rules.end()) {
        stmt.bind_null(5);
      } else {
        stmt.bind(5, dl::as_str(*rule));
      }
      TRY_VOID(stmt.run());
    }
  }
  WipedNames names{TRY(known_names(connection))};
  // Both lists come from the same format, so equal positions are taken as the same section. The
  // smaller size bounds the index: sizes 4 and 3 give three comparisons.
  const std::size_t pairs = std::min(generated_texts->size(), final_texts->size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto found = dl::terminology::detect((*generated_texts)[i].second, (*final_texts)[i].second);
    // A known name on either side drops the pair, which keeps it out of the stored observations
    // and so out of the proposals made from them.
    if (!found || dl::style::contains_known_person(found->preferred, names.names) ||
        dl::style::contains_known_person(found->unwanted, names.names)) {
      continue;
    }
    // The key leaves out the section, so the same pair found in two sections of one note is stored
    // once.
    auto stmt = TRY(connection.prepare_or_error(
        "INSERT OR IGNORE INTO learning_term_observations(session_id,version,pair_key,preferred,unwanted) "
        "VALUES(?1,?2,?3,?4,?5)"));
    stmt.bind(1, session_id).bind(2, version).bind(3, vocabulary::note_pair_key(found->preferred, found->unwanted));
    TRY_VOID(stmt.bind(4, found->preferred).bind(5, found->unwanted).run());
  }
  auto made = TRY(refresh_offers(connection, format));
  for (auto& id : TRY(refresh_terms(connection))) made.push_back(std::move(id));
  return made;
}

// Works on the draft before it is finalised. The passage is hashed untrimmed, exactly as
// section_texts returns it, because record_finalisation hashes the final section the same way;
// changing one side alone would stop reviews from matching.
Status save_learning_coverage_review(Vault& vault, const dl::SaveCoverageReviewInput& input) {
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Status {
    TRY_VOID(domain::validate_uuid_id(input.session_id, "Session ID"));
    const std::string& session_id = input.session_id;
    if (!TRY(notes::summary::generated_source_is_current(tx, session_id))) {
      return std::unexpected(
          WorkspaceError::conflict("This draft source changed. Review its current sources before continuing."));
    }
    std::string generated_text, current_text, format_text, kind;
    std::int64_t generation = 0, source_revision = 0, speaker_revision = 0;
    {
      // The stored revision must equal expected_draft_revision: a caller that read revision 4 of a
      // draft now at 5 gets a conflict and does not tag text it has not seen. COALESCE takes the
      // edited document, or the generated one when no edit is stored.
      auto stmt = TRY(tx.prepare_or_error(
          "SELECT d.generated_document,COALESCE(d.edited_document,d.generated_document),d.format_snapshot,"
          "d.generation,d.source_revision,d.speaker_revision,d.source_kind FROM session_summaries d "
          "JOIN sessions s ON s.id=d.session_id WHERE d.session_id=?1 AND d.revision=?2 AND "
          "s.note_finalised_at IS NULL AND s.deleted_at IS NULL AND s.archived_at IS NULL AND s.summary_active=0 "
          "AND s.summary_generation=d.generation"));
      stmt.bind(1, session_id).bind(2, input.expected_draft_revision);
      if (!TRY(stmt.next_row())) {
        return std::unexpected(
            WorkspaceError::conflict("This draft changed. Review its current sources before continuing."));
      }
      generated_text = TRY(row::text(stmt, 0));
      current_text = TRY(row::text(stmt, 1));
      format_text = TRY(row::text(stmt, 2));
      generation = TRY(row::integer(stmt, 3));
      source_revision = TRY(row::integer(stmt, 4));
      speaker_revision = TRY(row::integer(stmt, 5));
      kind = TRY(row::text(stmt, 6));
    }
    const auto generated = TRY(decode_document(generated_text));
    const auto current = TRY(decode_document(current_text));
    const auto format = TRY(decode_format(format_text));
    const auto sections = TRY(coverage_review_sections(tx, format));
    // The list is also empty while learning from edits is off, which is why the message gives two
    // causes.
    if (std::ranges::find(sections, input.section_key) == sections.end()) {
      return std::unexpected(WorkspaceError::validation(
          "Learning is paused or this section is not available for an action review. Refresh this draft."));
    }
    const auto current_texts = dl::editor::section_texts(format, current);
    if (!current_texts) {
      return std::unexpected(
          WorkspaceError::validation("Restore the section headings before tagging this correction."));
    }
    const std::string* passage = text_of(*current_texts, input.section_key);
    if (!passage) return std::unexpected(WorkspaceError::validation("Choose an existing note section."));
    const auto generated_texts = dl::editor::section_texts(format, generated);
    const std::string* generated_passage = generated_texts ? text_of(*generated_texts, input.section_key) : nullptr;
    // The clinician cannot repair the generated draft, so a section missing there is reported as a
    // stored-data error and not as a validation message.
    if (!generated_passage) return std::unexpected(stored_error());
    // A blank or unchanged passage holds no correction for a source to support.
    if (domain::trim(*passage).empty() || *passage == *generated_passage) {
      return std::unexpected(sources_refused());
    }
    // Sources are checked against the generated draft, not the edited text, to agree with the
    // check that record_finalisation repeats.
    if (!TRY(valid_sources(tx, session_id, input.sources, generated, format, input.section_key))) {
      return std::unexpected(sources_refused());
    }
    // One review is kept per session and section. Saving again overwrites every other column, so a
    // new hash does not end up beside the sources or revisions of an earlier save.
    auto stmt = TRY(tx.prepare_or_error(
        "INSERT INTO learning_coverage_reviews(session_id,section_key,generation,source_revision,speaker_revision,"
        "source_kind,passage_sha256,sources) VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(session_id,section_key) "
        "DO UPDATE SET generation=excluded.generation,source_revision=excluded.source_revision,"
        "speaker_revision=excluded.speaker_revision,source_kind=excluded.source_kind,"
        "passage_sha256=excluded.passage_sha256,sources=excluded.sources"));
    stmt.bind(1, session_id).bind(2, input.section_key).bind(3, generation).bind(4, source_revision);
    stmt.bind(5, speaker_revision)
        .bind(6, kind)
        .bind(7, vault::sha256_hex(*passage))
        .bind(8, encode_sources(input.sources));
    TRY_VOID(stmt.run());
    // The event is appended after the write, and head takes the returned value so that the
    // transaction ends on a head that includes it.
    head = TRY(append_audit_event(tx, head, domain::audit::AuditEventKind::LearningSettingsChanged, std::nullopt));
    return {};
  });
}

}  // namespace talvorin::vault::notes::learning::finalisation
