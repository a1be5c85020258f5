/*
 * Builds the JSON schema of the record tools from the specs the call reader uses, then reshapes it
 * into function definitions for the model. tool_call_schema wraps each tool as one "oneOf" entry
 * holding its name and its argument schema. assistant_tool_definitions runs the number and
 * metadata passes over that whole tree, then lifts the name and arguments out of each entry by
 * JSON pointer. The shape written by the first function and the pointers read by the second must
 * therefore change together.
 */
#include "domain/assistant/grounding/tool_definitions.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "domain/assistant/grounding/tool_call.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

constexpr std::string_view kNotPrepared = "The record tools could not be prepared.";
constexpr std::string_view kUnsupportedTool = "An unsupported record tool was declared.";

std::unexpected<WorkspaceError> tools_internal(std::string_view message) {
  return std::unexpected(WorkspaceError::internal(std::string(message)));
}

// The last return serves any name not matched before it, so callers must rule out unknown names
// first, as assistant_tool_definitions does.
std::string_view tool_description(std::string_view name) {
  if (name == "list_sessions")
    return "List up to twenty active sessions with client, date, type and status; metadata only.";
  if (name == "read_session")
    return "Read a stored note, saved summary, or at most eighty numbered transcript lines when supplied excerpts lack "
           "needed facts. Existing excerpt tags already support citations; do not re-read solely to obtain a "
           "citation.";
  return "Find directly citable local record excerpts using lexical and semantic retrieval. Each result includes "
         "readable evidence and its source tag. Answer from sufficient excerpts; read_session is only for missing "
         "detail. Optionally restrict client and dates; at most eight results.";
}

// Schema generation keeps declared bounds as floating values; the number pass makes them integers.
ToolJson argument_schema(const ArgumentSpec& argument) {
  ToolJson schema = ToolJson::object();
  switch (argument.type) {
    case ArgumentType::Text:
      schema["type"] = "string";
      break;
    case ArgumentType::Unsigned:
      schema["type"] = "integer";
      schema["format"] = "uint";
      // An absent minimum becomes 0, in line with the reader accepting unsigned numbers alone.
      schema["minimum"] = static_cast<double>(argument.minimum.value_or(0));
      if (argument.maximum) schema["maximum"] = static_cast<double>(*argument.maximum);
      break;
    case ArgumentType::Part:
      schema["type"] = "string";
      schema["enum"] = {"note", "summary", "transcript"};
      break;
  }
  if (argument.min_length) schema["minLength"] = *argument.min_length;
  if (argument.max_length) schema["maxLength"] = *argument.max_length;
  if (!argument.description.empty()) schema["description"] = std::string(argument.description);
  // Must follow the switch, because it wraps the type set there: an optional text becomes
  // ["string","null"]. This agrees with argument_types_hold, which lets null stand for an absent
  // optional argument.
  if (!argument.required) schema["type"] = ToolJson::array({schema["type"], "null"});
  return schema;
}

ToolJson arguments_schema(const ToolSpec& tool) {
  ToolJson properties = ToolJson::object();
  ToolJson required = ToolJson::array();
  for (const auto& argument : tool.arguments) {
    properties[std::string(argument.name)] = argument_schema(argument);
    if (argument.required) required.push_back(std::string(argument.name));
  }
  std::vector<std::string> names = required.get<std::vector<std::string>>();
  // Sorted so that the list does not depend on declaration order: read_session declares session_id
  // before part, yet lists part first.
  std::sort(names.begin(), names.end());
  // Refusing additional properties tells the model the same rule that argument_types_hold enforces
  // on undeclared members.
  ToolJson schema = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
  // Left out when empty, as for list_sessions, whose arguments are all optional.
  if (!names.empty()) schema["required"] = names;
  return schema;
}

void compact_each_member(ToolJson& value, std::string_view key) {
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_object()) return;
  // The keys at this level are names chosen by the schema, not keywords, so they are kept and just
  // their values are compacted. A property called "title" would survive.
  for (auto& [name, member] : it->items()) compact_schema_metadata(member);
}

void compact_each_element(ToolJson& value, std::string_view key) {
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_array()) return;
  for (auto& element : *it) compact_schema_metadata(element);
}

}  // namespace

ToolJson tool_call_schema() {
  ToolJson variants = ToolJson::array();
  for (const auto& tool : record_tool_specs()) {
    variants.push_back(
        {{"type", "object"},
         {"properties",
          {{"name", {{"type", "string"}, {"enum", {std::string(tool.name)}}}}, {"arguments", arguments_schema(tool)}}},
         {"required", {"arguments", "name"}},
         {"additionalProperties", false}});
  }
  return {{"$schema", std::string(kDraft7Schema)}, {"title", "AssistantToolCall"}, {"oneOf", variants}};
}

ToolJson function_definition(std::string_view name, std::string_view description, ToolJson parameters) {
  return {{"type", "function"},
          {"function",
           {{"name", std::string(name)}, {"description", std::string(description)}, {"parameters", parameters}}}};
}

Result<std::vector<ToolJson>> assistant_tool_definitions(bool include_search) {
  ToolJson root = tool_call_schema();
  // Both passes run on the root before anything is copied out, so each definition receives
  // finished parts. Bounds such as 20.0 are whole integers by then.
  normalize_sdk_schema_numbers(root);
  compact_schema_metadata(root);
  auto variants = root.find("oneOf");
  if (variants == root.end() || !variants->is_array()) return tools_internal(kNotPrepared);
  std::vector<ToolJson> definitions;
  for (const auto& entry : *variants) {
    const auto name_pointer = ToolJson::json_pointer("/properties/name/enum/0");
    // The at call throws on a missing path, so contains is asked first and the failure becomes an
    // error result.
    if (!entry.contains(name_pointer) || !entry.at(name_pointer).is_string()) return tools_internal(kNotPrepared);
    const std::string name = entry.at(name_pointer).get<std::string>();
    // Skipping comes before the check for unsupported names, so leaving search out is not an
    // error. An unknown name, by contrast, fails the whole list.
    if (name == "search_records" && !include_search) continue;
    if (name != "list_sessions" && name != "read_session" && name != "search_records")
      return tools_internal(kUnsupportedTool);
    const auto arguments_pointer = ToolJson::json_pointer("/properties/arguments");
    if (!entry.contains(arguments_pointer)) return tools_internal(kNotPrepared);
    definitions.push_back(function_definition(name, tool_description(name), entry.at(arguments_pointer)));
  }
  return definitions;
}

void compact_schema_metadata(ToolJson& value) {
  // Ends the recursion on booleans such as "additionalProperties": false, which are left as they
  // are.
  if (!value.is_object()) return;
  value.erase("title");
  value.erase("$schema");
  for (std::string_view key : {"properties", "$defs", "definitions", "patternProperties"})
    compact_each_member(value, key);
  // These keywords hold one schema directly, whereas the groups before and after hold maps and
  // arrays of schemas. Values under other keys, such as "enum", are data and are not entered.
  for (std::string_view key : {"items", "additionalProperties", "not", "if", "then", "else"}) {
    auto it = value.find(std::string(key));
    if (it != value.end()) compact_schema_metadata(*it);
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf", "prefixItems"}) compact_each_element(value, key);
}

void normalize_sdk_schema_numbers(ToolJson& value) {
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) normalize_sdk_schema_numbers(element);
    return;
  }
  if (!value.is_number_float()) return;
  const double number = value.get<double>();
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  // The upper bound is exclusive because 2^63 is one past the largest signed 64-bit value; the
  // lower bound, -2^63, is itself representable. Fractions, infinities and NaN stay floating.
  if (!std::isfinite(number) || number != std::trunc(number) || number < kLow || number >= kHigh) return;
  if (number >= 0) {
    // Assigning replaces the stored JSON type too, so 20.0 is written out as 20.
    value = static_cast<std::uint64_t>(number);
  } else {
    value = static_cast<std::int64_t>(number);
  }
}

}  // namespace talvorin::domain::assistant::grounding
