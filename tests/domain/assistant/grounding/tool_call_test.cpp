// The record tool calls as the model writes them: reading, the form checks in their order and
// the byte bound of a tool result.
#include <gtest/gtest.h>

#include "domain/assistant/grounding/tool_call.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// Checks what becomes of the tool name and argument text a model writes, then how a tool result is
// cut to its byte bound. parse turns the two strings into a typed call or an error text, and the
// large table compares that text exactly, so it also fixes which check speaks first. validate
// applies the limits to calls built in code, without JSON. bound_tool_content is tested apart from
// parsing, with rows of its own. In the parse table an empty expected text, kOk, stands for
// acceptance.
constexpr std::string_view kOk = "";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct CallCase {
  const char* name;
  std::string tool;
  std::string arguments;
  std::string_view want;  // empty: accepted
};

// Takes a piece of several bytes, such as é, which the count constructor of std::string cannot
// repeat.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The rows show the order of the checks: byte lengths, then JSON syntax, then tool name, member
// names and types, then values. A limit of -1 fails as a type and gets the general text, while 0
// is well formed and gets the range text. Where both the query and the client ID are bad, the
// query is reported.
TEST(ToolCallParse, TableOfModelOutputs) {
  // 128 levels count as no JSON at all; 127 parse and are then refused for being an array. The two
  // error texts tell these apart.
  const std::string deep = repeat("[", 128) + repeat("]", 128);
  const std::string at_limit = repeat("[", 127) + repeat("]", 127);
  std::string padded = R"({"query":"sleep"})";
  // JSON allows white space after the object, so padding brings its 17 bytes to exactly 16,384
  // without changing the meaning.
  padded += std::string(16'384 - padded.size(), ' ');
  // 200 characters but 400 bytes: the query limit counts characters, so this passes and one more x
  // does not.
  const std::string multibyte_200 = repeat("é", 200);
  const CallCase cases[] = {
      {"list without arguments", "list_sessions", "{}", kOk},
      {"name of 64 bytes", std::string(64, 'x'), "{}", "Record tool arguments are invalid."},
      {"name of 65 bytes", std::string(65, 'x'), "{}", "Record tool input is too long."},
      {"arguments of 16384 bytes", "search_records", padded, kOk},
      {"arguments of 16385 bytes", "search_records", padded + " ", "Record tool input is too long."},
      {"empty arguments", "list_sessions", "", "Record tool arguments must be a JSON object."},
      {"open brace", "list_sessions", "{", "Record tool arguments must be a JSON object."},
      {"trailing text", "list_sessions", "{} x", "Record tool arguments must be a JSON object."},
      {"nested too deep", "list_sessions", deep, "Record tool arguments must be a JSON object."},
      {"nested at the limit is JSON", "list_sessions", at_limit, "Record tool arguments are invalid."},
      {"array", "list_sessions", "[]", "Record tool arguments are invalid."},
      {"number", "list_sessions", "5", "Record tool arguments are invalid."},
      {"null", "list_sessions", "null", "Record tool arguments are invalid."},
      {"surrounding white space", "list_sessions", " \n{}\t", kOk},
      {"read a transcript window", "read_session",
       R"({"session_id": "S2", "part": "transcript", "line_start": 1, "line_end": 40})", kOk},
      {"window on a note", "read_session", R"({"session_id": "S2", "part": "note", "line_start": 1, "line_end": 40})",
       "Read up to eighty transcript lines in chronological order."},
      {"search without query", "search_records", "{}", "Record tool arguments are invalid."},
      {"capitalised name", "List_Sessions", "{}", "Record tool arguments are invalid."},
      {"name with a trailing space", "list_sessions ", "{}", "Record tool arguments are invalid."},
      {"another tool's argument", "list_sessions", R"({"query":"x"})", "Record tool arguments are invalid."},
      {"list limit 0", "list_sessions", R"({"limit":0})", "List one to twenty sessions."},
      {"list limit 21", "list_sessions", R"({"limit":21})", "List one to twenty sessions."},
      {"list limit 20", "list_sessions", R"({"limit":20})", kOk},
      {"search limit 9", "search_records", R"({"query":"a","limit":9})", "Search for one to eight results."},
      {"search limit 8.0", "search_records", R"({"query":"a","limit":8.0})", "Record tool arguments are invalid."},
      {"limit with exponent", "list_sessions", R"({"limit":1e1})", "Record tool arguments are invalid."},
      {"negative limit", "list_sessions", R"({"limit":-1})", "Record tool arguments are invalid."},
      {"limit as text", "list_sessions", R"({"limit":"5"})", "Record tool arguments are invalid."},
      {"null optional", "list_sessions", R"({"limit":null,"client_id":null})", kOk},
      {"later member counts", "list_sessions", R"({"limit":50,"limit":5})", kOk},
      {"part of unknown word", "read_session", R"({"session_id":"S2","part":"audio"})",
       "Record tool arguments are invalid."},
      {"tag S2", "read_session", R"({"session_id":"S2","part":"note"})", kOk},
      {"tag [S2]", "read_session", R"({"session_id":"[S2]","part":"note"})", kOk},
      {"half tag", "read_session", R"({"session_id":"[S2","part":"note"})", "Use a valid record ID."},
      {"bare S", "read_session", R"({"session_id":"S","part":"note"})", "Use a valid record ID."},
      {"bracketed S", "read_session", R"({"session_id":"[S]","part":"note"})", "Use a valid record ID."},
      {"tag with a space", "read_session", R"({"session_id":"S2 ","part":"note"})", "Use a valid record ID."},
      {"lower-case tag", "read_session", R"({"session_id":"s2","part":"note"})", "Use a valid record ID."},
      {"uuid with spaces", "read_session", R"({"session_id":"  )" + kUuid + R"( ","part":"note"})", kOk},
      {"lines 1 to 80", "read_session", R"({"session_id":"S1","part":"transcript","line_start":1,"line_end":80})", kOk},
      {"lines 1 to 81", "read_session", R"({"session_id":"S1","part":"transcript","line_start":1,"line_end":81})",
       "Read up to eighty transcript lines in chronological order."},
      {"start alone", "read_session", R"({"session_id":"S1","part":"transcript","line_start":10})", kOk},
      {"end 80 alone", "read_session", R"({"session_id":"S1","part":"transcript","line_end":80})", kOk},
      {"end 81 alone", "read_session", R"({"session_id":"S1","part":"transcript","line_end":81})",
       "Read up to eighty transcript lines in chronological order."},
      {"start 0", "read_session", R"({"session_id":"S1","part":"transcript","line_start":0})",
       "Read up to eighty transcript lines in chronological order."},
      {"end before start", "read_session", R"({"session_id":"S1","part":"transcript","line_start":10,"line_end":9})",
       "Read up to eighty transcript lines in chronological order."},
      {"largest start", "read_session", R"({"session_id":"S1","part":"transcript","line_start":18446744073709551615})",
       kOk},
      {"start on a summary", "read_session", R"({"session_id":"S1","part":"summary","line_start":1})",
       "Read up to eighty transcript lines in chronological order."},
      {"short date", "list_sessions", R"({"date_from":"2024-3-05"})", "Use dates in YYYY-MM-DD format."},
      {"impossible date", "list_sessions", R"({"date_from":"2024-02-30"})", "Use dates in YYYY-MM-DD format."},
      {"leap day", "list_sessions", R"({"date_from":"2024-02-29"})", kOk},
      {"equal dates", "list_sessions", R"({"date_from":"2024-03-05","date_to":"2024-03-05"})", kOk},
      {"dates reversed", "list_sessions", R"({"date_from":"2024-03-06","date_to":"2024-03-05"})",
       "Use dates in chronological order."},
      {"bad client", "list_sessions", R"({"client_id":"client-1"})", "Use a valid record ID."},
      {"200 two-byte characters", "search_records", R"({"query":")" + multibyte_200 + R"("})", kOk},
      {"201 characters", "search_records", R"({"query":")" + multibyte_200 + R"(x"})",
       "Use a search of one to two hundred characters."},
      {"spaces only", "search_records", R"({"query":"   "})", "Use a search of one to two hundred characters."},
      {"tab in query", "search_records", R"({"query":"a\tb"})", "Use a search of one to two hundred characters."},
      {"line feed in query", "search_records", R"({"query":"a\nb"})", "Use a search of one to two hundred characters."},
      {"leading spaces count", "search_records", R"({"query":")" + std::string(5, ' ') + repeat("a", 196) + R"("})",
       "Use a search of one to two hundred characters."},
      {"query before client", "search_records", R"({"query":" ","client_id":"bad"})",
       "Use a search of one to two hundred characters."},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = AssistantToolCall::parse(c.tool, c.arguments);
    if (c.want.empty()) {
      // The error is streamed only if the assertion fails, since error() may not be read from an
      // accepted call. A failed ASSERT also ends the test, so the rows after it do not run.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.want);
    }
  }
}

// Checking does not rewrite: brackets and outer spaces stay in the stored ID, so code that uses it
// must reckon with both.
TEST(ToolCallParse, KeepsValuesAsWritten) {
  auto window = AssistantToolCall::parse("read_session",
                                         R"({"session_id":"[S2]","part":"transcript","line_start":1,"line_end":40})");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->name(), "read_session");
  // Comparing whole variants checks the alternative and its four fields at once. The extra
  // parentheses keep the preprocessor from splitting the macro's arguments at the commas inside
  // the braces.
  EXPECT_EQ(window->call, (decltype(window->call){ReadSessionCall{"[S2]", SessionPart::Transcript, 1, 40}}));

  auto spaced = AssistantToolCall::parse("read_session", R"({"session_id":"  )" + kUuid + R"( ","part":"note"})");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(std::get<ReadSessionCall>(spaced->call).session_id, "  " + kUuid + " ");

  // The first limit, 50, is above the list's twenty, so acceptance shows that the range check sees
  // the later value.
  auto later = AssistantToolCall::parse("list_sessions", R"({"limit":50,"limit":5})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(std::get<ListSessionsCall>(later->call).limit, 5u);
}

// A call can be built without parse, so the limits must hold here too. An unset limit is valid,
// unlike a limit of 0.
TEST(ToolCallValidate, RecheckedOnBuiltCalls) {
  const AssistantToolCall zero_limit{SearchRecordsCall{"sleep", std::nullopt, std::nullopt, std::nullopt, 0}};
  EXPECT_EQ(zero_limit.validate().error(), "Search for one to eight results.");
  EXPECT_TRUE(AssistantToolCall{ListSessionsCall{}}.validate().has_value());
}

TEST(ToolResultBound, CutsOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string content;
    bool truncated;
    std::size_t size;
  };
  // The bound of 24,000 bytes includes the marker's 34, which leaves 23,966 for text. A cut there
  // falls after the first byte of é, so it moves back to 23,965 and the result is 23,999 bytes
  // long.
  std::string straddling(23'965, 'a');
  straddling += "é";  // bytes 23,965 and 23,966
  straddling += std::string(100, 'b');
  // The marker appears only when something is cut: 24,000 bytes pass whole, while one more gives
  // 23,966 letters and the marker.
  const Case cases[] = {
      {"exactly the bound", std::string(24'000, 'a'), false, 24'000},
      {"one byte over", std::string(24'001, 'a'), true, 24'000},
      {"cut inside a character", straddling, true, 23'965 + kToolResultCutMarker.size()},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bounded = bound_tool_content(c.content);
    EXPECT_EQ(bounded.truncated, c.truncated);
    EXPECT_EQ(bounded.content.size(), c.size);
    if (c.truncated) {
      EXPECT_TRUE(bounded.content.ends_with(kToolResultCutMarker));
      // Size and ending alone would not notice altered text, so what stands before the marker must
      // be a prefix of the input.
      EXPECT_TRUE(
          c.content.starts_with(bounded.content.substr(0, bounded.content.size() - kToolResultCutMarker.size())));
    }
  }
  // The rows above rest on this length: with another one the cut moves and may no longer fall
  // inside the é.
  EXPECT_EQ(kToolResultCutMarker.size(), 34u);
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
