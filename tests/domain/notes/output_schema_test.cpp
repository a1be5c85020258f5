/*
 * Checks the JSON schema that constrains a model's reply, together with the statement caps it is
 * built from. The caps come from a table for recognised built-in formats and otherwise from a
 * budget shared among the sections, and they end up as maxItems in the schema. The full schema is
 * compared as text once, which fixes member order too; later cases search for the fragment that
 * changes.
 */
#include "domain/notes/output_schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace talvorin::domain::notes::summary::generation {
namespace {

using notes::NoteFormat;
using notes::NoteLength;

// Keys run s1, s2 and so on, so they match no built-in section name and the caps must come from
// the budget.
NoteFormat custom(std::size_t sections, NoteLength length) {
  NoteFormat f{"0f8fad5b-d9cb-469f-a165-70867728950e", "Mine", {}, length, notes::PersonTerm::Client, 1};
  for (std::size_t i = 0; i < sections; ++i) {
    f.sections.push_back({false, false, "s" + std::to_string(i + 1), "T", notes::SectionKind::Prose, ""});
  }
  return f;
}

std::vector<std::size_t> caps(const NoteFormat& f) {
  std::vector<std::size_t> out;
  for (const auto& s : f.sections) out.push_back(section_statement_cap(f, s));
  return out;
}

TEST(StatementCap, FollowsTheTableOrTheLengthBudget) {
  NoteFormat soap = *notes::builtin_format("soap");
  EXPECT_EQ(caps(soap), (std::vector<std::size_t>{5, 2, 3, 3}));
  // Changing the length keeps a built-in format on its table: the first section goes from 5 to 3
  // or 8.
  soap.length = NoteLength::Brief;
  EXPECT_EQ(caps(soap), (std::vector<std::size_t>{3, 1, 2, 2}));
  soap.length = NoteLength::Detailed;
  EXPECT_EQ(caps(soap), (std::vector<std::size_t>{8, 3, 5, 5}));
  EXPECT_EQ(caps(*notes::builtin_format("summary")), (std::vector<std::size_t>{2, 4, 2, 4, 3, 3}));
  // Five Standard sections share 12, and 12 / 5 rounds down to 2.
  EXPECT_EQ(caps(custom(5, NoteLength::Standard)), std::vector<std::size_t>(5, 2));
  EXPECT_EQ(caps(custom(3, NoteLength::Detailed)), std::vector<std::size_t>(3, 6));
  // Eight sections still get 2 each, 16 in all, which is more than the Standard budget of 12.
  EXPECT_EQ(caps(custom(8, NoteLength::Brief)), std::vector<std::size_t>(8, 2));
  EXPECT_EQ(caps(custom(1, NoteLength::Detailed)), std::vector<std::size_t>(1, 8));
  // One foreign key is enough to take the format off the table, so its first section drops from 5
  // to an equal share.
  NoteFormat wrong_key = *notes::builtin_format("soap");
  wrong_key.sections[0].key = "data";
  EXPECT_EQ(section_statement_cap(wrong_key, wrong_key.sections[0]), 3u);  // 12 / 4
  EXPECT_EQ(total_statements(*notes::builtin_format("dap")), 11u);
}

TEST(OutputSchema, WritesTheWorkedExample) {
  // The count of 240 does not appear in the schema: the pattern fixes only the form of a label, so
  // L241 would match it.
  const auto schema = output_schema(*notes::builtin_format("soap"), false, 240);
  ASSERT_TRUE(schema) << schema.error().message();
  const std::string statement =
      R"({"type":"object","properties":{"cite":{"items":{"pattern":"^L[1-9][0-9]*$","type":"string"},"maxItems":2,"minItems":1,"type":"array"},"text":{"minLength":1,"type":"string"}},"required":["cite","text"],"additionalProperties":false})";
  const std::string section = R"({"type":"array","minItems":%d,"maxItems":%d,"items":{"$ref":"#/$defs/statement"}})";
  // The template serves as a printf format, so a literal percent sign added to it would have to be
  // doubled.
  const auto sec = [&](int min, int max) {
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, section.c_str(), min, max);
    return std::string(buffer);
  };
  // Only the first section has minItems 1, so a draft cannot be wholly empty; the upper limits are
  // the Standard caps 5, 2, 3 and 3.
  const std::string want =
      R"({"$defs":{"statement":)" + statement +
      R"(},"anyOf":[{"type":"object","properties":{"kind":{"const":"draft"},"subjective":)" + sec(1, 5) +
      R"(,"objective":)" + sec(0, 2) + R"(,"assessment":)" + sec(0, 3) + R"(,"plan":)" + sec(0, 3) +
      R"(},"required":["kind","subjective","objective","assessment","plan"],"additionalProperties":false},)"
      R"({"additionalProperties":false,"properties":{"kind":{"const":"noRelevantInformation"}},"required":["kind"],"type":"object"}]})";
  EXPECT_EQ(*schema, want);
  EXPECT_TRUE(nlohmann::json::accept(*schema));

  const auto recap = output_schema(*notes::builtin_format("soap"), true, 3);
  EXPECT_NE(recap->find(R"("pattern":"^R[1-9][0-9]*$")"), std::string::npos);
  // With no sources the citation list must be empty, yet the first section still demands a
  // statement.
  const auto none = output_schema(*notes::builtin_format("soap"), false, 0);
  EXPECT_NE(none->find(R"({"items":{"pattern":"^$","type":"string"},"maxItems":0,"minItems":0,"type":"array"})"),
            std::string::npos);
  EXPECT_NE(none->find(R"("subjective":{"type":"array","minItems":1)"), std::string::npos);
}

TEST(OutputSchema, RefusesWithTheFirstFailedRule) {
  // The limit is inclusive: one more source is refused with the message for having no supported
  // source.
  EXPECT_TRUE(output_schema(*notes::builtin_format("dap"), false, 2097152));
  EXPECT_EQ(output_schema(*notes::builtin_format("dap"), false, 2097153).error().message(),
            "There is no supported source to draft.");
  NoteFormat no_overview = *notes::builtin_format("summary");
  no_overview.sections.erase(no_overview.sections.begin());
  EXPECT_EQ(output_schema(no_overview, false, 3).error().message(), "This note format is missing its main section.");
  NoteFormat mine = custom(2, NoteLength::Brief);
  // In a custom format the first section is the required one whatever its key, and "zeta" before
  // "s2" shows that format order is kept, not sorted.
  mine.sections[0].key = "zeta";
  const auto schema = output_schema(mine, false, 3);
  EXPECT_NE(schema->find(R"("zeta":{"type":"array","minItems":1)"), std::string::npos);
  EXPECT_NE(schema->find(R"("required":["kind","zeta","s2"])"), std::string::npos);
  // Copied from a format that has just produced a schema, so the empty name is the only possible
  // cause of the refusal.
  NoteFormat invalid = mine;
  invalid.name = "";
  EXPECT_EQ(output_schema(invalid, false, 3).error().message(), "Name the format and add one to eight sections.");
}

}  // namespace
}  // namespace talvorin::domain::notes::summary::generation
