// A client's prepared brief for the next session, the reply of its lookup with staleness and the
// proof shown for a saved citation. Written only; plain values, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assistant/message_view.hpp"
#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

inline constexpr std::string_view kStaleBriefReason =
    "New or updated records are available since this brief was prepared.";
inline constexpr std::string_view kUnassignedSpeaker = "Unassigned speaker";

struct PreparedBriefRecord {
  std::string chat_id;
  std::string client_id;
  AssistantMessageView message;  // the chat's assistant message of the "prepare" workflow
};

struct PreparedBriefLookup {
  std::optional<PreparedBriefRecord> brief;
  bool stale = false;
  std::optional<std::string> stale_reason;  // only when stale
};

struct AssistantProofLine {
  std::string line_id;
  std::string speaker;
  std::string text;
  double start_seconds = 0;
  double end_seconds = 0;

  friend bool operator==(const AssistantProofLine&, const AssistantProofLine&) = default;
};

struct AssistantCitationProof {
  std::string session_id;
  std::string session_type;  // display name
  std::string session_date;
  std::string part;
  std::string label;
  bool archived = false;
  bool changed_since_cited = false;
  std::string text;
  std::optional<std::string> section_title;
  std::optional<std::string> section_key;
  std::optional<std::int64_t> note_version;
  std::optional<std::string> line_id;
  std::optional<std::string> speaker;
  std::optional<double> start_seconds;
  std::optional<double> end_seconds;
  bool has_audio = false;
  std::vector<AssistantProofLine> before;  // at most one
  std::vector<AssistantProofLine> after;   // at most one
};

void write_json(JsonWriter& out, const PreparedBriefRecord& brief);
void write_json(JsonWriter& out, const PreparedBriefLookup& lookup);
void write_json(JsonWriter& out, const AssistantProofLine& line);
void write_json(JsonWriter& out, const AssistantCitationProof& proof);
std::string to_json(const PreparedBriefLookup& lookup);
std::string to_json(const AssistantCitationProof& proof);

}  // namespace talvorin::domain::assistant
