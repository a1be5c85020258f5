/*
 * Writes a note status as a JSON object tagged by `kind` and reads it back. Text and tree output
 * share one template, so both carry the same fields in the same order. Reading picks the
 * alternative from the tag and then refuses keys that belong to the other one.
 */
#include "domain/session/note_status.hpp"

#include "domain/json_fields.hpp"

namespace talvorin::domain::session {

template <JsonOutput Out>
void write_json(Out& out, const NoteStatus& status) {
  out.begin_object();
  if (const auto* draft = std::get_if<NoteDraft>(&status)) {
    field(out, "kind", "draft");
    // A draft without a finalised version leaves the key out, and the reader likewise takes a
    // missing key as no version.
    if (draft->latest_version) field(out, "latestVersion", *draft->latest_version);
  } else {
    const auto& finalised = std::get<NoteFinalised>(status);
    field(out, "kind", "finalised");
    field(out, "version", finalised.version);
    field(out, "finalisedAt", finalised.finalised_at);
  }
  out.end_object();
}
template void write_json(JsonWriter&, const NoteStatus&);
template void write_json(JsonBuilder&, const NoteStatus&);

nlohmann::ordered_json to_json(const NoteStatus& status) {
  return build_tree([&](JsonBuilder& out) { write_json(out, status); });
}

Result<NoteStatus> note_status_from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"kind", "latestVersion", "version", "finalisedAt"}, UnknownKeys::Refuse));
  const std::string kind = TRY(required_string(value, "kind"));
  if (kind == "draft") {
    // The first check admits the keys of both kinds because the kind is not known yet; this one
    // narrows them, so a draft carrying `version` is refused.
    TRY_VOID(require_object(value, {"kind", "latestVersion"}, UnknownKeys::Refuse));
    NoteDraft draft;
    if (const auto* latest = member(value, "latestVersion"))
      draft.latest_version = TRY(as_i64(*latest, "latestVersion"));
    return draft;
  }
  if (kind == "finalised") {
    TRY_VOID(require_object(value, {"kind", "version", "finalisedAt"}, UnknownKeys::Refuse));
    return NoteFinalised{TRY(required_i64(value, "version")), TRY(required_string(value, "finalisedAt"))};
  }
  return std::unexpected(decode_error("unknown note status `" + kind + "`"));
}

}  // namespace talvorin::domain::session
