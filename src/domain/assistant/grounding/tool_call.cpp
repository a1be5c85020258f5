/*
 * Turns a tool name and an argument text written by the model into a typed AssistantToolCall, or
 * into one failure sentence. AssistantToolCall::parse bounds size and nesting, parses the JSON and
 * hands it to read_call, which checks members and types against the tool tables before taking
 * values out. validate then checks what the values mean: IDs, dates, limits, line windows and
 * query text. The order matters, since later steps dereference what earlier ones proved present.
 * The tables are constant, and the schema builder reads the same ones through record_tool_specs.
 */
#include "domain/assistant/grounding/tool_call.hpp"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "domain/identifier.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTooLong = "Record tool input is too long.";
constexpr std::string_view kNotJson = "Record tool arguments must be a JSON object.";
constexpr std::string_view kInvalid = "Record tool arguments are invalid.";
constexpr std::string_view kBadRecordId = "Use a valid record ID.";
constexpr std::string_view kBadDate = "Use dates in YYYY-MM-DD format.";
constexpr std::string_view kDateOrder = "Use dates in chronological order.";
constexpr std::string_view kListLimit = "List one to twenty sessions.";
constexpr std::string_view kLineWindow = "Read up to eighty transcript lines in chronological order.";
constexpr std::string_view kQuery = "Use a search of one to two hundred characters.";
constexpr std::string_view kSearchLimit = "Search for one to eight results.";

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxArgumentBytes = 16'384;
// The 127th nested bracket is accepted; the 128th makes nesting_within_limit return false.
constexpr std::size_t kMaxDepth = 127;
// Distance from first to last line, not a line count: both ends are included, so 79 gives eighty
// lines, such as 1 to 80.
constexpr std::uint64_t kWindowSpan = 79;

// The reader uses just the name, type and required flag of these entries. The bounds feed the
// schema, while validate_list compares against its own literals, so a new limit must be changed
// here, there and in the kListLimit sentence.
constexpr std::array kListArguments{
    ArgumentSpec{"client_id",
                 ArgumentType::Text,
                 false,
                 {},
                 {},
                 {},
                 {},
                 "Optional active client UUID; applies before retrieval."},
    ArgumentSpec{"date_from", ArgumentType::Text, false, {}, {}, {}, {}, {}},
    ArgumentSpec{"date_to", ArgumentType::Text, false, {}, {}, {}, {}, {}},
    ArgumentSpec{"limit", ArgumentType::Unsigned, false, 1, 20, {}, {}, {}},
};
constexpr std::array kReadArguments{
    ArgumentSpec{"session_id",
                 ArgumentType::Text,
                 true,
                 {},
                 {},
                 {},
                 {},
                 "Session UUID or an exact supplied source tag (S2 or [S2]). Never invent a reference."},
    ArgumentSpec{"part", ArgumentType::Part, true, {}, {}, {}, {}, {}},
    ArgumentSpec{"line_start",
                 ArgumentType::Unsigned,
                 false,
                 1,
                 {},
                 {},
                 {},
                 "First transcript line, one-based; at most 80 lines per read."},
    ArgumentSpec{"line_end",
                 ArgumentType::Unsigned,
                 false,
                 1,
                 {},
                 {},
                 {},
                 "Inclusive last line, no more than 79 after line_start."},
};
constexpr std::array kSearchArguments{
    ArgumentSpec{"query", ArgumentType::Text, true, {}, {}, 1, 200, {}},
    ArgumentSpec{"client_id", ArgumentType::Text, false, {}, {}, {}, {}, {}},
    ArgumentSpec{"date_from", ArgumentType::Text, false, {}, {}, {}, {}, {}},
    ArgumentSpec{"date_to", ArgumentType::Text, false, {}, {}, {}, {}, {}},
    ArgumentSpec{"limit", ArgumentType::Unsigned, false, 1, 8, {}, {}, {}},
};
// The order must match the alternatives of AssistantToolCall::call, because name() uses the
// variant index as a subscript into this array.
constexpr std::array kToolSpecs{
    ToolSpec{"list_sessions", kListArguments},
    ToolSpec{"read_session", kReadArguments},
    ToolSpec{"search_records", kSearchArguments},
};

std::unexpected<ToolCallFailure> tool_failure(std::string_view message) {
  return std::unexpected(ToolCallFailure(message));
}

// Nesting deeper than the reader allows is refused before parsing, as invalid JSON.
bool nesting_within_limit(std::string_view text) {
  // One pass without recursion, so deep input costs no stack here. Bracket kinds and missing
  // closers are left to Json::parse.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash shields the next character, so an escaped quote does not end the string and a
      // bracket after it still counts as text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached with depth above zero, so a stray closing bracket cannot wrap the unsigned
      // counter.
      --depth;
    }
  }
  return true;
}

// The reader of one tool's arguments: only declared members, each of its JSON type.
struct ArgumentValues {
  // Borrowed, not copied: the JSON object must outlive this reader, as it does within read_call.
  const Json& object;
  std::optional<std::string> text(std::string_view name) const {
    auto it = object.find(std::string(name));
    // Absent and null mean the same. For another type the get below would throw, so
    // argument_types_hold has to pass first.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  std::optional<std::uint64_t> number(std::string_view name) const {
    auto it = object.find(std::string(name));
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::uint64_t>();
  }
};

bool argument_types_hold(const ToolSpec& spec, const Json& arguments) {
  if (!arguments.is_object()) return false;
  for (const auto& [key, value] : arguments.items()) {
    const ArgumentSpec* found = nullptr;
    for (const auto& argument : spec.arguments)
      if (argument.name == key) found = &argument;
    // An undeclared member refuses the whole call, so a misspelt optional filter is not silently
    // dropped.
    if (!found) return false;
    // Null passes for any declared member at this point; the loop over required arguments below
    // refuses it where a value must exist.
    if (value.is_null()) continue;
    switch (found->type) {
      case ArgumentType::Text:
        if (!value.is_string()) return false;
        break;
      case ArgumentType::Unsigned:
        // The parser stores 20 as unsigned, -1 as signed and 20.0 as floating, so the last two are
        // refused.
        if (!value.is_number_unsigned()) return false;
        break;
      case ArgumentType::Part:
        if (!value.is_string() || !session_part_from(value.get<std::string>())) return false;
        break;
    }
  }
  for (const auto& argument : spec.arguments) {
    if (!argument.required) continue;
    auto it = arguments.find(std::string(argument.name));
    if (it == arguments.end() || it->is_null()) return false;
  }
  return true;
}

std::optional<AssistantToolCall> read_call(const Json& object) {
  // The contains tests also guard the const subscripts below, which in nlohmann::json must not be
  // given a missing key.
  if (!object.is_object() || object.size() != 2 || !object.contains("name") || !object.contains("arguments"))
    return std::nullopt;
  const Json& name = object["name"];
  if (!name.is_string()) return std::nullopt;
  const std::string tool = name.get<std::string>();
  const ToolSpec* spec = nullptr;
  for (const auto& candidate : kToolSpecs)
    if (candidate.name == tool) spec = &candidate;
  if (!spec) return std::nullopt;
  const Json& arguments = object["arguments"];
  if (!argument_types_hold(*spec, arguments)) return std::nullopt;
  const ArgumentValues values{arguments};
  if (tool == "list_sessions")
    return AssistantToolCall{ListSessionsCall{values.text("client_id"), values.text("date_from"),
                                              values.text("date_to"), values.number("limit")}};
  // These dereferences rest on argument_types_hold: both arguments are marked required, and the
  // part word was already matched. Making either optional in kReadArguments would call for a check
  // here.
  if (tool == "read_session")
    return AssistantToolCall{ReadSessionCall{*values.text("session_id"), *session_part_from(*values.text("part")),
                                             values.number("line_start"), values.number("line_end")}};
  // The name matched one of three specs and two are handled above, so this is search_records. A
  // further spec needs its own branch before this return.
  return AssistantToolCall{SearchRecordsCall{*values.text("query"), values.text("client_id"), values.text("date_from"),
                                             values.text("date_to"), values.number("limit")}};
}

std::expected<void, ToolCallFailure> check_record_id(const std::string& text) {
  if (!validate_uuid_id(text, "Record ID")) return tool_failure(kBadRecordId);
  return {};
}

bool calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  unsigned values[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < spans[i].second; ++k) {
      const char c = text[spans[i].first + k];
      if (c < '0' || c > '9') return false;
      values[i] = values[i] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  // Digits alone would admit impossible days; ok() consults the calendar, so 2024-02-29 passes
  // while 2023-02-29 does not.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(values[0])}, std::chrono::month{values[1]},
                                         std::chrono::day{values[2]}};
  return date.ok();
}

std::expected<void, ToolCallFailure> check_dates(const std::optional<std::string>& from,
                                                 const std::optional<std::string>& to) {
  if (from && !calendar_date(*from)) return tool_failure(kBadDate);
  if (to && !calendar_date(*to)) return tool_failure(kBadDate);
  // Comparing text gives date order because both strings have passed calendar_date and are
  // zero-padded, year first. Equal dates are allowed and mean a single day.
  if (from && to && *from > *to) return tool_failure(kDateOrder);
  return {};
}

std::expected<void, ToolCallFailure> check_line_window(const ReadSessionCall& call) {
  if (!call.line_start && !call.line_end) return {};
  // Line numbers apply to transcripts alone; giving either one for a note or summary is a failure,
  // not ignored.
  if (call.part != SessionPart::Transcript) return tool_failure(kLineWindow);
  if (call.line_start) {
    const std::uint64_t start = *call.line_start;
    if (start < 1) return tool_failure(kLineWindow);
    // With no end given, the widest window is assumed: start 5 gives end 84. Near the top of the
    // range the sum is pinned to UINT64_MAX, since wrapping would make end smaller than start and
    // refuse the call.
    const std::uint64_t end = call.line_end                      ? *call.line_end
                              : start > UINT64_MAX - kWindowSpan ? UINT64_MAX
                                                                 : start + kWindowSpan;
    if (end < start || end - start > kWindowSpan) return tool_failure(kLineWindow);
    return {};
  }
  if (*call.line_end < 1 || *call.line_end > kWindowSpan + 1) return tool_failure(kLineWindow);
  return {};
}

std::expected<void, ToolCallFailure> check_query(const std::string& query) {
  // Blank text is refused even when it has characters, and the limit of 200 counts characters
  // rather than bytes.
  if (trim(query).empty() || char_count(query) > 200 || has_control(query)) return tool_failure(kQuery);
  return {};
}

std::expected<void, ToolCallFailure> validate_list(const ListSessionsCall& call) {
  if (call.client_id) {
    auto checked = check_record_id(*call.client_id);
    if (!checked) return checked;
  }
  auto dates = check_dates(call.date_from, call.date_to);
  if (!dates) return dates;
  if (call.limit && (*call.limit < 1 || *call.limit > 20)) return tool_failure(kListLimit);
  return {};
}

std::expected<void, ToolCallFailure> validate_read(const ReadSessionCall& call) {
  // A tag such as S2 is accepted by form alone; whether it names a supplied source is not checked
  // here.
  if (!is_source_tag_form(call.session_id)) {
    auto checked = check_record_id(call.session_id);
    if (!checked) return checked;
  }
  return check_line_window(call);
}

std::expected<void, ToolCallFailure> validate_search(const SearchRecordsCall& call) {
  auto query = check_query(call.query);
  if (!query) return query;
  if (call.client_id) {
    auto checked = check_record_id(*call.client_id);
    if (!checked) return checked;
  }
  auto dates = check_dates(call.date_from, call.date_to);
  if (!dates) return dates;
  if (call.limit && (*call.limit < 1 || *call.limit > 8)) return tool_failure(kSearchLimit);
  return {};
}

// Merges the lambdas into one overload set for std::visit. A new call type without a matching
// lambda then fails to compile.
template <class... F>
struct ToolCallVisitor : F... {
  using F::operator()...;
};

}  // namespace

std::string_view as_str(SessionPart part) {
  switch (part) {
    case SessionPart::Note:
      return "note";
    case SessionPart::Summary:
      return "summary";
    case SessionPart::Transcript:
      return "transcript";
  }
  return "note";
}

// Goes through as_str, so each spelling is kept in one place. The match is exact: "Note" gives
// nullopt.
std::optional<SessionPart> session_part_from(std::string_view word) {
  for (SessionPart part : {SessionPart::Note, SessionPart::Summary, SessionPart::Transcript})
    if (as_str(part) == word) return part;
  return std::nullopt;
}

std::span<const ToolSpec> record_tool_specs() { return kToolSpecs; }

std::string_view AssistantToolCall::name() const { return kToolSpecs[call.index()].name; }

std::expected<AssistantToolCall, ToolCallFailure> AssistantToolCall::parse(std::string_view name,
                                                                           std::string_view arguments) {
  // Sizes are tested before the text is scanned or parsed, which bounds the work of the later
  // steps.
  if (name.size() > kMaxNameBytes || arguments.size() > kMaxArgumentBytes) return tool_failure(kTooLong);
  if (!nesting_within_limit(arguments)) return tool_failure(kNotJson);
  // The false argument turns off exceptions: malformed or empty text comes back as a discarded
  // value, tested next.
  Json value = Json::parse(arguments, nullptr, false);
  if (value.is_discarded()) return tool_failure(kNotJson);
  Json object = Json::object();
  object["name"] = std::string(name);
  object["arguments"] = std::move(value);
  auto call = read_call(object);
  if (!call) return tool_failure(kInvalid);
  auto valid = call->validate();
  if (!valid) return std::unexpected(std::move(valid).error());
  return std::move(*call);
}

// Works on the typed call alone, so one built directly in code can pass through the same checks as
// a parsed one.
std::expected<void, ToolCallFailure> AssistantToolCall::validate() const {
  return std::visit(ToolCallVisitor{[](const ListSessionsCall& c) { return validate_list(c); },
                                    [](const ReadSessionCall& c) { return validate_read(c); },
                                    [](const SearchRecordsCall& c) { return validate_search(c); }},
                    call);
}

bool is_source_tag_form(std::string_view text) {
  // Strips one bracket pair: "[S2]" becomes "S2", while "[[S2]]" still starts with a bracket and
  // fails below. "S" without digits fails on length.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.size() < 2 || text.front() != 'S') return false;
  for (const char c : text.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

BoundedContent bound_tool_content(std::string content) {
  if (content.size() <= kToolResultBytes) return {std::move(content), false};
  // Room for the marker is taken out of the budget first. The cut then steps back over UTF-8
  // continuation bytes, so a character straddling it is dropped whole and the result may end
  // slightly under the budget.
  std::size_t cut = kToolResultBytes - kToolResultCutMarker.size();
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  content.resize(cut);
  content.append(kToolResultCutMarker);
  return {std::move(content), true};
}

}  // namespace talvorin::domain::assistant::grounding
