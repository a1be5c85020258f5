// The pull reader against the strict document parser: on every text of the table both accept
// the same values (with the same value) and refuse the same texts; then the object rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "domain/json_cursor.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain {
namespace {

// Picks the typed read that both by_tree and by_cursor apply to a text.
enum class Read { String, Bool, Int64, Uint64, Number };

// What the document parser and the type checks of the tree readers make of the text.
std::optional<std::string> by_tree(const std::string& text, Read read) {
  // The whole text must parse before the type is looked at, so trailing text is refused here,
  // where by_cursor needs finish() for it.
  const auto value = parse_text(text);
  if (!value) return std::nullopt;
  switch (read) {
    case Read::String:
      if (auto s = as_string(*value)) return *s;
      return std::nullopt;
    case Read::Bool:
      if (auto b = as_bool(*value)) return *b ? "true" : "false";
      return std::nullopt;
    case Read::Int64:
      if (auto i = as_int64(*value)) return std::to_string(*i);
      return std::nullopt;
    case Read::Uint64:
      if (auto u = as_uint64(*value)) return std::to_string(*u);
      return std::nullopt;
    case Read::Number:
      // Asking nlohmann for a double throws on a string or null, so the type is tested first.
      // Integers count as numbers too.
      if (!value->is_number()) return std::nullopt;
      // The suffix spells out the sign bit, which an ordinary comparison of doubles would miss for
      // zero: "-0.0" gives "-0.000000-" and "0" gives "0.000000+". by_cursor must build its text
      // in exactly the same way.
      return std::to_string(value->get<double>()) + (std::signbit(value->get<double>()) ? "-" : "+");
  }
  return std::nullopt;
}

std::optional<std::string> by_cursor(const std::string& text, Read read) {
  JsonCursor in(text);
  std::optional<std::string> out;
  switch (read) {
    case Read::String:
      if (auto s = in.string()) out = *s;
      break;
    case Read::Bool:
      if (auto b = in.boolean()) out = *b ? "true" : "false";
      break;
    case Read::Int64:
      if (auto i = in.int64()) out = std::to_string(*i);
      break;
    case Read::Uint64:
      if (auto u = in.uint64()) out = std::to_string(*u);
      break;
    case Read::Number:
      if (auto d = in.number()) out = std::to_string(*d) + (std::signbit(*d) ? "-" : "+");
      break;
  }
  // A read takes one value and stops behind it. For "a" "b" the first string is read well, and
  // only finish() notices the second.
  if (out && !in.finish()) return std::nullopt;
  return out;
}

TEST(JsonCursor, AcceptsAndRefusesWhatTheDocumentParserDoes) {
  struct Case {
    std::string text;
    Read read;
  };
  // Rows carry no expected result: the document parser's answer is the expectation, so a new row
  // needs only a text and a type. The integer rows sit on both sides of the limits, such as
  // 18446744073709551615, which is 2^64 - 1, and the number after it.
  const std::vector<Case> cases = {
      {R"("plain")", Read::String},
      {R"("")", Read::String},
      {" \t\r\n\"spaced\" \n", Read::String},
      {"\xEF\xBB\xBF\"after a byte order mark\"", Read::String},
      {"\xEF\xBB\"half a byte order mark\"", Read::String},
      {R"("esc \" \\ \/ \b \f \n \r \t")", Read::String},
      {R"("\u00e9\u20AC\u0000")", Read::String},
      {R"("\ud83d\ude00 pair")", Read::String},
      {R"("\ud83d alone")", Read::String},
      {R"("\ude00 low alone")", Read::String},
      {R"("\ud83d\u0041 high then not low")", Read::String},
      {R"("\u12G4")", Read::String},
      {R"("\x")", Read::String},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", Read::String},
      {"\"overlong \xC0\x80\"", Read::String},
      {"\"overlong \xE0\x80\x80\"", Read::String},
      {"\"surrogate \xED\xA0\x80\"", Read::String},
      {"\"past the last \xF4\x90\x80\x80\"", Read::String},
      {"\"cut \xE2\x82\"", Read::String},
      {"\"lone continuation \x80\"", Read::String},
      {"\"tab\tinside\"", Read::String},
      {"\"line\nfeed inside\"", Read::String},
      {"\"\x7F delete is allowed\"", Read::String},
      {R"("unterminated)", Read::String},
      {R"("a" "b")", Read::String},
      {R"("a",)", Read::String},
      {"", Read::String},
      {"5", Read::String},
      {"null", Read::String},
      {"true", Read::Bool},
      {"false", Read::Bool},
      {"truth", Read::Bool},
      {"1", Read::Bool},
      {"0", Read::Uint64},
      {"-0", Read::Uint64},
      {"-1", Read::Uint64},
      {"18446744073709551615", Read::Uint64},
      {"18446744073709551616", Read::Uint64},
      {"1.0", Read::Uint64},
      {"1e2", Read::Uint64},
      {"01", Read::Uint64},
      {"+1", Read::Uint64},
      {"\"1\"", Read::Uint64},
      {"-9223372036854775808", Read::Int64},
      {"-9223372036854775809", Read::Int64},
      {"9223372036854775807", Read::Int64},
      {"9223372036854775808", Read::Int64},
      {"-", Read::Int64},
      {"-01", Read::Int64},
      {"0", Read::Number},
      {"-0.0", Read::Number},
      {"2.5", Read::Number},
      {"1E+2", Read::Number},
      {"1e-2", Read::Number},
      {"18446744073709551617", Read::Number},
      {"1e999", Read::Number},
      {"-1e999", Read::Number},
      {"1e-999", Read::Number},
      {".5", Read::Number},
      {"1.", Read::Number},
      {"1e", Read::Number},
      {"1.5e+", Read::Number},
      {"NaN", Read::Number},
      {"2.5 x", Read::Number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(by_cursor(c.text, c.read), by_tree(c.text, c.read));
  }
  // Long strings are scanned a word at a time: every special byte at every place in them.
  for (const std::string special : {"\x01", "\x1F", "\x7F", "\x80", "\xC3\xA9", "\\\"", "\\n", "\\u0041"}) {
    // The end is inclusive: 0 puts the piece right after the opening quote, 24 right before the
    // closing one. That makes 25 places for each of the 8 pieces.
    for (std::size_t at = 0; at <= 24; ++at) {
      // Built anew on every pass, because the insert changes it.
      std::string text = "\"" + std::string(24, 'a') + "\"";
      text.insert(1 + at, special);
      SCOPED_TRACE(text);
      EXPECT_EQ(by_cursor(text, Read::String), by_tree(text, Read::String));
    }
  }
}

// Here first may be absent or null, while second must be present and a string.
struct Pair {
  std::optional<std::string> first;
  std::string second;
};

Decoded<Pair> read_pair(const std::string& text) {
  JsonCursor in(text);
  Pair pair;
  // The key passed in is the position in this list, not in the text, so the members may come in
  // either order. The true beside "first" lets it be left out.
  TRY_VOID(in.object({{"first", true}, {"second"}}, [&](std::size_t key) -> Decoded<void> {
    if (key == 0) {
      // null() is tried first and must leave the cursor in place when the value is something else,
      // since string() then reads that same value.
      if (!in.null()) pair.first = TRY(in.string());
    } else {
      pair.second = TRY(in.string());
    }
    return {};
  }));
  // Refuses anything after the closing brace, as in the row with a second object.
  TRY_VOID(in.finish());
  return pair;
}

TEST(JsonCursor, ObjectsHoldOnlyTheirKeysOnceEach) {
  struct Case {
    std::string text;
    std::string outcome;  // "first|second" when read, else the start of the reason
  };
  const std::vector<Case> cases = {
      {R"({"first":"a","second":"b"})", "a|b"},
      {R"({ "second" : "b" , "first" : "a" })", "a|b"},
      {R"({"second":"b"})", "-|b"},
      {R"({"first":null,"second":"b"})", "-|b"},
      {R"({"\u0073econd":"b"})", "-|b"},
      {R"({"first":"a"})", "missing field `second`"},
      {R"({"second":"b","second":"c"})", "duplicate field `second`"},
      {R"({"second":"b","third":1})", "unknown field `third`"},
      {R"({"second":null})", "invalid type: expected a string"},
      {R"({"second":"b",})", "expected valid JSON"},
      {R"({"second":"b"} {})", "expected valid JSON"},
      {R"({"second" "b"})", "expected valid JSON"},
      {R"(["b"])", "invalid type: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto pair = read_pair(c.text);
    if (pair) {
      EXPECT_EQ(pair->first.value_or("-") + "|" + pair->second, c.outcome);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test: the reason
      // may go on after the expected words.
      EXPECT_EQ(pair.error().rfind(c.outcome, 0), 0u) << pair.error();
    }
  }
}

TEST(JsonCursor, ArraysReadEachElementInOrder) {
  // No value means the text must be refused; the empty string for "[]" means it was read and held
  // no elements.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"[]", ""},
      {R"([ "a" , "b" ])", "ab"},
      {R"(["a",])", std::nullopt},
      {R"(["a" "b"])", std::nullopt},
      {R"(["a")", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, joined] : cases) {
    SCOPED_TRACE(text);
    JsonCursor in(text);
    std::string out;
    auto read = in.array([&]() -> Decoded<void> {
      // The callback has to consume exactly one element; commas and brackets are left to array().
      out += TRY(in.string());
      return {};
    });
    const bool ok = read && in.finish();
    // A refused array can leave a partial result, as ["a",1] leaves "a" in out, so out counts only
    // when the whole text was read.
    EXPECT_EQ(ok ? std::optional(out) : std::nullopt, joined);
  }
}

}  // namespace
}  // namespace talvorin::domain
