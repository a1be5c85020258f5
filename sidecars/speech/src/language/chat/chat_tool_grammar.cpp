/*
 * Builds the grammar for a tool-using answer in two steps joined by a JSON text. tool_structure
 * checks the permissions and tools, narrows the final-answer alternatives with restrict_sources
 * and writes the permitted replies as a tree of tags, choices and sequences. grammar_of parses
 * that text and lets one Assembler walk the tree, children first, collecting GBNF rules under
 * names from a shared counter. A malformed tool or schema ends in the invalid() failure, while an
 * alternative that merely lacks its sources is left out.
 */
#include "language/chat/chat_tool_grammar.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "language/language_model_generator.hpp"

namespace speech::language::chat {
namespace {

using nlohmann::json;
using Code = frames::LanguageModelFailure;

frames::Failure invalid() { return frames::Failure::of(Code::InvalidRequest); }

// "S", a digit from 1 to 9, then at most six more digits: "S1" and "S9999999" pass, "S0", "S01"
// and "s1" do not. With no leading zero, one number has one spelling.
bool quote_id_ok(const std::string& id) {
  if (id.size() < 2 || id.size() > 8 || id[0] != 'S' || id[1] < '1' || id[1] > '9') return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes its own copy because sorting reorders it; adjacent_find sees duplicates only once equal
// ids are neighbours.
bool unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Rebuilds the value without its "maxLength" keys at every depth of objects and arrays; scalars
// come back as they are.
json strip_bounds(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "maxLength") out[it.key()] = strip_bounds(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(strip_bounds(e));
    return out;
  }
  return v;
}

// The schema limited to the allowed sources; none when it cannot be satisfied with them.
frames::Result<std::optional<json>> restrict_sources(const json& schema, const std::vector<std::string>& quotes,
                                                     const std::vector<std::string>& prose) {
  using Out = std::optional<json>;
  // There are three outcomes: a failure for a malformed schema, an empty optional for one the
  // sources cannot satisfy, and the narrowed copy. While quotes exist, a branch whose "kind" can
  // only be "acknowledged" is dropped; with no quotes it stays available.
  if (!quotes.empty()) {
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) {
      auto kind = props->find("kind");
      if (kind != props->end() && kind->is_object() && kind->contains("enum") &&
          (*kind)["enum"] == json::array({"acknowledged"}))
        return Out{};
    }
  }
  json out = json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (key == "properties" && value.is_object()) {
      json properties = json::object();
      for (auto p = value.begin(); p != value.end(); ++p) {
        // A property schema may legally be a bare true or false, but this code needs an object to
        // edit, so anything else fails the whole request and not just this branch.
        if (!p.value().is_object()) return invalid();
        json property = p.value();
        if (p.key() == "source_ids") {
          // The list of sources draws on the prose ids alone. Without any, or without an "items"
          // object to hold the enum, the branch is dropped.
          if (prose.empty() || property.empty() || !property.contains("items") || !property["items"].is_object())
            return Out{};
          // The enum of permitted ids takes the place of the pattern, so the item is described by
          // one rule and not by two that must agree.
          property["items"].erase("pattern");
          property["items"]["enum"] = prose;
        } else if (p.key() == "source_id") {
          // A single source may be any quote id, including those that are not prose ids.
          if (quotes.empty()) return Out{};
          property.erase("pattern");
          property["enum"] = quotes;
        }
        auto restricted = TRY(restrict_sources(property, quotes, prose));
        // One property that cannot be satisfied drops the schema around it, whether or not
        // "required" lists that property.
        if (!restricted) return Out{};
        properties[p.key()] = std::move(*restricted);
      }
      out[key] = std::move(properties);
    } else if (value.is_object()) {
      auto restricted = TRY(restrict_sources(value, quotes, prose));
      if (!restricted) return Out{};
      out[key] = std::move(*restricted);
    } else if (value.is_array() && !value.empty() &&
               std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); })) {
      // An array made up of objects is treated as a list of schemas and filtered one by one. With
      // no prose ids, a "oneOf" of two branches where one has "source_ids" keeps just the other.
      json kept = json::array();
      for (const auto& e : value) {
        auto restricted = TRY(restrict_sources(e, quotes, prose));
        if (restricted) kept.push_back(std::move(*restricted));
      }
      // A choice with no branch left cannot be met, so the loss passes up to the caller, which may
      // drop its own branch in turn.
      if ((key == "oneOf" || key == "anyOf") && kept.empty()) return Out{};
      out[key] = std::move(kept);
    } else {
      out[key] = value;
    }
  }
  return Out{std::move(out)};
}

// Describes one call as fixed opening text, schema-bound arguments and fixed closing text. The "}"
// in the end string closes the object that the begin string opens. A tool named "a/b" is written
// as "a\/b" in the opening.
json tag_of(const std::string& name, const json& schema) {
  // A bare JSON string with "/" escaped, as the call's opening is written.
  std::string quoted = json(name).dump();
  std::string escaped;
  for (char c : quoted) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  return {{"type", "tag"},
          {"begin", std::string("<tool_call>\n{\"name\": ") + escaped + ", \"arguments\": "},
          {"content",
           {{"type", "json_schema"},
            {"json_schema", schema},
            {"any_whitespace", false},
            {"separators", json::array({",", ":"})}}},
          {"end", json::array({"}\n</tool_call>"})}};
}

// GBNF assembly: every schema's rules renamed under a prefix of their own so that several
// schemas live in one grammar.
struct Assembler {
  // Finished rule lines, children before the rules that use them. The order carries no meaning in
  // GBNF, where a rule may refer to a later one.
  std::vector<std::string> rules;
  // One counter serves every stem, so a choice of two tags yields s0, tag1, s2, tag3 and alt4, and
  // no number is used twice.
  int next = 0;

  // Quotes text as a GBNF literal. Backslashes are doubled, so the "\/" of a tool name still
  // matches a backslash and a slash in the output. Other bytes, UTF-8 included, are copied
  // unchanged.
  static std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  std::string fresh(const std::string& stem) { return stem + std::to_string(next++); }

  // The schema's grammar with its rules renamed; gives the renamed root.
  frames::Result<std::string> schema(const json& s) {
    auto grammar = compact_json_grammar(s.dump());
    if (!grammar) return invalid();
    // Schema rules carry a hyphenated prefix such as "s0-", which keeps them apart from names like
    // "tag1" and from the grammar's own "root".
    const std::string prefix = fresh("s") + "-";
    // Names are gathered over the whole text before any body is renamed, because a body may
    // mention a rule defined further down.
    std::set<std::string> names;
    std::vector<std::pair<std::string, std::string>> parsed;
    std::size_t begin = 0;
    const std::string& text = *grammar;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(begin, end - begin);
      begin = end + 1;
      const auto sep = line.find(" ::= ");
      if (sep == std::string::npos) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        return invalid();  // a rule across lines
      }
      names.insert(line.substr(0, sep));
      parsed.emplace_back(line.substr(0, sep), line.substr(sep + 5));
    }
    for (auto& [name, body] : parsed) rules.push_back(prefix + name + " ::= " + rename(body, names, prefix));
    // The caller refers to the prefixed root by name, so a grammar without one would leave a
    // dangling reference.
    if (!names.contains("root")) return invalid();
    return prefix + "root";
  }

  // Prefixes the rule names in a body, copying quoted literals, character classes and repetition
  // counts whole. With prefix "s0-" and a rule named string, the body string "string" [a-z]
  // becomes s0-string "string" [a-z].
  static std::string rename(const std::string& body, const std::set<std::string>& names, const std::string& prefix) {
    std::string out;
    std::size_t i = 0;
    while (i < body.size()) {
      const char c = body[i];
      if (c == '"' || c == '[') {
        const char close = c == '"' ? '"' : ']';
        // A backslash skips the character after it too, so an escaped quote or bracket does not
        // end the literal or class early.
        std::size_t j = i + 1;
        while (j < body.size() && body[j] != close) j += body[j] == '\\' ? 2 : 1;
        out.append(body, i, j + 1 - i);
        i = j + 1;
      } else if (c == '{') {
        const std::size_t j = body.find('}', i);
        out.append(body, i, j + 1 - i);
        i = j + 1;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
        // The longest run of name characters is compared as one word, so a rule called string does
        // not match inside string-char.
        std::size_t j = i;
        while (j < body.size() &&
               (std::isalnum(static_cast<unsigned char>(body[j])) || body[j] == '-' || body[j] == '_'))
          ++j;
        const std::string word = body.substr(i, j - i);
        out += names.contains(word) ? prefix + word : word;
        i = j;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

  // One element of the format; gives the rule name standing for it.
  frames::Result<std::string> element(const json& e) {
    // A missing type reads as empty and falls through to the refusal at the end. The at() and
    // get() calls below throw on a missing or mistyped member, which grammar_of turns into the
    // same failure.
    const std::string type = e.value("type", "");
    if (type == "tag") {
      // A tag becomes one rule with one closing literal, so an "end" list of any other length is
      // refused.
      const auto& content = e.at("content");
      if (content.value("type", "") != "json_schema" || !e.at("end").is_array() || e.at("end").size() != 1)
        return invalid();
      const std::string root = TRY(schema(content.at("json_schema")));
      const std::string name = fresh("tag");
      rules.push_back(name + " ::= " + literal(e.at("begin").get<std::string>()) + " " + root + " " +
                      literal(e.at("end")[0].get<std::string>()));
      return name;
    }
    if (type == "const_string") {
      const std::string name = fresh("text");
      rules.push_back(name + " ::= " + literal(e.at("value").get<std::string>()));
      return name;
    }
    if (type == "or" || type == "sequence") {
      std::vector<std::string> parts;
      // Children are converted first and leave only a rule name here, so the parts can be joined
      // with " | " or a space and need no parentheses: alt4 ::= tag1 | tag3.
      for (const auto& inner : e.at("elements")) parts.push_back(TRY(element(inner)));
      if (parts.empty()) return invalid();
      std::string bodytext;
      for (std::size_t k = 0; k < parts.size(); ++k) bodytext += (k ? (type == "or" ? " | " : " ") : "") + parts[k];
      const std::string name = fresh(type == "or" ? "alt" : "seq");
      rules.push_back(name + " ::= " + bodytext);
      return name;
    }
    return invalid();
  }
};

}  // namespace

frames::Status validate_permissions(const SourcePermissions& p) {
  // The size limit comes before the sorting and the nested search below, and so bounds both.
  constexpr std::size_t kMaxIds = 2048;
  if (p.quote_ids.size() > kMaxIds || p.prose_ids.size() > kMaxIds || !unique(p.quote_ids) || !unique(p.prose_ids))
    return invalid();
  // Only quote ids are checked for their form; prose ids get the same guarantee by having to be
  // among them.
  if (!std::all_of(p.quote_ids.begin(), p.quote_ids.end(), quote_id_ok)) return invalid();
  for (const auto& id : p.prose_ids)
    if (std::find(p.quote_ids.begin(), p.quote_ids.end(), id) == p.quote_ids.end()) return invalid();
  return frames::ok();
}

frames::Result<std::string> tool_structure(const std::vector<json>& tools, const SourcePermissions& permissions,
                                           bool final_answer_only, bool require_tool_call) {
  TRY(validate_permissions(permissions));
  std::vector<std::string> quotes = permissions.quote_ids;
  std::vector<std::string> prose = permissions.prose_ids;
  // Sorted lists make the text independent of the order in which the ids arrived, so equal
  // permissions give equal descriptions.
  std::sort(quotes.begin(), quotes.end());
  std::sort(prose.begin(), prose.end());
  // Asking for the final answer alone makes sense only when a call is required, so the other
  // combination is refused.
  if (final_answer_only && !require_tool_call) return invalid();
  json lookups = json::array();
  json answers = json::array();
  std::set<std::string> seen;
  for (const auto& tool : tools) {
    if (!tool.is_object() || tool.empty()) return invalid();
    auto fn = tool.find("function");
    if (fn == tool.end() || !fn->is_object()) return invalid();
    auto name_it = fn->find("name");
    auto params_it = fn->find("parameters");
    if (name_it == fn->end() || !name_it->is_string() || params_it == fn->end() || !params_it->is_object())
      return invalid();
    const std::string name = name_it->get<std::string>();
    // Duplicates are refused before the filter below, so even a tool that is about to be skipped
    // must be well formed and have a name of its own.
    if (!seen.insert(name).second) return invalid();
    const json parameters = strip_bounds(*params_it);
    const bool final_answer = name == kFinalAnswerTool;
    if (final_answer_only && !final_answer) continue;
    if (!final_answer) {
      lookups.push_back(tag_of(name, parameters));
      continue;
    }
    // The final answer must offer a non-empty "oneOf". Each alternative becomes a separate tag
    // under the same tool name, which lets one be dropped without touching the others.
    auto one_of = parameters.find("oneOf");
    if (one_of == parameters.end() || !one_of->is_array() || one_of->empty()) return invalid();
    for (const auto& alternative : *one_of) {
      if (!alternative.is_object()) return invalid();
      auto restricted = TRY(restrict_sources(alternative, quotes, prose));
      if (restricted) answers.push_back(tag_of(name, *restricted));
    }
  }
  json format;
  // A required reply is either one final answer or one to four lookup calls, each separated by a
  // line break; the two kinds do not mix. For k = 3 the sequence has five elements: three lookups
  // and two breaks.
  if (require_tool_call) {
    json elements = answers;
    if (!lookups.empty()) {
      // The Assembler converts each occurrence anew, so a lookup tool's rules appear 1 + 2 + 3 + 4
      // = 10 times in the grammar, each under its own prefix.
      const json any_lookup = {{"type", "or"}, {"elements", lookups}};
      for (int k = 1; k <= 4; ++k) {
        json seq = json::array();
        for (int j = 0; j < k; ++j) {
          if (j) seq.push_back({{"type", "const_string"}, {"value", "\n"}});
          seq.push_back(any_lookup);
        }
        elements.push_back({{"type", "sequence"}, {"elements", seq}});
      }
    }
    if (elements.empty()) return invalid();
    format = {{"type", "or"}, {"elements", elements}};
  } else {
    // Without a required call, lookups and final answers are equal alternatives and plain text
    // remains possible.
    json tags = lookups;
    for (const auto& a : answers) tags.push_back(a);
    if (tags.empty()) return invalid();
    format = {{"type", "triggered_tags"},
              {"triggers", json::array({kToolCallOpen})},
              {"tags", tags},
              {"at_least_one", false},
              {"stop_after_first", false}};
  }
  const json description = {{"type", "structural_tag"}, {"format", format}};
  std::string text = description.dump(-1, ' ', false, json::error_handler_t::strict);
  // The limit counts the bytes of the whole compact description, ids included, and not of each
  // schema.
  if (text.size() > kSchemaLimitBytes) return invalid();
  return text;
}

frames::Result<ToolGrammar> grammar_of(const std::string& structure) {
  const json d = json::parse(structure, nullptr, false);
  if (d.is_discarded() || d.value("type", "") != "structural_tag" || !d.contains("format")) return invalid();
  Assembler a;
  ToolGrammar out;
  try {
    const json& format = d.at("format");
    std::string root;
    if (format.value("type", "") == "triggered_tags") {
      // From the opening tag on: one declared call. The decoder starts it at each opening and
      // drops it after the call; a token that closes the call may carry the line break after it.
      json alternatives = {{"type", "or"}, {"elements", format.at("tags")}};
      root = TRY(a.element(alternatives)) + " [ \\t\\n]*";
      out.lazy = true;
    } else {
      // A required format governs the answer from its first character, so lazy stays false and no
      // trailing blanks are added.
      root = TRY(a.element(format));
    }
    // This is the one unprefixed "root", the rule at which GBNF parsing starts.
    std::string gbnf = "root ::= " + root + "\n";
    for (const auto& r : a.rules) gbnf += r + "\n";
    out.gbnf = std::move(gbnf);
  } catch (const std::exception&) {
    return invalid();
  }
  return out;
}

}  // namespace speech::language::chat
