/*
 * Converts chat messages and their attached context to JSON, reads the attached context back, and
 * checks that a message's tool records agree with its provenance. Messages are only written here,
 * whereas a context goes both ways through the same key helper. The consistency check works on the
 * message in memory and takes no part in the JSON conversion.
 */
#include "domain/assistant/message_view.hpp"

#include <algorithm>
#include <set>

namespace talvorin::domain::assistant {
namespace {

constexpr std::string_view kContext = "AttachedContextDescriptor";

std::string_view kind_word(AttachedContextDescriptor::Kind kind) {
  return kind == AttachedContextDescriptor::Kind::ThisSession ? "thisSession" : "clientHistory";
}

// The writer and the reader both take the id's key from here, so the two stay in step when a kind
// changes.
std::string_view id_key(AttachedContextDescriptor::Kind kind) {
  return kind == AttachedContextDescriptor::Kind::ThisSession ? "session_id" : "client_id";
}

}  // namespace

std::string_view as_str(AssistantRole role) { return role == AssistantRole::User ? "user" : "assistant"; }

std::optional<AssistantRole> parse_role(std::string_view text) {
  if (text == "user") return AssistantRole::User;
  if (text == "assistant") return AssistantRole::Assistant;
  return std::nullopt;
}

void write_json(JsonWriter& out, const AttachedContextDescriptor& context) {
  out.begin_object();
  field(out, "kind", kind_word(context.kind));
  field(out, id_key(context.kind), context.id);
  out.end_object();
}

std::string to_json(const AttachedContextDescriptor& context) {
  return write_text([&](JsonWriter& out) { write_json(out, context); });
}

// The kind is looked up before the record is opened, because it decides which id key open_record
// is told to expect. So {"session_id":"s1","kind":"thisSession"} reads well although the kind
// comes last.
Decoded<AttachedContextDescriptor> attached_context_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(in_record(kContext, "invalid type: expected an object"));
  const auto kind_it = value.find("kind");
  if (kind_it == value.end()) return std::unexpected(in_record(kContext, "missing field `kind`"));
  const std::string word = TRY(at_key(kContext, "kind", as_string(*kind_it)));
  AttachedContextDescriptor context;
  if (word == "thisSession") {
    context.kind = AttachedContextDescriptor::Kind::ThisSession;
  } else if (word == "clientHistory") {
    context.kind = AttachedContextDescriptor::Kind::ClientHistory;
  } else {
    // An unknown kind is an error and never falls back to the default kind of the descriptor.
    return std::unexpected(in_record(kContext, unknown_variant(word)));
  }
  const std::string_view key = id_key(context.kind);
  const FieldReader r = TRY(open_record(value, kContext, {{"kind"}, {key}}));
  context.id = TRY(at_key(kContext, key, r.string(key)));
  return context;
}

Decoded<AttachedContextDescriptor> read_attached_context(std::string_view text) {
  return read_text(text, attached_context_from_json);
}

// A missing provenance or attached context is written as an explicit null, so both keys are
// present in the output whatever the message holds.
void write_json(JsonWriter& out, const AssistantMessageView& m) {
  out.begin_object();
  out.key("provenance");
  if (m.provenance) {
    write_json(out, *m.provenance);
  } else {
    out.null();
  }
  field(out, "id", m.id);
  field(out, "chatId", m.chat_id);
  field(out, "seq", m.seq);
  field(out, "role", as_str(m.role));
  field(out, "text", m.text);
  write_list_field(out, "toolCalls", m.tool_calls);
  write_list_field(out, "toolResults", m.tool_results);
  write_list_field(out, "citations", m.citations);
  out.key("attachedContext");
  if (m.attached_context) {
    write_json(out, *m.attached_context);
  } else {
    out.null();
  }
  field(out, "workflow", m.workflow);
  write_list_field(out, "sources", m.sources);
  field(out, "createdAt", m.created_at);
  out.end_object();
}

std::string to_json(const AssistantMessageView& message) {
  return write_text([&](JsonWriter& out) { write_json(out, message); });
}

bool has_consistent_tool_records(const AssistantMessageView& m) {
  // With no rounds to compare against, the answer depends only on there being no tool calls, and
  // the limits below are not reached.
  if (!m.provenance || m.provenance->tool_rounds.empty()) return m.tool_calls.empty();
  const AssistantProvenance& p = *m.provenance;
  // Both limits are inclusive: four rounds pass and five fail.
  if (p.tool_rounds.size() > kMaxToolRounds || p.source_ceiling > kMaxSourceCeiling) return false;
  // One set spans all the rounds, so an id repeated in a later round fails just as one repeated
  // within a round does. The views point into the message, which outlives the set.
  std::set<std::string_view> ids;
  for (const AssistantToolRound& round : p.tool_rounds) {
    for (const std::string& id : round.call_ids) {
      if (!ids.insert(id).second) return false;
      const auto same = [&](const auto& record) { return record.id == id; };
      const auto answers = [&](const ToolResultRecord& result) { return result.call_id == id; };
      if (std::ranges::count_if(m.tool_calls, same) != 1) return false;
      if (std::ranges::count_if(m.tool_results, answers) != 1) return false;
    }
  }
  // The loop proves that each listed id has its call and its result; the sizes then rule out
  // extras. If the rounds list only "a" but the calls are "a" and "b", the loop passes and 1
  // against 2 fails here.
  return ids.size() == m.tool_calls.size() && m.tool_results.size() == m.tool_calls.size();
}

}  // namespace talvorin::domain::assistant
