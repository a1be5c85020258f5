/*
 * Reads the model's final answer from JSON into typed blocks, builds the schema that offers the
 * same shape to the model, and gives the fixed wording of an answer without blocks. Reading goes
 * from the outside in: the kind picks the expected members, then each part passes through the same
 * tagged-record reader as the answer itself. The first failure ends the reading and comes back as
 * a reason text. The member tables serve both the object and the positional form, so their order
 * matters as much as their names.
 */
#include "domain/assistant/grounding/answer_record.hpp"

#include <algorithm>
#include <span>

#include "domain/assistant/grounding/tool_definitions.hpp"
#include "domain/json_input.hpp"
#include "domain/assistant/grounding/rejection.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

using Json = nlohmann::json;
using ReadFailure = std::unexpected<std::string>;

// Indexed by the value of AnswerKind, so the words must stay in the enumerators' order; after a
// swap as_str and answer_kind_from would still agree with each other, yet both name the wrong
// kind.
constexpr std::string_view kKindWords[] = {"sourced", "acknowledged", "cannot_browse", "not_established"};

ReadFailure read_failure(std::string reason) { return ReadFailure(std::move(reason)); }

std::expected<std::vector<std::string>, std::string> string_list(const Json& value) {
  if (!value.is_array()) return read_failure("expected an array of strings");
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return read_failure("expected a string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The members of a tagged record in declaration order, from the object or the positional form.
std::expected<std::pair<std::string, std::vector<const Json*>>, std::string> tagged_members(
    const Json& value, std::optional<std::span<const std::string_view>> (*members_of)(std::string_view)) {
  // Positional form: the kind, then the members without their names, so ["quote", "S1"] has size
  // 2, one member plus the kind.
  if (value.is_array()) {
    if (value.empty() || !value[0].is_string()) return read_failure("missing kind");
    const std::string kind = value[0].get<std::string>();
    const auto members = members_of(kind);
    if (!members) return read_failure("unknown kind");
    if (value.size() != members->size() + 1) return read_failure("wrong number of members");
    std::vector<const Json*> out;
    // Pointers into `value`, not copies: the caller must keep the parsed JSON alive while it uses
    // them.
    for (std::size_t i = 1; i < value.size(); ++i) out.push_back(&value[i]);
    return std::pair{kind, out};
  }
  if (!value.is_object()) return read_failure("expected an object");
  auto kind_member = value.find("kind");
  if (kind_member == value.end() || !kind_member->is_string()) return read_failure("missing kind");
  const std::string kind = kind_member->get<std::string>();
  const auto members = members_of(kind);
  if (!members) return read_failure("unknown kind");
  // An object's names are unique, so with the count right and each listed name found below,
  // nothing unlisted can be present. A paragraph has exactly 3 members, the kind included.
  if (value.size() != members->size() + 1) return read_failure("unknown or missing member");
  std::vector<const Json*> out;
  for (std::string_view name : *members) {
    auto it = value.find(std::string(name));
    if (it == value.end()) return read_failure("missing member");
    out.push_back(&*it);
  }
  return std::pair{kind, out};
}

// The order in these tables is the positional order and the index read_block uses: for prose,
// members[0] is the text and members[1] the source tags.
constexpr std::string_view kQuoteMembers[] = {"source_id"};
constexpr std::string_view kProseMembers[] = {"text", "source_ids"};
constexpr std::string_view kSourcedMembers[] = {"parts"};

std::optional<std::span<const std::string_view>> block_members(std::string_view kind) {
  if (kind == "quote") return kQuoteMembers;
  if (kind == "paragraph" || kind == "bullet") return kProseMembers;
  return std::nullopt;
}

std::optional<std::span<const std::string_view>> answer_members(std::string_view kind) {
  if (kind == "sourced") return kSourcedMembers;
  // The other kinds carry no members, which is an empty list and not nullopt: {"kind":
  // "acknowledged"} passes with size 1, while an unlisted word fails as an unknown kind.
  if (answer_kind_from(kind)) return std::span<const std::string_view>();
  return std::nullopt;
}

std::expected<AnswerBlock, std::string> read_block(const Json& value) {
  auto [kind, members] = TRY(tagged_members(value, block_members));
  if (kind == "quote") {
    if (!members[0]->is_string()) return read_failure("source_id must be a string");
    return QuoteBlock{members[0]->get<std::string>()};
  }
  // tagged_members has already fixed the member count for this kind, so members[0] and members[1]
  // exist. `open` keeps its default of false, as the arguments read here are whole.
  if (!members[0]->is_string()) return read_failure("text must be a string");
  return ProseBlock{members[0]->get<std::string>(), TRY(string_list(*members[1])), kind == "bullet"};
}

Json block_schema(std::string_view kind, Json properties) {
  Json required = Json::array({"kind"});
  // Collected before "kind" joins the properties, or it would be listed twice. Every property is
  // required: a paragraph gives kind, source_ids, text after sorting.
  for (const auto& [name, schema] : properties.items()) required.push_back(name);
  std::vector<std::string> sorted = required.get<std::vector<std::string>>();
  std::sort(sorted.begin(), sorted.end());
  properties["kind"] = {{"type", "string"}, {"enum", {std::string(kind)}}};
  return {{"type", "object"}, {"properties", properties}, {"required", sorted}, {"additionalProperties", false}};
}

Json answer_schema() {
  // These limits only tell the model what to send: read_block itself accepts an empty text or nine
  // source tags.
  const Json text = {{"type", "string"}, {"maxLength", 2000.0}, {"minLength", 1.0}};
  const Json source_ids = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 8.0}, {"minItems", 1.0}};
  const Json blocks = {{"oneOf",
                        {block_schema("quote", {{"source_id", {{"type", "string"}}}}),
                         block_schema("paragraph", {{"text", text}, {"source_ids", source_ids}}),
                         block_schema("bullet", {{"text", text}, {"source_ids", source_ids}})}}};
  // The same 20 as kStreamedParts in answer_stream.cpp, which rejects a longer list while it
  // streams; change both together.
  const Json parts = {{"type", "array"}, {"items", blocks}, {"maxItems", 20.0}, {"minItems", 1.0}};
  return {{"$schema", std::string(kDraft7Schema)},
          {"title", "Answer"},
          {"oneOf",
           {block_schema("sourced", {{"parts", parts}}), block_schema("acknowledged", Json::object()),
            block_schema("cannot_browse", Json::object()), block_schema("not_established", Json::object())}}};
}

}  // namespace

std::string_view as_str(AnswerKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::optional<AnswerKind> answer_kind_from(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kKindWords); ++i)
    if (kKindWords[i] == word) return static_cast<AnswerKind>(i);
  return std::nullopt;
}

std::optional<std::string_view> fixed_reply(AnswerKind kind, bool ready_acknowledgement) {
  switch (kind) {
    case AnswerKind::Sourced:
      return std::nullopt;
    case AnswerKind::Acknowledged:
      return ready_acknowledgement ? kReadyReply : kNotEstablishedReply;
    case AnswerKind::CannotBrowse:
      return kCannotBrowseReply;
    case AnswerKind::NotEstablished:
      return kNotEstablishedReply;
  }
  return kNotEstablishedReply;
}

std::expected<Answer, std::string> read_answer(std::string_view arguments) {
  auto value = domain::parse_text(arguments);
  if (!value) return read_failure(value.error());
  auto [kind, members] = TRY(tagged_members(*value, answer_members));
  // Dereferenced without a check because answer_members accepts only words that answer_kind_from
  // knows.
  Answer answer{*answer_kind_from(kind), {}};
  if (answer.kind == AnswerKind::Sourced) {
    if (!members[0]->is_array()) return read_failure("parts must be an array");
    // One bad part fails the whole answer. An empty array gives a sourced answer with no parts,
    // not an error.
    for (const auto& part : *members[0]) answer.parts.push_back(TRY(read_block(part)));
  }
  return answer;
}

std::expected<TranscriptExcerpt, std::string> read_transcript_excerpt(std::string_view json_text) {
  auto value = domain::parse_text(json_text);
  if (!value) return read_failure(value.error());
  auto fields = domain::FieldReader::open(*value, {{"speaker"}, {"words"}});
  if (!fields) return read_failure(fields.error());
  auto words = fields->string("words");
  if (!words) return read_failure(words.error());
  const Json& speaker_value = *fields->find("speaker");
  auto speaker = domain::FieldReader::open(speaker_value, {{"name", true}, {"role"}});
  if (!speaker) return read_failure(speaker.error());
  auto name = speaker->optional_string("name");
  auto role_word = speaker->string("role");
  if (!name) return read_failure(name.error());
  if (!role_word) return read_failure(role_word.error());
  auto role = excerpt_role_from(*role_word);
  // An unrecognised role word is an error; it does not fall back to ExcerptRole::Unknown.
  if (!role) return read_failure("unknown role");
  return TranscriptExcerpt{TranscriptSpeaker{std::move(*name), *role}, std::move(*words)};
}

Result<nlohmann::json> definition() {
  Json schema;
  // A JSON exception while the schema is built becomes an ordinary error result. The two passes
  // after it edit the schema in place, so they have to run before function_definition takes it.
  try {
    schema = answer_schema();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(unsupported());
  }
  normalize_sdk_schema_numbers(schema);
  compact_schema_metadata(schema);
  return function_definition(
      kFinalAnswerTool,
      "Return the final answer, following the system's grounding and citation rules. No surrounding prose.", schema);
}

}  // namespace talvorin::domain::assistant::grounding
