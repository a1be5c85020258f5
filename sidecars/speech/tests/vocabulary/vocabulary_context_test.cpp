/*
 * Checks decode_vocabulary, which turns a JSON payload of revision, language and terms into a
 * typed snapshot or refuses it whole. The helpers build payloads that are valid by default, so a
 * case spoils one thing and its refusal can be put down to that. The text length and the payload
 * size are tested from both sides of their limits.
 */
#include "vocabulary/vocabulary_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace speech::vocabulary {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The defaults pass the decoder, which leaves the argument a case changes as its only defect.
std::vector<std::uint8_t> snapshot(nlohmann::json terms, std::string language = "en-GB", std::int64_t revision = 3) {
  return bytes(nlohmann::json{{"revision", revision}, {"language", language}, {"terms", terms}}.dump());
}

nlohmann::json term(std::string text, std::vector<std::string> aliases = {}) {
  return {{"term", text}, {"aliases", aliases}};
}

TEST(VocabularyContext, DecodesAValidSnapshot) {
  auto decoded = decode_vocabulary(snapshot({term("Sertraline", {"sertralin"}), term("Dr O'Brien")}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->revision, 3);
  EXPECT_EQ(decoded->language, "en-GB");
  ASSERT_EQ(decoded->terms.size(), 2u);
  EXPECT_EQ(decoded->terms[0], (VocabularyTerm{"Sertraline", {"sertralin"}}));
  auto empty = decode_vocabulary(snapshot(nlohmann::json::array(), "sr-Latn-RS"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->terms.empty());
}

TEST(VocabularyContext, RefusesEveryDefectWithOneSentence) {
  const std::string long_text(129, 'a');
  nlohmann::json many = nlohmann::json::array();
  // The numbered terms all differ, so their count is the only thing wrong; repeated terms would
  // bring in a second possible reason for the refusal.
  for (int i = 0; i < 257; ++i) many.push_back(term("term" + std::to_string(i)));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
  };
  const Case cases[] = {
      {"empty payload", {}},
      {"not JSON", bytes("{")},
      {"missing terms", bytes(R"({"revision":1,"language":"en"})")},
      {"negative revision", snapshot(nlohmann::json::array(), "en", -1)},
      {"language of one letter", snapshot(nlohmann::json::array(), "e")},
      {"language with an empty piece", snapshot(nlohmann::json::array(), "en--GB")},
      {"language with an underscore", snapshot(nlohmann::json::array(), "en_GB")},
      {"language piece too long", snapshot(nlohmann::json::array(), "en-GB-abcdefghi")},
      {"257 terms", snapshot(many)},
      {"nine aliases", snapshot({term("Zoloft", {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"})})},
      {"one character", snapshot({term("Z")})},
      {"trailing space", snapshot({term("Zoloft ")})},
      {"punctuation only", snapshot({term("--")})},
      {"a tab inside", snapshot({term("Zo\tloft")})},
      {"129 scalars", snapshot({term(long_text)})},
      {"alias equal to its term in another case", snapshot({term("Sertraline", {"sertraline"})})},
      {"alias equal to another term", snapshot({term("Zoloft"), term("Sertraline", {"ZOLOFT"})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_vocabulary(c.payload);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().description(), "The approved vocabulary snapshot is invalid.");
  }
  // One scalar fewer than long_text passes, which pins the limit at 128 and shows that the refusal
  // above came from the length.
  EXPECT_TRUE(decode_vocabulary(snapshot({term(std::string(128, 'a'))})));
}

TEST(VocabularyContext, APayloadOfTwoMebibytesIsReadAndOneByteMoreIsNot) {
  auto payload = snapshot(nlohmann::json::array());
  // The spaces go in just before the closing brace, where JSON allows blanks, so the payload stays
  // valid and only its size changes. A payload of n bytes gets 2,097,152 − n of them.
  payload.insert(payload.end() - 1, 2'097'152 - payload.size(), ' ');
  ASSERT_EQ(payload.size(), 2'097'152u);
  EXPECT_TRUE(decode_vocabulary(payload));
  payload.insert(payload.end() - 1, ' ');
  EXPECT_FALSE(decode_vocabulary(payload));
}

}  // namespace
}  // namespace speech::vocabulary
