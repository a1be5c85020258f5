// The tool definitions offered to the model and the two schema passes.
#include <gtest/gtest.h>

#include "domain/assistant/grounding/tool_definitions.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// Pins the tool definitions down to their text, along with two passes that tidy a JSON schema.
// assistant_tool_definitions returns the list, and its search flag adds one entry at the end.
// compact_schema_metadata and normalize_sdk_schema_numbers change a value in place, so their tests
// make a fresh one for each row. The finished definitions are also searched for titles and for
// whole numbers written as floats, which those passes remove.
constexpr std::string_view kListDefinition =
    R"({"function":{"description":"List up to twenty active sessions with client, date, type and status; metadata only.","name":"list_sessions","parameters":{"additionalProperties":false,"properties":{"client_id":{"description":"Optional active client UUID; applies before retrieval.","type":["string","null"]},"date_from":{"type":["string","null"]},"date_to":{"type":["string","null"]},"limit":{"format":"uint","maximum":20,"minimum":1,"type":["integer","null"]}},"type":"object"}},"type":"function"})";

std::vector<std::string> names(const std::vector<ToolJson>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d["function"]["name"]);
  return out;
}

TEST(ToolDefinitions, ListFollowsTheSearchFlag) {
  auto without = assistant_tool_definitions(false);
  auto with = assistant_tool_definitions(true);
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(names(*without), (std::vector<std::string>{"list_sessions", "read_session"}));
  // search_records comes last, so the positions of the other two do not depend on the flag.
  EXPECT_EQ(names(*with), (std::vector<std::string>{"list_sessions", "read_session", "search_records"}));
  // Pointers spare copying the lists. dump compares text, so the sorted order of the members
  // counts as well.
  for (const auto* list : {&*without, &*with}) EXPECT_EQ((*list)[0].dump(), kListDefinition);
  EXPECT_EQ(assistant_tool_definitions(true)->at(2).dump(), with->at(2).dump());
}

TEST(ToolDefinitions, ExactSchemasOfReadAndSearch) {
  auto defs = assistant_tool_definitions(true);
  ASSERT_TRUE(defs.has_value());
  const ToolJson read = (*defs)[1]["function"]["parameters"];
  EXPECT_EQ(read["required"], ToolJson::parse(R"(["part","session_id"])"));
  EXPECT_EQ(read["properties"]["part"], ToolJson::parse(R"({"enum":["note","summary","transcript"],"type":"string"})"));
  // Compared as text because nlohmann treats 1 and 1.0 as equal; dump shows whether a minimum is
  // written as a float.
  EXPECT_EQ(
      read["properties"]["line_start"].dump(),
      R"({"description":"First transcript line, one-based; at most 80 lines per read.","format":"uint","minimum":1,"type":["integer","null"]})");
  // 79 after the start makes 80 lines with both ends included, as in 1 to 80.
  EXPECT_EQ(
      read["properties"]["line_end"].dump(),
      R"({"description":"Inclusive last line, no more than 79 after line_start.","format":"uint","minimum":1,"type":["integer","null"]})");
  const ToolJson search = (*defs)[2]["function"]["parameters"];
  EXPECT_EQ(search["required"], ToolJson::parse(R"(["query"])"));
  EXPECT_EQ(search["properties"]["query"].dump(), R"({"maxLength":200,"minLength":1,"type":"string"})");
  EXPECT_EQ(search["properties"]["client_id"].dump(), R"({"type":["string","null"]})");
  EXPECT_EQ(search["properties"]["limit"].dump(),
            R"({"format":"uint","maximum":8,"minimum":1,"type":["integer","null"]})");
  for (const auto& d : *defs) {
    const std::string text = d.dump();
    EXPECT_EQ(text.find("\"title\""), std::string::npos);
    EXPECT_EQ(text.find("$schema"), std::string::npos);
    EXPECT_EQ(text.find("$ref"), std::string::npos);
    // This is a plain text search, so a description holding .0 would fail it too.
    EXPECT_EQ(text.find(".0"), std::string::npos);
  }
}

// Titles go where a schema stands: at the root and under properties, items and oneOf. The title
// under examples is data and stays, as do a $ref, a bare array's contents and a false in a
// schema's place.
TEST(SchemaPasses, CompactionTable) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"string", R"("title")", R"("title")"},
      {"number", "3", "3"},
      {"array untouched", R"([{"title":"x"}])", R"([{"title":"x"}])"},
      {"root and property titles",
       R"({"title":"A","$schema":"s","properties":{"a":{"title":"B","type":"string"}},"description":"d"})",
       R"({"description":"d","properties":{"a":{"type":"string"}}})"},
      {"nested under other member stays", R"({"examples":{"title":"keep"}})", R"({"examples":{"title":"keep"}})"},
      {"items and oneOf", R"({"items":{"title":"x","format":"f"},"oneOf":[{"title":"y"},{"$ref":"#/r"}]})",
       R"({"items":{"format":"f"},"oneOf":[{},{"$ref":"#/r"}]})"},
      {"non-object additionalProperties", R"({"additionalProperties":false,"title":"t"})",
       R"({"additionalProperties":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolJson value = ToolJson::parse(c.input);
    compact_schema_metadata(value);
    EXPECT_EQ(value, ToolJson::parse(c.want));
  }
}

// A whole float becomes an integer if it fits a signed 64-bit number: 20.0 gives 20, while 1e19
// lies above the largest, about 9.22e18, and stays a float, as 0.5 does.
TEST(SchemaPasses, NumberTable) {
  struct Case {
    const char* name;
    ToolJson input;
    std::string want;
    bool is_float;
  };
  const Case cases[] = {
      {"whole positive", 20.0, "20", false}, {"whole negative", -3.0, "-3", false},
      {"fraction", 0.5, "0.5", true},        {"outside signed range", 1e19, "1e+19", true},
      {"integer already", 7, "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number sits in an array inside an object, so the pass must descend through both to reach
    // it.
    ToolJson value = {{"nested", {c.input}}};
    normalize_sdk_schema_numbers(value);
    EXPECT_EQ(value["nested"][0].dump(), c.want);
    EXPECT_EQ(value["nested"][0].is_number_float(), c.is_float);
  }
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
