// Note documents for the document tests: a header and rich-text trees built as JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace speech::testing {

using nlohmann::json;

// Builds the JSON notes the document tests use as input: a complete header for a draft, and a tree
// in which text nodes sit inside typed nodes. Content flows from text through paragraph or node
// into note, and json_bytes turns the result into the bytes a request carries.
inline json note_header() {
  return {{"clinician", {{"name", "Dr Ana Reyes"}, {"role", "Clinical psychologist"}}},
          {"personLabel", "client"},
          {"personName", "Sam Okafor"},
          {"reference", "C-104"},
          {"sessionDate", "12 March 2026"},
          {"sessionType", "Individual"},
          {"durationSeconds", 3000},
          {"formatName", "SOAP"}};
}

// With null marks the node has no marks key at all, rather than an empty list.
inline json text(const std::string& value, json marks = nullptr) {
  json node = {{"type", "text"}, {"text", value}};
  if (!marks.is_null()) node["marks"] = std::move(marks);
  return node;
}

inline json node(const std::string& type, json content = json::array()) {
  return {{"type", type}, {"content", std::move(content)}};
}

inline json paragraph(const std::string& value) { return node("paragraph", json::array({text(value)})); }

inline json note(json content, json header = note_header()) {
  return {{"header", std::move(header)}, {"document", node("doc", std::move(content))}};
}

inline std::vector<std::uint8_t> json_bytes(const json& value) {
  const std::string text = value.dump();
  return {text.begin(), text.end()};
}

}  // namespace speech::testing
