/*
 * Holds the words for each draft kind, checks and reads the recipient block, and writes draft rows
 * and full records as JSON. One table serves both directions: the word getters index it by enum
 * value, while the parsers search one of its columns. The `to_json` functions wrap the
 * `write_json` overloads, and the full record's writer calls further writers for its nested parts.
 * Key order in the output is simply the order of the calls.
 */
#include "domain/assistant/draft_records.hpp"

#include <array>

#include "domain/errors/assistant_error.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant {
namespace {

struct KindWords {
  AssistantDraftKind kind;
  std::string_view json;
  std::string_view stored;
  std::string_view title;
};

// Rows must stand in the enum's declaration order, because `words` uses the enum value as the
// index: `BetweenSessionSheet` is 3 and reads the fourth row. A new kind needs its row at the
// matching place and a larger array size.
constexpr std::array<KindWords, 4> kKinds{{
    {AssistantDraftKind::GpUpdate, "gpUpdate", "gp_update", "GP update letter"},
    {AssistantDraftKind::Referral, "referral", "referral", "Referral letter"},
    {AssistantDraftKind::SessionSummary, "sessionSummary", "session_summary", "Session summary for client"},
    {AssistantDraftKind::BetweenSessionSheet, "betweenSessionSheet", "between_session_sheet", "Between-session sheet"},
}};

// `kind` must be one of the declared enumerators; the index is not checked against the table's
// size.
const KindWords& words(AssistantDraftKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

constexpr std::string_view kRecipient = "RecipientFields";

// Empty text passes, so a recipient may be left blank. With `multi_line` off, a tab or line feed
// is refused like other control characters.
bool recipient_field_ok(std::string_view text, std::size_t limit, bool multi_line) {
  if (char_count(text) > limit) return false;
  bool ok = true;
  for_each_code_point(text, [&](char32_t c) {
    if (is_control(c) && !(multi_line && (c == U'\t' || c == U'\n'))) ok = false;
  });
  return ok;
}

}  // namespace

std::string_view json_word(AssistantDraftKind kind) { return words(kind).json; }
std::string_view stored_word(AssistantDraftKind kind) { return words(kind).stored; }
std::string_view document_title(AssistantDraftKind kind) { return words(kind).title; }

// Searches the JSON column only, so "gp_update" finds nothing here while "gpUpdate" does.
// "referral" is spelled alike in both columns and is accepted by either parser.
std::optional<AssistantDraftKind> parse_draft_kind_json(std::string_view word) {
  for (const KindWords& entry : kKinds) {
    if (entry.json == word) return entry.kind;
  }
  return std::nullopt;
}

std::optional<AssistantDraftKind> parse_draft_kind(std::string_view word) {
  for (const KindWords& entry : kKinds) {
    if (entry.stored == word) return entry.kind;
  }
  return std::nullopt;
}

Decoded<AssistantDraftKind> draft_kind_from_json(const Json& value) {
  // A value that is not a string fails here, before the lookup; a string outside the table gets
  // the unknown-variant error that names it.
  const std::string word = TRY(as_string(value));
  const auto kind = parse_draft_kind_json(word);
  if (!kind) return std::unexpected(unknown_variant(word));
  return *kind;
}

Status RecipientFields::validate() const {
  if (!recipient_field_ok(name, kRecipientNameLimit, false) ||
      !recipient_field_ok(organization, kRecipientOrganizationLimit, false) ||
      !recipient_field_ok(address, kRecipientAddressLimit, true)) {
    return fail(AssistantError::RecipientInvalid);
  }
  return {};
}

void write_json(JsonWriter& out, const RecipientFields& recipient) {
  out.begin_object();
  field(out, "name", recipient.name);
  field(out, "organization", recipient.organization);
  field(out, "address", recipient.address);
  out.end_object();
}

Decoded<RecipientFields> recipient_from_json(const Json& value) {
  // None of the three keys is marked optional, so a blank field has to be sent as an empty string.
  // Lengths and control characters are not looked at until `validate`.
  const FieldReader r = TRY(open_record(value, kRecipient, {{"name"}, {"organization"}, {"address"}}));
  RecipientFields recipient;
  recipient.name = TRY(at_key(kRecipient, "name", r.string("name")));
  recipient.organization = TRY(at_key(kRecipient, "organization", r.string("organization")));
  recipient.address = TRY(at_key(kRecipient, "address", r.string("address")));
  return recipient;
}

void write_json(JsonWriter& out, const AssistantDraftSummary& s) {
  out.begin_object();
  field(out, "id", s.id);
  field(out, "kind", json_word(s.kind));
  field(out, "sessionId", s.session_id);
  field(out, "clientName", s.client_name);
  field(out, "sessionDate", s.session_date);
  field(out, "recipientName", s.recipient_name);
  field(out, "createdAt", s.created_at);
  field(out, "updatedAt", s.updated_at);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantDraftRecord& d) {
  out.begin_object();
  // The key is written even without provenance, with null as its value, so the record's set of
  // keys stays the same for every draft.
  out.key("provenance");
  if (d.provenance) {
    write_json(out, *d.provenance);
  } else {
    out.null();
  }
  field(out, "id", d.id);
  field(out, "kind", json_word(d.kind));
  field(out, "sessionId", d.session_id);
  field(out, "sourceNoteVersion", d.source_note_version);
  out.key("recipient");
  write_json(out, d.recipient);
  out.key("document");
  // The document is first built as a JSON tree by the notes code, then handed to the writer as the
  // value of the key just written.
  out.tree(notes::summary::to_json(d.document));
  write_list_field(out, "citations", d.citations);
  field(out, "createdAt", d.created_at);
  field(out, "updatedAt", d.updated_at);
  out.end_object();
}

std::string to_json(const AssistantDraftSummary& summary) {
  return write_text([&](JsonWriter& out) { write_json(out, summary); });
}
std::string to_json(const AssistantDraftRecord& draft) {
  return write_text([&](JsonWriter& out) { write_json(out, draft); });
}

}  // namespace talvorin::domain::assistant
