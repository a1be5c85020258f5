/*
 * Writes the prepared brief, its lookup reply and the citation proof as JSON, with keys in a fixed
 * order. Nothing here reads them back. Only the lookup and the proof have a to_json form; the
 * brief and the proof lines are written as parts of those two, and the brief's message goes
 * through the writer of its own type.
 */
#include "domain/assistant/brief_records.hpp"

namespace talvorin::domain::assistant {

void write_json(JsonWriter& out, const PreparedBriefRecord& brief) {
  out.begin_object();
  field(out, "chatId", brief.chat_id);
  field(out, "clientId", brief.client_id);
  out.key("message");
  write_json(out, brief.message);
  out.end_object();
}

void write_json(JsonWriter& out, const PreparedBriefLookup& lookup) {
  out.begin_object();
  out.key("brief");
  // The key is written in both cases, with an explicit null when there is no brief, so a reader of
  // the reply can rely on it being present.
  if (lookup.brief) {
    write_json(out, *lookup.brief);
  } else {
    out.null();
  }
  field(out, "stale", lookup.stale);
  field(out, "staleReason", lookup.stale_reason);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantProofLine& line) {
  out.begin_object();
  field(out, "lineId", line.line_id);
  field(out, "speaker", line.speaker);
  field(out, "text", line.text);
  field(out, "startSeconds", line.start_seconds);
  field(out, "endSeconds", line.end_seconds);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantCitationProof& p) {
  out.begin_object();
  field(out, "sessionId", p.session_id);
  field(out, "sessionType", p.session_type);
  field(out, "sessionDate", p.session_date);
  field(out, "part", p.part);
  field(out, "label", p.label);
  field(out, "archived", p.archived);
  field(out, "changedSinceCited", p.changed_since_cited);
  field(out, "text", p.text);
  field(out, "sectionTitle", p.section_title);
  field(out, "sectionKey", p.section_key);
  field(out, "noteVersion", p.note_version);
  field(out, "lineId", p.line_id);
  field(out, "speaker", p.speaker);
  field(out, "startSeconds", p.start_seconds);
  field(out, "endSeconds", p.end_seconds);
  field(out, "hasAudio", p.has_audio);
  // The neighbouring lines are lists even though each holds at most one entry; a missing neighbour
  // is an empty list, not a null.
  write_list_field(out, "before", p.before);
  write_list_field(out, "after", p.after);
  out.end_object();
}

std::string to_json(const PreparedBriefLookup& lookup) {
  return write_text([&](JsonWriter& out) { write_json(out, lookup); });
}
std::string to_json(const AssistantCitationProof& proof) {
  return write_text([&](JsonWriter& out) { write_json(out, proof); });
}

}  // namespace talvorin::domain::assistant
