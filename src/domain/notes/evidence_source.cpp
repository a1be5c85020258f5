/*
 * Checks evidence references and converts them to and from JSON, as appended text or as a JSON
 * value. Both writers put the kind first and then the one field that belongs to it, and reading is
 * left to the shared read_source.
 */
#include "domain/notes/evidence_source.hpp"

#include "core/base/try.hpp"
#include "domain/notes/json_text.hpp"
#include "domain/notes/json_view.hpp"
#include "domain/single_line.hpp"

namespace talvorin::domain::notes {

using domain::Decoded;
using domain::DecodeError;
using nlohmann::json;

namespace {

constexpr std::string_view kTranscriptLine = "transcriptLine";
constexpr std::string_view kRecapSentence = "recapSentence";

}  // namespace

bool EvidenceSource::is_well_formed() const {
  // Indexes count from 0, so 7,999 is the last accepted.
  if (kind == Kind::RecapSentence) return index < kRecapSentenceLimit;
  if (line_id.empty()) return false;
  const auto clean = clean_single_line(line_id, kLineIdLimit, "Line ID");
  // Cleaning serves only as a test: an id that it would alter is refused, not replaced.
  return clean && *clean == line_id;
}

// Appends to out without clearing it, so a caller can build a longer text around it.
void append_json(std::string& out, const EvidenceSource& source) {
  out.append(R"({"kind":)");
  if (source.kind == EvidenceSource::Kind::TranscriptLine) {
    notes::write_string(out, kTranscriptLine);
    out.append(R"(,"lineId":)");
    notes::write_string(out, source.line_id);
  } else {
    notes::write_string(out, kRecapSentence);
    out.append(R"(,"index":)");
    notes::write_integer(out, source.index);
  }
  out.push_back('}');
}

std::string to_json_text(const EvidenceSource& source) {
  std::string out;
  append_json(out, source);
  return out;
}

nlohmann::ordered_json to_json(const EvidenceSource& source) {
  nlohmann::ordered_json out;
  if (source.kind == EvidenceSource::Kind::TranscriptLine) {
    out["kind"] = kTranscriptLine;
    out["lineId"] = source.line_id;
  } else {
    out["kind"] = kRecapSentence;
    out["index"] = source.index;
  }
  return out;
}

Decoded<EvidenceSource> evidence_source_from_json(const json& value) {
  return notes::read_source<notes::TreeView>(value);
}

}  // namespace talvorin::domain::notes
