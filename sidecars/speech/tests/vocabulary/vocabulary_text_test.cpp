/*
 * Checks vocabulary matching bottom up: text helpers, then decoding and comparing term lists, then
 * the index that searches spoken words. A VocabularyIndex is built from a list of terms, and
 * hits() takes the heard words and returns term and word-span triples, which candidate_starts()
 * turns into start positions per name. One tolerance runs through the index cases: roughly 30 per
 * cent of the characters may differ. The tests share no state, so each can run alone.
 */
#include <algorithm>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "vocabulary/ctc_final_vocabulary.hpp"
#include "vocabulary/vocabulary_context.hpp"
#include "vocabulary/vocabulary_index.hpp"
#include "vocabulary/vocabulary_text.hpp"

namespace speech::vocabulary {
namespace {

TEST(VocabularyText, NormalisesComparesAndCountsAsMatchingNeeds) {
  struct Case {
    const char* input;
    const char* normalized;
  };
  const Case cases[] = {
      {"  Dr. O'Brien ", "dr o'brien"},
      {"Sertraline,\tdaily\n", "sertraline daily"},
      {"St-John's  wort", "st-john's wort"},
      {"!!!", ""},
      {"ÉCOLE", "école"},
      {"x\u2019y", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(similarity_normalize(c.input), c.normalized);
  }
  // Here the typographic apostrophe becomes a plain one, whereas similarity_normalize drops it, as
  // the "xy" case above shows.
  EXPECT_EQ(spelling_key("O\u2019Brien"), "o'brien");
  EXPECT_DOUBLE_EQ(string_similarity("", ""), 1.0);
  // One substitution (i to u) in ten characters gives 1 - 1/10.
  EXPECT_EQ(string_similarity("sertraline", "sertralune"), 0.9);
  EXPECT_EQ(string_similarity("abcdefghij", "abcdefgxyz"), 0.7);  // exactly at the bar
  EXPECT_EQ(string_similarity("ABC", "abc"), 1.0);
  // A letter with a separate combining accent is one character, and equals its composed form.
  EXPECT_EQ(character_count("e\u0301te"), 3u);
  EXPECT_EQ(canonical_text("e\u0301"), canonical_text("\u00e9"));
  EXPECT_EQ(outer_punctuation("(sertraline),"), (std::pair<std::string, std::string>{"(", "),"}));
}

TEST(VocabularySnapshot, RefusesCanonicallyEquivalentSpellings) {
  for (const char* alias : {"cafe\u0301", "CAFE\u0301", "caf\u00e9"}) {
    const std::string payload =
        std::string(R"({"revision":1,"language":"en","terms":[{"term":"Caf\u00e9","aliases":[")") + alias + R"("]}]})";
    EXPECT_FALSE(decode_vocabulary(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())))
        << alias;
  }
}

TEST(VocabularySnapshot, ComparesTermListsUpToCanonicalEquivalence) {
  const std::vector<VocabularyTerm> composed{{"Caf\u00e9", {"kafe"}}};
  const std::vector<VocabularyTerm> decomposed{{"Cafe\u0301", {"kafe"}}};
  // Unlike decoding, same_terms treats a change of case as a different term.
  const std::vector<VocabularyTerm> other_case{{"caf\u00e9", {"kafe"}}};
  // Differs from the first list by one extra alias.
  const std::vector<VocabularyTerm> other_alias_order{{"Caf\u00e9", {"kafe", "kaffee"}}};
  EXPECT_TRUE(same_terms(composed, decomposed));
  EXPECT_FALSE(same_terms(composed, other_case));
  EXPECT_FALSE(same_terms(composed, other_alias_order));
}

TEST(VocabularyIndex, MaximumEditsKeepSeventyPercent) {
  // The expected value is 30 per cent of the length rounded down: 13 gives 3.9, so 3, and 14 gives
  // 4.2, so 4. Most lengths sit on either side of a step, and 10, 20 and 30 land exactly on a
  // whole number, where a rounding error would show.
  const std::pair<int, int> cases[] = {{0, 0},  {1, 0},  {3, 0},  {4, 1},  {6, 1},  {7, 2},  {9, 2},
                                       {10, 3}, {13, 3}, {14, 4}, {16, 4}, {17, 5}, {19, 5}, {20, 6},
                                       {23, 6}, {24, 7}, {26, 7}, {27, 8}, {29, 8}, {30, 9}};
  for (const auto& [length, edits] : cases) EXPECT_EQ(maximum_edits(length), edits) << length;
}

TEST(VocabularyIndex, FindsSpellingsExactlyAndWithinReach) {
  const std::vector<VocabularyTerm> terms{
      {"Dr O'Brien", {}}, {"Sertraline", {"sertralin"}}, {"the", {}}, {"Cafe\u0301 Noir", {}}, {"Mirtazapine", {}}};
  const VocabularyIndex index(terms);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // A hit reads as term index, first word, and one past the last word, so {1, 0, 2} is
    // Sertraline across words 0 and 1. Words that are only punctuation still take up a position.
    std::vector<VocabularyHit> want;
  };
  const Case cases[] = {
      // "saw dr o'brien" and "o'brien" are both within three edits of the ten characters.
      {"two words of one term", {"saw", "dr", "o'brien"}, {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}}},
      {"typographic apostrophe", {"saw", "Dr", "O\u2019Brien."}, {{0, 1, 3}}},
      {"a term heard as two words", {"sertra", "line"}, {{1, 0, 2}}},
      {"an alias", {"sertralin"}, {{1, 0, 1}}},
      {"a typo within reach", {"mirtazepine"}, {{4, 0, 1}}},
      {"three characters tolerate no edit", {"tha"}, {}},
      {"empty words inside a span", {"dr", "--", "o'brien"}, {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}}},
      {"a form of several scalars per character", {"cafe\u0301", "noir"}, {{3, 0, 2}}},
      {"a composed query against it", {"caf\u00e9", "noir"}, {{3, 0, 2}}},
      {"nothing near", {"walked", "home"}, {}},
      {"no words", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.hits(c.words), c.want);
  }
  EXPECT_TRUE(VocabularyIndex(std::vector<VocabularyTerm>{}).hits(std::vector<std::string>{"sertraline"}).empty());
}

TEST(VocabularyIndex, ReturnsHitsSortedOnceAndStartsPerTerm) {
  const std::vector<VocabularyTerm> terms{{"Sertraline", {}}, {"Sertralina", {}}};
  const VocabularyIndex index(terms);
  const std::vector<std::string> words{"sertraline", "and", "sertra", "line", "sertraline"};
  const auto hits = index.hits(words);
  EXPECT_TRUE(std::ranges::is_sorted(hits));
  // Comparing neighbours finds every duplicate only because the list is sorted.
  EXPECT_EQ(std::ranges::adjacent_find(hits), hits.end());
  EXPECT_NE(std::ranges::find(hits, VocabularyHit{0, 0, 1}), hits.end());
  EXPECT_NE(std::ranges::find(hits, VocabularyHit{1, 0, 1}), hits.end());
  const std::vector<std::string> names{"Sertraline", "Sertralina"};
  // Hits carry term indexes, so the names must be in the same order as the indexed terms. Start 1
  // covers 13 letters with 3 to delete, and start 3 covers 14 with 4 to delete, just what
  // maximum_edits allows for those lengths.
  const auto starts = candidate_starts(hits, names);
  // Joined without spaces, "and sertra line" and "line sertraline" are within reach as well.
  EXPECT_EQ(starts.at("Sertraline"), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(VocabularyIndex, StillFindsEveryHitPastTheMemoLimits) {
  const std::vector<VocabularyTerm> terms{{"Sertraline", {}}};
  const VocabularyIndex index(terms);
  std::vector<std::string> words;
  for (int i = 0; i < 9'000; ++i) words.push_back("w" + std::to_string(i));
  words.push_back("sertraline");
  // Only the lone word matches: joining "w8999" to it adds five letters, and the resulting 15
  // allow four edits.
  EXPECT_EQ(index.hits(words), (std::vector<VocabularyHit>{{0, 9'000, 9'001}}));
}

}  // namespace
}  // namespace speech::vocabulary
