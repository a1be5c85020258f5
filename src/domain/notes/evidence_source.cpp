#include "domain/notes/evidence_source.hpp"

#include "base/try.hpp"
#include "domain/notes/json_text.hpp"
#include "domain/single_line.hpp"

namespace talvorin::domain::note_evidence {

using json_input::Decoded;
using json_input::DecodeError;
using nlohmann::json;

namespace {

constexpr std::string_view kTranscriptLine = "transcriptLine";
constexpr std::string_view kRecapSentence = "recapSentence";

DecodeError unknown_kind(std::string_view word) {
  return "unknown variant `" + std::string(word) + "`, expected `transcriptLine` or `recapSentence`";
}

Decoded<std::uint32_t> read_index(const json& value) {
  const std::uint64_t index = TRY(json_input::as_uint64(value));
  if (index > 0xFFFFFFFFu) return std::unexpected(DecodeError("invalid value: integer out of range for u32"));
  return static_cast<std::uint32_t>(index);
}

Decoded<EvidenceSource> from_tagged_array(const json& value) {
  if (value.empty()) return std::unexpected(DecodeError("missing field `kind`"));
  const std::string tag = TRY(json_input::as_string(value[0]));
  if (tag != kTranscriptLine && tag != kRecapSentence) return std::unexpected(unknown_kind(tag));
  if (value.size() != 2) return std::unexpected(DecodeError("invalid length, expected 2 elements"));
  if (tag == kTranscriptLine) return EvidenceSource::transcript_line(TRY(json_input::as_string(value[1])));
  return EvidenceSource::recap_sentence(TRY(read_index(value[1])));
}

}  // namespace

bool EvidenceSource::is_well_formed() const {
  if (kind == Kind::RecapSentence) return index < kRecapSentenceLimit;
  if (line_id.empty()) return false;
  const auto clean = clean_single_line(line_id, kLineIdLimit, "Line ID");
  return clean && *clean == line_id;
}

void append_json(std::string& out, const EvidenceSource& source) {
  out.append(R"({"kind":)");
  if (source.kind == EvidenceSource::Kind::TranscriptLine) {
    note_json::write_string(out, kTranscriptLine);
    out.append(R"(,"lineId":)");
    note_json::write_string(out, source.line_id);
  } else {
    note_json::write_string(out, kRecapSentence);
    out.append(R"(,"index":)");
    note_json::write_integer(out, source.index);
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
  if (value.is_array()) return from_tagged_array(value);
  if (!value.is_object()) return std::unexpected(DecodeError("invalid type: expected an evidence source object"));
  const auto tag = value.find("kind");
  if (tag == value.end()) return std::unexpected(DecodeError("missing field `kind`"));
  const std::string kind = TRY(json_input::as_string(*tag));
  if (kind == kTranscriptLine) {
    const auto reader = TRY(json_input::FieldReader::open(value, {{"kind"}, {"lineId"}}));
    return EvidenceSource::transcript_line(TRY(reader.string("lineId")));
  }
  if (kind == kRecapSentence) {
    const auto reader = TRY(json_input::FieldReader::open(value, {{"kind"}, {"index"}}));
    return EvidenceSource::recap_sentence(TRY(read_index(*TRY(reader.required("index")))));
  }
  return std::unexpected(unknown_kind(kind));
}

}  // namespace talvorin::domain::note_evidence
