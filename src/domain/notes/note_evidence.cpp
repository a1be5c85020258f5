/*
 * Gathers the source lists that evidence marks carry in a note, checks an edited note's lists
 * against its draft, and moves evidence data to and from JSON. The comparisons work on sets of
 * pointers into the documents or inputs, hashed and compared by the lists' contents, so those must
 * stay alive and unchanged while a set is in use. For requests, from_json settles the shape and
 * types, and validate then checks the values and returns the session id.
 */
#include "domain/notes/note_evidence.hpp"

#include <unordered_set>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/notes_inputs.hpp"

namespace talvorin::domain::notes {

using domain::Decoded;
using domain::DecodeError;
using nlohmann::json;
using notes::summary::EditorMark;
using notes::summary::MarkKind;
using notes::summary::NodeKind;

namespace {

constexpr std::size_t kGroupLimit = 80;
constexpr std::string_view kForeignSource = "The note contains a source that does not belong to this draft.";
constexpr std::string_view kSourcesRefusal = "Choose a sentence in this note to see its sources.";
constexpr std::string_view kContextRefusal = "Choose a sentence in this note to see its context.";

// Hashes the list behind the pointer, not the address. Each step multiplies before mixing in the
// next source, so the order of the sources counts. Pointers must not be null.
struct ListHash {
  std::size_t operator()(const std::vector<EvidenceSource>* list) const noexcept {
    std::size_t h = list->size();
    for (const EvidenceSource& s : *list) h = h * 1000003u ^ EvidenceSourceHash {}(s);
    return h;
  }
};
// Must agree with ListHash: equal contents at two addresses are one entry, while [a, b] and [b, a]
// are two.
struct ListEqual {
  bool operator()(const std::vector<EvidenceSource>* a, const std::vector<EvidenceSource>* b) const { return *a == *b; }
};
using ListSet = std::unordered_set<const std::vector<EvidenceSource>*, ListHash, ListEqual>;

// Borrows the lists from the document.
void collect_lists(const EditorNode& node, ListSet& out) {
  if (node.kind == NodeKind::Text && node.marks) {
    for (const EditorMark& mark : *node.marks) {
      // Stores the address of the first list with given contents; later equal lists add nothing.
      if (mark.kind == MarkKind::Evidence) out.insert(&mark.sources);
    }
  }
  for (const EditorNode& child : node.children()) collect_lists(child, out);
}

void strip(EditorNode& node) {
  if (node.kind == NodeKind::Text && node.marks) {
    // Names the marks to keep, so every other kind goes, evidence marks among them. The text
    // itself is untouched.
    std::erase_if(*node.marks,
                  [](const EditorMark& m) { return m.kind != MarkKind::Bold && m.kind != MarkKind::Italic; });
    // Leaves a text without marks with no mark list at all instead of an empty one.
    if (node.marks->empty()) node.marks.reset();
  }
  if (node.content) {
    for (EditorNode& child : *node.content) strip(child);
  }
}

// An absent key gives an empty optional, while a present value that is not an integer fails the
// decoding. The range is left to validate().
Decoded<std::optional<std::int64_t>> optional_version_int64(const domain::FieldReader& r, std::string_view key) {
  const json* value = r.find(key);
  if (value == nullptr) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(domain::as_int64(*value)));
}

std::unexpected<WorkspaceError> refuse(std::string_view message) {
  return std::unexpected(WorkspaceError::validation(std::string(message)));
}

}  // namespace

// Labels count from 1 in line order, so lines[0] is L1. Two lines with the same id still get a
// label each.
SourceLabels SourceLabels::transcript(const std::vector<session::TranscriptLineRecord>& lines) {
  SourceLabels out;
  for (std::size_t p = 0; p < lines.size(); ++p) {
    out.labels.emplace("L" + std::to_string(p + 1), EvidenceSource::transcript_line(lines[p].id));
  }
  return out;
}

// Numbers exactly as transcript() does, so ids in the same order give the same labels.
SourceLabels SourceLabels::transcript_ids(const std::vector<std::string>& line_ids) {
  SourceLabels out;
  for (std::size_t p = 0; p < line_ids.size(); ++p) {
    out.labels.emplace("L" + std::to_string(p + 1), EvidenceSource::transcript_line(line_ids[p]));
  }
  return out;
}

SourceLabels SourceLabels::recap(std::size_t sentences) {
  SourceLabels out;
  // Sentences beyond the limit get no label, so find() returns nullptr for them.
  const std::size_t n = std::min<std::size_t>(sentences, kRecapSentenceLimit);
  for (std::size_t i = 0; i < n; ++i) {
    // The label counts from 1 but the stored index from 0: R1 stands for sentence 0.
    out.labels.emplace("R" + std::to_string(i + 1), EvidenceSource::recap_sentence(static_cast<std::uint32_t>(i)));
  }
  return out;
}

// Returns nullptr for an unknown label; otherwise the pointer leads into this table and lives no
// longer than it.
const EvidenceSource* SourceLabels::find(std::string_view label) const {
  const auto it = labels.find(label);
  return it == labels.end() ? nullptr : &it->second;
}

// Repeated lists are folded first, then the single sources. The result holds copies, so it may
// outlive the document; its order is unspecified.
std::unordered_set<EvidenceSource, EvidenceSourceHash> document_sources(const EditorNode& document) {
  ListSet lists;
  collect_lists(document, lists);
  std::unordered_set<EvidenceSource, EvidenceSourceHash> out;
  for (const auto* list : lists) out.insert(list->begin(), list->end());
  return out;
}

// Returns each distinct list once, copied, in no particular order. Unlike document_sources() it
// keeps which sources were cited together.
std::vector<std::vector<EvidenceSource>> document_source_lists(const EditorNode& document) {
  ListSet lists;
  collect_lists(document, lists);
  std::vector<std::vector<EvidenceSource>> out;
  out.reserve(lists.size());
  for (const auto* list : lists) out.push_back(*list);
  return out;
}

// Compares whole lists, not single sources. With [a, b] and [c] in the draft, an edit may drop
// either or repeat one on several texts, but [a] alone or [a, c] is refused although the draft has
// each of those sources.
Status validate_edited_sources(const EditorNode& edited, const EditorNode& draft) {
  TRY_VOID(notes::summary::validate_document(edited));
  TRY_VOID(notes::summary::validate_document(draft));
  ListSet draft_lists, edited_lists;
  collect_lists(draft, draft_lists);
  collect_lists(edited, edited_lists);
  // Both sets hold distinct lists, so a larger edited set must contain one that the draft lacks;
  // this settles it without a lookup.
  if (edited_lists.size() > draft_lists.size()) return refuse(kForeignSource);
  for (const auto* list : edited_lists) {
    if (!draft_lists.contains(list)) return refuse(kForeignSource);
  }
  return {};
}

void strip_review_metadata_for_export(EditorNode& document) { strip(document); }

nlohmann::ordered_json EvidenceCounts::to_json() const {
  nlohmann::ordered_json out;
  out["statements"] = statements;
  out["citedStatements"] = cited_statements;
  out["droppedCitations"] = dropped_citations;
  // Left out when zero; from_json() treats the key as optional and then keeps 0, so the count
  // survives a round trip.
  if (unknown_citations != 0) out["unknownCitations"] = unknown_citations;
  return out;
}

Decoded<EvidenceCounts> EvidenceCounts::from_json(const json& value) {
  const auto r = TRY(domain::FieldReader::open(
      value, {{"statements"}, {"citedStatements"}, {"droppedCitations"}, {"unknownCitations", true}}));
  EvidenceCounts counts{TRY(r.uint64("statements")), TRY(r.uint64("citedStatements")),
                        TRY(r.uint64("droppedCitations")), 0};
  if (const json* unknown = r.find("unknownCitations")) counts.unknown_citations = TRY(domain::as_uint64(*unknown));
  return counts;
}

nlohmann::ordered_json NoteSourcesSettings::to_json() const { return {{"showSources", show_sources}}; }

Decoded<NoteSourcesSettings> NoteSourcesSettings::from_json(const json& value) {
  const auto r = TRY(domain::FieldReader::open(value, {{"showSources"}}));
  return NoteSourcesSettings{TRY(r.boolean("showSources"))};
}

// One bad item fails the whole list. An empty array is accepted here; how many sources a group may
// have is checked in NoteSourcesBatchInput::validate().
Decoded<std::vector<EvidenceSource>> sources_from_json(const json& value) {
  if (!value.is_array()) return std::unexpected(DecodeError("invalid type: expected a list of sources"));
  std::vector<EvidenceSource> out;
  out.reserve(value.size());
  for (const json& item : value) out.push_back(TRY(evidence_source_from_json(item)));
  return out;
}

nlohmann::ordered_json to_json(const std::vector<EvidenceSource>& sources) {
  // Starts as an array so that no sources are written as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const EvidenceSource& s : sources) out.push_back(notes::to_json(s));
  return out;
}

// Decodes without judging the values: a version of 0 or an empty group passes here and is refused
// by validate().
Decoded<NoteSourcesBatchInput> NoteSourcesBatchInput::from_json(const json& value) {
  const auto r =
      TRY(domain::FieldReader::open(value, {{"sessionId"}, {"version", true}, {"sourceRevision"}, {"groups"}}));
  NoteSourcesBatchInput input;
  input.session_id = TRY(r.string("sessionId"));
  input.version = TRY(optional_version_int64(r, "version"));
  input.source_revision = TRY(r.int64("sourceRevision"));
  const json* groups = TRY(r.required("groups"));
  if (!groups->is_array()) return std::unexpected(DecodeError("invalid type: `groups` must be an array"));
  for (const json& group : *groups) input.groups.push_back(TRY(sources_from_json(group)));
  return input;
}

Result<std::string> NoteSourcesBatchInput::validate() const {
  std::string id = TRY(validate_uuid_id(session_id, "Session ID"));
  // A version may be missing but, if given, starts at 1; the revision may be 0; between 1 and 80
  // groups are allowed.
  if ((version && *version < 1) || source_revision < 0 || groups.empty() || groups.size() > kGroupLimit) {
    return refuse(kSourcesRefusal);
  }
  // Borrows the groups from this input to find repeats; nothing is copied.
  ListSet seen;
  for (const auto& group : groups) {
    const bool sized = group.size() == 1 || group.size() == 2;
    bool well_formed = true;
    for (const EvidenceSource& s : group) well_formed = well_formed && s.is_well_formed();
    // The size test comes first so that group[1] is read only when there are two sources.
    const bool distinct = group.size() != 2 || group[0] != group[1];
    // A group has one source or two different ones, and no group may occur twice. [a, b] beside
    // [b, a] passes because order counts; [a, a] or a second [a] is refused. The insert stands
    // last, so only groups that passed the other tests enter the set.
    if (!sized || !well_formed || !distinct || !seen.insert(&group).second) return refuse(kSourcesRefusal);
  }
  return id;
}

Decoded<NoteSourceContextInput> NoteSourceContextInput::from_json(const json& value) {
  const auto r =
      TRY(domain::FieldReader::open(value, {{"sessionId"}, {"version", true}, {"sourceRevision"}, {"lineId"}}));
  NoteSourceContextInput input;
  input.session_id = TRY(r.string("sessionId"));
  input.version = TRY(optional_version_int64(r, "version"));
  input.source_revision = TRY(r.int64("sourceRevision"));
  input.line_id = TRY(r.string("lineId"));
  return input;
}

Result<std::string> NoteSourceContextInput::validate() const {
  std::string id = TRY(validate_uuid_id(session_id, "Session ID"));
  // Builds a temporary transcript source from the id, so a line id here meets the same form rule
  // as one inside a source group.
  if ((version && *version < 1) || source_revision < 0 || !EvidenceSource::transcript_line(line_id).is_well_formed()) {
    return refuse(kContextRefusal);
  }
  return id;
}

// Writes only the fields that belong to the row's kind, with "kind" telling the reader which to
// expect. A stale row carries its source alone, without text or an edited flag.
nlohmann::ordered_json NoteSourceRow::to_json() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::TranscriptLine:
      out["kind"] = "transcriptLine";
      out["lineId"] = line_id;
      out["text"] = text;
      out["speaker"] = session::to_json(speaker);
      out["speakerIdentityChecked"] = speaker_identity_checked;
      out["startSeconds"] = start_seconds;
      out["endSeconds"] = end_seconds;
      out["editedSinceDraft"] = edited_since_draft;
      break;
    case Kind::RecapSentence:
      out["kind"] = "recapSentence";
      out["index"] = index;
      out["text"] = text;
      out["editedSinceDraft"] = edited_since_draft;
      break;
    case Kind::Stale:
      out["kind"] = "stale";
      out["source"] = notes::to_json(source);
      break;
  }
  return out;
}

nlohmann::ordered_json NoteSourceGroup::to_json() const {
  nlohmann::ordered_json out;
  // The qualified name is needed: a plain to_json would find this member function, which hides the
  // free one.
  out["sources"] = notes::to_json(sources);
  // Set before the loop so that a group without rows still has "rows": [].
  out["rows"] = nlohmann::ordered_json::array();
  for (const NoteSourceRow& row : rows) out["rows"].push_back(row.to_json());
  return out;
}

// Both keys are always written, with null where there is no neighbouring row.
nlohmann::ordered_json NoteSourceContext::to_json() const {
  nlohmann::ordered_json out;
  out["before"] = before ? before->to_json() : nlohmann::ordered_json(nullptr);
  out["after"] = after ? after->to_json() : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace talvorin::domain::notes
