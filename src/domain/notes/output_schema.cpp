/*
 * Builds the JSON schema that shapes a model's draft and sets how many statements each section may
 * hold. output_schema checks the source count and the format, then writes the text piece by piece,
 * offering either a draft with every section or a bare answer that nothing relevant was found. Its
 * upper limits come from section_statement_cap, which the output checks also call, so the two must
 * keep sharing that function to agree.
 */
#include "domain/notes/output_schema.hpp"

#include <array>
#include <string_view>

#include "core/base/try.hpp"
#include "domain/notes/json_text.hpp"

namespace talvorin::domain::notes::summary::generation {

using notes::NoteFormat;
using notes::NoteLength;
using notes::SectionSpec;

namespace {

struct FixedCap {
  std::string_view format, key;
  std::array<std::size_t, 3> caps;  // brief, standard, detailed
};

// Rows are matched on both format id and section key; a key changed on one side only falls
// silently to the shared budget below.
constexpr FixedCap kFixedCaps[] = {
    {"summary", "overview", {1, 2, 3}},
    {"summary", "keyThemes", {3, 4, 5}},
    {"summary", "clinicalObservations", {1, 2, 3}},
    {"summary", "currentStatus", {2, 4, 6}},
    {"summary", "discussionPoints", {2, 3, 4}},
    {"summary", "betweenSessions", {2, 3, 5}},
    {"soap", "subjective", {3, 5, 8}},
    {"soap", "objective", {1, 2, 3}},
    {"soap", "assessment", {2, 3, 5}},
    {"soap", "plan", {2, 3, 5}},
    {"dap", "data", {3, 5, 8}},
    {"dap", "assessment", {2, 3, 5}},
    {"dap", "plan", {2, 3, 5}},
    {"birp", "behaviour", {3, 4, 6}},
    {"birp", "intervention", {2, 3, 5}},
    {"birp", "response", {2, 3, 5}},
    {"birp", "plan", {2, 3, 5}},
    {"girp", "goals", {2, 4, 6}},
    {"girp", "intervention", {2, 3, 5}},
    {"girp", "response", {2, 3, 5}},
    {"girp", "plan", {2, 3, 5}},
};

constexpr std::pair<std::string_view, std::string_view> kMainSections[] = {
    {"summary", "overview"}, {"soap", "subjective"}, {"dap", "data"}, {"birp", "behaviour"}, {"girp", "goals"}};

// The enumerator values index the cap and budget arrays, so they must stay 0 to 2 in the order
// brief, standard, detailed; a fourth would read past the end.
std::size_t length_index(NoteLength length) { return static_cast<std::size_t>(length); }

std::string_view main_section_key(const NoteFormat& format) {
  for (const auto& [id, key] : kMainSections) {
    if (format.id == id) return key;
  }
  return format.sections.empty() ? std::string_view() : std::string_view(format.sections.front().key);
}

}  // namespace

std::size_t section_statement_cap(const NoteFormat& format, const SectionSpec& section) {
  for (const FixedCap& fixed : kFixedCaps) {
    if (format.id == fixed.format && section.key == fixed.key) return fixed.caps[length_index(format.length)];
  }
  // Also keeps the division below from dividing by zero.
  if (format.sections.empty()) return 2;
  constexpr std::size_t kBudget[] = {8, 12, 20};
  const std::size_t quotient = kBudget[length_index(format.length)] / format.sections.size();
  // Standard length with five sections gives 12 / 5 = 2, and detailed with two gives 10, held to
  // 8. The floor of 2 can exceed the budget: eight standard sections may total 16.
  return quotient < 2 ? 2 : quotient > 8 ? 8 : quotient;
}

std::size_t total_statements(const NoteFormat& format) {
  std::size_t total = 0;
  for (const SectionSpec& section : format.sections) total += section_statement_cap(format, section);
  return total;
}

Result<std::string> output_schema(const NoteFormat& format, bool recap, std::size_t source_count) {
  if (source_count > kSourceCountLimit) {
    return std::unexpected(WorkspaceError::validation("There is no supported source to draft."));
  }
  // The pattern fixes only a label's form. With 12 sources it still admits "L99", which
  // check_label later refuses. With no sources, cite stays required but must be an empty array.
  const std::string pattern = source_count == 0 ? "^$" : std::string("^") + (recap ? "R" : "L") + "[1-9][0-9]*$";
  TRY_VOID(format.validate());
  const std::string_view main_key = main_section_key(format);
  // The main key can come from the fixed table, so a format with a listed id may lack that
  // section.
  if (format.section(main_key) == nullptr) {
    return std::unexpected(WorkspaceError::validation("This note format is missing its main section."));
  }
  std::string out = R"({"$defs":{"statement":{"type":"object","properties":{"cite":{"items":{"pattern":)";
  notes::write_string(out, pattern);
  out += R"(,"type":"string"},"maxItems":)";
  out += source_count > 0 ? "2" : "0";
  out += R"(,"minItems":)";
  out += source_count > 0 ? "1" : "0";
  out += R"(,"type":"array"},"text":{"minLength":1,"type":"string"}},"required":["cite","text"],)"
         R"("additionalProperties":false}},"anyOf":[{"type":"object","properties":{"kind":{"const":"draft"})";
  for (const SectionSpec& section : format.sections) {
    out.push_back(',');
    notes::write_key(out, section.key);
    out += R"({"type":"array","minItems":)";
    // The main section needs at least one statement; the others may be empty arrays, though their
    // keys remain required.
    out += section.key == main_key ? "1" : "0";
    out += R"(,"maxItems":)";
    notes::write_integer(out, section_statement_cap(format, section));
    out += R"(,"items":{"$ref":"#/$defs/statement"}})";
  }
  out += R"(},"required":["kind")";
  for (const SectionSpec& section : format.sections) {
    out.push_back(',');
    notes::write_string(out, section.key);
  }
  out += R"(],"additionalProperties":false},{"additionalProperties":false,"properties":{"kind":)"
         R"({"const":"noRelevantInformation"}},"required":["kind"],"type":"object"}]})";
  // Measured on the finished text, since its length depends on the number of sections and their
  // keys.
  if (out.size() > kSchemaByteLimit) {
    return std::unexpected(WorkspaceError::validation("This note format is too large to draft."));
  }
  return out;
}

}  // namespace talvorin::domain::notes::summary::generation
