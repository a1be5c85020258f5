#include "domain/json_word.hpp"

#include <gtest/gtest.h>

namespace talvorin::domain {
namespace {

using nlohmann::json;

enum class Pair { First, Second };
enum class Trio { Low, Mid, High };

constexpr auto kPair = make_word_table<Pair>(std::pair{Pair::First, "first"}, std::pair{Pair::Second, "second"});
constexpr auto kTrio =
    make_word_table<Trio>(std::pair{Trio::Low, "low"}, std::pair{Trio::Mid, "mid"}, std::pair{Trio::High, "high"});

TEST(ReadWord, AcceptsThePlainWordAndTheOneKeyNullObject) {
  const std::pair<const char*, Pair> kCases[] = {
      {R"("first")", Pair::First},
      {R"("second")", Pair::Second},
      {R"({"second":null})", Pair::Second},
  };
  for (const auto& [text, expected] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_word<KnownWords::Unnamed>(kPair, json::parse(text), "a pair"), expected);
  }
}

TEST(ReadWord, RefusesAnyOtherShapeAsTheWrongType) {
  for (const char* text : {R"({"first":1})", R"({"first":""})", R"({"first":null,"second":null})", "{}", "[]",
                           R"(["first"])", "1", "null", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_word<KnownWords::OneOf>(kTrio, json::parse(text), "a level").error(),
              "invalid type: expected a level");
  }
}

TEST(ReadWord, NamesTheKnownWordsAsEachReaderAsks) {
  // Matching is exact: another case or a near word is unknown, in either form.
  const std::pair<const char*, std::string> kCases[] = {
      {R"("First")", "unknown variant `First`"},
      {R"("firs")", "unknown variant `firs`"},
      {R"({"firsts":null})", "unknown variant `firsts`"},
  };
  for (const auto& [text, unknown] : kCases) {
    SCOPED_TRACE(text);
    const json value = json::parse(text);
    EXPECT_EQ(read_word<KnownWords::Unnamed>(kPair, value, "a pair").error(), unknown);
    EXPECT_EQ(read_word<KnownWords::EitherOr>(kPair, value, "a pair").error(),
              unknown + ", expected `first` or `second`");
    EXPECT_EQ(read_word<KnownWords::OneOf>(kPair, value, "a pair").error(),
              unknown + ", expected one of `first`, `second`");
  }
  EXPECT_EQ(read_word<KnownWords::OneOf>(kTrio, json(""), "a level").error(),
            "unknown variant ``, expected one of `low`, `mid`, `high`");
}

}  // namespace
}  // namespace talvorin::domain
