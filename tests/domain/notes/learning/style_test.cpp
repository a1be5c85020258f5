/*
 * Checks the text tests that spot known people and copied wording, and the test that decides which
 * writing rules suit a section. Names are found as byte ranges, copying is judged by runs of eight
 * words, and suitability depends on the section's key, title and guidance.
 */
#include "domain/notes/learning/style.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::learning {
namespace {

// Returns the matched slices of the original text, so the assertions show its own letter case and
// exact bounds.
std::vector<std::string> found(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& r : style::person_ranges(text, names)) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

TEST(PersonRanges, FindLeftmostLongestNamesAtWordBoundaries) {
  const std::vector<std::string> sarah{"Sarah Jones"};
  EXPECT_EQ(found("Sarah Jones said", sarah), (std::vector<std::string>{"Sarah Jones"}));
  EXPECT_EQ(found("SARAH and sarah", sarah), (std::vector<std::string>{"SARAH", "sarah"}));
  EXPECT_TRUE(found("Sarahs", sarah).empty());
  EXPECT_EQ(found("Sarah's", sarah), (std::vector<std::string>{"Sarah"}));
  // A full name also matches by its parts, and a hyphen or an apostrophe ends a word, so Jones is
  // found inside a double surname.
  EXPECT_EQ(found("Jones-Smith", sarah), (std::vector<std::string>{"Jones"}));
  EXPECT_EQ(found("J. Smith and Smith", {"J. Smith"}), (std::vector<std::string>{"J. Smith", "Smith"}));
  // A capital accented letter in the text is not matched here, while the small one below is, so
  // case is not ignored for it as it is for SARAH.
  EXPECT_TRUE(found("\xc3\x89mile", {"\xc3\x89mile"}).empty());
  EXPECT_EQ(found("\xc3\xa9mile", {"\xc3\x89mile"}), (std::vector<std::string>{"\xc3\xa9mile"}));
  EXPECT_TRUE(found("Annabel", {"Ann", "Anna"}).empty());
  EXPECT_EQ(found("Ann and Anna", {"Ann", "Anna"}), (std::vector<std::string>{"Ann", "Anna"}));
  EXPECT_TRUE(found("Sarah", {}).empty());
  EXPECT_TRUE(found("Sarah", {"   "}).empty());
  EXPECT_TRUE(style::contains_known_person("met Jones", sarah));
}

TEST(EightWords, FindCopiedSequences) {
  EXPECT_TRUE(style::eight_word_sequences("one two three four five six seven").empty());
  // Nine words hold two overlapping runs of eight, starting at the first and the second word.
  EXPECT_EQ(style::eight_word_sequences("one two three four five six seven eight nine").size(), 2u);
  const std::string example = "The client agreed to keep a short sleep diary every evening.";
  EXPECT_TRUE(style::leaks_eight_words(example, "the CLIENT agreed,\nto keep a short sleep diary.", "other text"));
  // The same run also occurs in the third text, so the wording may have come from there and does
  // not count as a leak.
  EXPECT_FALSE(style::leaks_eight_words(example, "The client agreed to keep a short sleep diary.",
                                        "transcript: the client agreed to keep a short sleep diary"));
  // Only seven words in a row are shared, one short of a run.
  EXPECT_FALSE(style::leaks_eight_words(example, "The client agreed to keep a short note.", ""));
}

TEST(Compatible, KeepsRulesThatFitTheSection) {
  const auto soap = *notes::builtin_format("soap");
  EXPECT_FALSE(prompt::compatible(soap, "missing", LearningRule::Bullets));
  EXPECT_TRUE(prompt::compatible(soap, "plan", LearningRule::NameActionOwner));
  EXPECT_FALSE(prompt::compatible(soap, "objective", LearningRule::NameActionOwner));
  EXPECT_TRUE(prompt::compatible(soap, "objective", LearningRule::Bullets));
  notes::NoteFormat mine{
      "0f8fad5b-d9cb-469f-a165-70867728950e", "Mine", {}, notes::NoteLength::Brief, notes::PersonTerm::Client, 1};
  // Sections s1 and s2 share a title, so the guidance alone makes s1 refuse all three rules.
  // Section s3 has no guidance but lacks a homework title, so it refuses only the rule about
  // actions and owners.
  mine.sections.push_back({false, false, "s1", "Homework", notes::SectionKind::Prose, "guided"});
  mine.sections.push_back({false, false, "s2", "Homework", notes::SectionKind::Prose, ""});
  mine.sections.push_back({false, false, "s3", "Notes", notes::SectionKind::Prose, ""});
  for (auto rule : {LearningRule::Prose, LearningRule::ShortSentences, LearningRule::NameActionOwner}) {
    EXPECT_FALSE(prompt::compatible(mine, "s1", rule));
  }
  EXPECT_TRUE(prompt::compatible(mine, "s2", LearningRule::NameActionOwner));
  EXPECT_TRUE(prompt::compatible(mine, "s3", LearningRule::LongSentences));
  EXPECT_FALSE(prompt::compatible(mine, "s3", LearningRule::NameActionOwner));
}

}  // namespace
}  // namespace talvorin::domain::notes::learning
