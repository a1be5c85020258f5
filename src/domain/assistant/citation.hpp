// A citation of record evidence in an assistant answer or drafted document, the evidence text
// shown to the model under a source id, and the evidence identity hash that ties the two.
// Plain values; the JSON forms are compact with keys in fixed order. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

struct AssistantCitation {
  std::string evidence_hash;  // 64 lowercase hex digits
  std::string source_id;      // "S" and decimal digits
  std::string label;
  std::string session_id;
  std::string part;  // "note", "summary", "transcript", ...
  std::optional<std::string> section_key;
  std::optional<std::int64_t> note_version;
  std::optional<std::string> line_id;
  std::optional<double> start_seconds;

  friend bool operator==(const AssistantCitation&, const AssistantCitation&) = default;
};

struct AssistantEvidence {
  std::string source_id;
  std::string text;

  friend bool operator==(const AssistantEvidence&, const AssistantEvidence&) = default;
};

void write_json(JsonWriter& out, const AssistantCitation& citation);
void write_json(JsonWriter& out, const AssistantEvidence& evidence);
std::string to_json(const AssistantCitation& citation);
std::string to_json(const AssistantEvidence& evidence);
std::string citations_json(const std::vector<AssistantCitation>& citations);
std::string evidence_json(const std::vector<AssistantEvidence>& evidence);

// Read from a cursor; the tree and text forms below read through these.
Decoded<AssistantCitation> read_citation(JsonCursor& in);
Decoded<AssistantEvidence> read_evidence(JsonCursor& in);
Decoded<std::vector<AssistantCitation>> read_citations(JsonCursor& in);
Decoded<std::vector<AssistantEvidence>> read_evidence_list(JsonCursor& in);
Decoded<AssistantCitation> citation_from_json(const Json& value);
Decoded<AssistantEvidence> evidence_from_json(const Json& value);
Decoded<std::vector<AssistantCitation>> citations_from_json(const Json& value);
Decoded<std::vector<AssistantEvidence>> evidence_list_from_json(const Json& value);
Decoded<AssistantCitation> read_citation(std::string_view text);
Decoded<std::vector<AssistantCitation>> read_citations(std::string_view text);

// The citation's identity text: its JSON with hash, source id and label blanked, and
// `startSeconds` in the plain-digit form below.
std::string identity_text(const AssistantCitation& citation);
// Shortest round-trip digits, as plain decimals from 0.00001 up to below 1e16 (a whole number keeps
// ".0": 3.0, 0.0) and beyond that as one digit, the further digits after a point, "e", the
// exponent's sign and digits (1e+16, 1.5e-6); a negative value starts with "-", a non-finite one
// is "null".
std::string identity_seconds_text(double value);

// SHA-256 over the citation's identity text, one 0x00 byte and
// the text: the same place of the same record with the same text has one identity whatever tag
// it was shown under. Fails only when the citation cannot be written.
Result<std::string> evidence_identity_hash(const AssistantCitation& citation, std::string_view text);

}  // namespace talvorin::domain::assistant
