// The records and rules around evidence sources: the citation labels of a drafting prompt
// (L1.. for transcript lines, R1.. for recap sentences) and their map back to sources, the
// sources a document cites, the check that an edited draft cites only the draft's own source
// lists, the removal of review marks before a note leaves the editor, the source
// views of the page and the citation counts of a draft. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/session/session_speaker.hpp"
#include "domain/session/transcript_line.hpp"

namespace talvorin::domain::notes {

using notes::summary::EditorNode;

// Ordered by label text (so L10 sorts before L2); looked up by exact text.
struct SourceLabels {
  std::map<std::string, EvidenceSource, std::less<>> labels;

  static SourceLabels transcript(const std::vector<session::TranscriptLineRecord>& lines);
  static SourceLabels transcript_ids(const std::vector<std::string>& line_ids);
  // At most the first 8,000 sentences get a label.
  static SourceLabels recap(std::size_t sentences);

  const EvidenceSource* find(std::string_view label) const;
};

// The distinct sources, and the distinct source lists (as ordered sequences), of the document's
// evidence marks.
std::unordered_set<EvidenceSource, EvidenceSourceHash> document_sources(const EditorNode& document);
std::vector<std::vector<EvidenceSource>> document_source_lists(const EditorNode& document);

// Both documents pass `validate_document`, and every source list of the edited one is one of
// the draft's.
Status validate_edited_sources(const EditorNode& edited, const EditorNode& draft);

// Keeps only bold and italic marks; a text left without marks has no `marks` member.
void strip_review_metadata_for_export(EditorNode& document);

struct EvidenceCounts {
  std::uint64_t statements = 0;
  std::uint64_t cited_statements = 0;
  std::uint64_t dropped_citations = 0;
  std::uint64_t unknown_citations = 0;  // left out of the JSON when 0

  nlohmann::ordered_json to_json() const;
  static domain::Decoded<EvidenceCounts> from_json(const nlohmann::json& value);
  friend bool operator==(const EvidenceCounts&, const EvidenceCounts&) = default;
};

// One cited source as the page shows it now.
struct NoteSourceRow {
  enum class Kind { TranscriptLine, RecapSentence, Stale };
  Kind kind = Kind::Stale;
  std::string line_id;
  std::uint32_t index = 0;
  std::string text;
  session::SessionSpeakerRecord speaker;
  bool speaker_identity_checked = false;
  double start_seconds = 0;
  double end_seconds = 0;
  bool edited_since_draft = false;
  EvidenceSource source;  // Stale

  nlohmann::ordered_json to_json() const;
};

struct NoteSourceGroup {
  std::vector<EvidenceSource> sources;
  std::vector<NoteSourceRow> rows;

  nlohmann::ordered_json to_json() const;
};

struct NoteSourceContext {
  std::optional<NoteSourceRow> before;
  std::optional<NoteSourceRow> after;

  nlohmann::ordered_json to_json() const;
};

domain::Decoded<std::vector<EvidenceSource>> sources_from_json(const nlohmann::json& value);
nlohmann::ordered_json to_json(const std::vector<EvidenceSource>& sources);

}  // namespace talvorin::domain::notes
