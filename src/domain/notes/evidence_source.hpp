// EvidenceSource: the reference from a note statement to the material that supports it, a
// transcript line (by id) or a recap sentence (by index from 0). A plain value; equal sources
// hash equally so they can be kept in sets. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::notes {

inline constexpr std::uint32_t kRecapSentenceLimit = 8000;
inline constexpr std::size_t kLineIdLimit = 64;

struct EvidenceSource {
  enum class Kind : std::uint8_t { TranscriptLine, RecapSentence };

  Kind kind = Kind::TranscriptLine;
  std::string line_id;      // TranscriptLine only
  std::uint32_t index = 0;  // RecapSentence only

  static EvidenceSource transcript_line(std::string line_id) { return {Kind::TranscriptLine, std::move(line_id), 0}; }
  static EvidenceSource recap_sentence(std::uint32_t index) { return {Kind::RecapSentence, {}, index}; }

  // A line id that is a clean single line of 1..64 characters, returned unchanged by the
  // single-line rule; a recap index below 8,000.
  bool is_well_formed() const;

  friend bool operator==(const EvidenceSource&, const EvidenceSource&) = default;
};

// Compact JSON, `kind` first.
void append_json(std::string& out, const EvidenceSource& source);
std::string to_json_text(const EvidenceSource& source);
nlohmann::ordered_json to_json(const EvidenceSource& source);
// The tag may stand anywhere; the kind's one field is required and nothing else is accepted.
// A tagged array (tag first, then the field) is read as well.
domain::Decoded<EvidenceSource> evidence_source_from_json(const nlohmann::json& value);

struct EvidenceSourceHash {
  std::size_t operator()(const EvidenceSource& source) const noexcept {
    return source.kind == EvidenceSource::Kind::TranscriptLine ? std::hash<std::string_view>{}(source.line_id)
                                                               : std::hash<std::uint64_t>{}(source.index) ^ 0x9e3779b9u;
  }
};

}  // namespace talvorin::domain::notes
