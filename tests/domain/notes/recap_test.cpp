/*
 * Checks how a recap is admitted and cut into sentences. The text is first tested for length,
 * content and control characters, then split into numbered slices that together reproduce it
 * exactly. Whitespace after a sentence therefore belongs to the slice before it.
 */
#include "domain/notes/recap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvorin::domain::notes {
namespace {

// Also checks that the indexes run from 0 without gaps. A refused text records a failure and
// yields an empty list.
std::vector<std::string> slices(std::string_view text) {
  const auto sentences = split_recap(text);
  EXPECT_TRUE(sentences) << text;
  std::vector<std::string> out;
  if (!sentences) return out;
  for (std::size_t i = 0; i < sentences->size(); ++i) {
    EXPECT_EQ((*sentences)[i].index, i);
    out.emplace_back((*sentences)[i].text);
  }
  return out;
}

TEST(SplitRecap, CutsAtSentenceEndsAndLineBreaks) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // A full stop does not cut after a title, a single letter or a number opening a line: "1. Sleep"
  // stays whole, but "It cost 5. Then" is cut. "etc." does end a sentence, unlike "e.g.", and
  // closing quotes or brackets stay with the sentence they close.
  const Case kCases[] = {
      {"Felt calmer. Slept well!", {"Felt calmer. ", "Slept well!"}},
      {"Saw Dr. Lee at 3 p.m. today. Agreed a plan.", {"Saw Dr. Lee at 3 p.m. today. ", "Agreed a plan."}},
      {"1. Sleep\n2. Work", {"1. Sleep\n", "2. Work"}},
      {"Wait... then fine", {"Wait... ", "then fine"}},
      {"She said \"No.\" Then left.", {"She said \"No.\" ", "Then left."}},
      {"no terminator", {"no terminator"}},
      {"First.\n\n\nSecond.", {"First.\n\n\n", "Second."}},
      {"  \n  Leading.", {"  \n  Leading."}},
      {"Mr. Smith came.", {"Mr. Smith came."}},
      {"It cost 5. Then we stopped.", {"It cost 5. ", "Then we stopped."}},
      {"A. B. Jones", {"A. B. Jones"}},
      {"e.g. sleep", {"e.g. sleep"}},
      {"etc. Then", {"etc. ", "Then"}},
      {"Value 3.5 stays", {"Value 3.5 stays"}},
      {"Why?! Fine", {"Why?! ", "Fine"}},
      {"Line one\r\nLine two", {"Line one\r\n", "Line two"}},
      {"Prof. X and approx. 4 hours.", {"Prof. X and approx. 4 hours."}},
      {"\xc3\x89. Next", {"\xc3\x89. Next"}},
      {"(Done.) Next", {"(Done.) ", "Next"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slices(c.text), c.want);
  }
}

TEST(SplitRecap, AdmitsOnlyBoundedCleanText) {
  // 8000 characters take 16000 bytes here and still pass, so the limit counts characters.
  std::string two_byte;
  for (int i = 0; i < 8000; ++i) two_byte += "\xc3\xa9";
  EXPECT_TRUE(split_recap(two_byte));
  // This text is blank as well as too long; the error shows that length is checked first.
  EXPECT_EQ(split_recap(std::string(8001, ' ')).error(), RecapError::TooLong);
  EXPECT_EQ(split_recap("   ").error(), RecapError::Blank);
  EXPECT_EQ(split_recap("").error(), RecapError::Blank);
  // A lone carriage return is refused, although "\r\n" is accepted as a line break above.
  EXPECT_EQ(split_recap("a\rb").error(), RecapError::ControlCharacters);
  EXPECT_EQ(split_recap("a\xc2\x85").error(), RecapError::ControlCharacters);
  EXPECT_EQ(split_recap("a\x7f").error(), RecapError::ControlCharacters);
  EXPECT_TRUE(split_recap("a\tb"));
  EXPECT_EQ(message(RecapError::ControlCharacters), "Remove unsupported control characters from the recap.");
}

TEST(SplitRecap, SlicesCoverTheWholeText) {
  const std::string text = "  One. Two!\n\nThree? Four";
  std::string joined;
  for (const std::string& s : slices(text)) joined += s;
  // Fails if a cut drops or repeats even one space or newline, including the leading ones.
  EXPECT_EQ(joined, text);
  EXPECT_EQ(slices(text), slices(text));
}

}  // namespace
}  // namespace talvorin::domain::notes
