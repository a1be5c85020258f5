// Dictation segment events from word releases: numbering, partial texts, positions and limits.
#include "streaming/dictation_segments.hpp"

#include <gtest/gtest.h>

namespace speech::streaming {
namespace {

using K = frames::DictationTextKind;
using Texts = std::vector<std::string>;

// One object runs through the whole table, so each step starts from the state the step before it
// left. Confirmed words are joined with spaces into one Final for the current segment, which then
// moves on by one; tentative words become a Partial on the segment current after that. In step 2
// "hello there" closes segment 0 and "gen" is already on segment 1.
TEST(DictationSegments, ReleasesBecomeFinalAndPartialEvents) {
  struct Step {
    // The number of words confirmed before this step: step 2 confirms two words, so steps 3 and 4
    // pass 2, and steps 5 and 6 pass 3 once "general" is confirmed.
    std::int64_t offset;
    Texts confirmed, tentative;
    std::vector<frames::DictationDelta> want;
  };
  const Step steps[] = {
      {0, {}, {"hello"}, {{0, K::Partial, "hello"}}},
      {0, {}, {"hello"}, {}},  // unchanged text: no event
      {0, {"hello", "there"}, {"gen"}, {{0, K::Final, "hello there"}, {1, K::Partial, "gen"}}},
      {2, {}, {"general"}, {{1, K::Partial, "general"}}},
      {2, {"general"}, {}, {{1, K::Final, "general"}}},  // no partial: the new segment has none yet
      {3, {}, {"x"}, {{2, K::Partial, "x"}}},
      {3, {}, {}, {{2, K::Partial, ""}}},  // tentative text gone: cleared
  };
  DictationSegments segments(4'096);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto events = segments.update(steps[i].offset, steps[i].confirmed, steps[i].tentative);
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, steps[i].want);
  }
  EXPECT_EQ(segments.confirmed_words(), 3);

  // A new phrase counts its words from 0 again but keeps the segment number, so the next Final
  // carries 2. It is clear that takes the number back to 0 too.
  segments.start_phrase();
  const auto next = segments.update(0, {"new"}, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (std::vector<frames::DictationDelta>{{2, K::Final, "new"}}));
  segments.clear();
  EXPECT_EQ(segments.segment(), 0U);
  EXPECT_EQ(segments.confirmed_words(), 0);
}

TEST(DictationSegments, RefusesBadPositionsAndTextsWithoutChangingAnything) {
  // The limit holds for the joined text, separators included: two words of 2,048 letters and the
  // space between them make 4,097 and are refused.
  const std::string limit_text(4'096, 'a');
  struct Case {
    const char* name;
    std::int64_t offset;
    Texts confirmed, tentative;
    // The segment number to start from. 4,294,967,295 is the largest std::uint32_t, so a Final
    // there has no next number to move to and is refused, while a Partial stays on its segment and
    // passes.
    std::uint32_t segment;
    std::optional<frames::DictationFailure> want;
  };
  const Case cases[] = {
      {"offset behind", -1, {"a"}, {}, 0, frames::DictationFailure::InvalidPosition},
      {"offset ahead", 1, {}, {"a"}, 0, frames::DictationFailure::InvalidPosition},
      {"segment numbers exhausted", 0, {"a"}, {}, 4'294'967'295U, frames::DictationFailure::InvalidPosition},
      {"last segment still takes a partial", 0, {}, {"a"}, 4'294'967'295U, {}},
      {"exactly the limit", 0, {limit_text}, {}, 0, {}},
      {"one scalar more", 0, {limit_text + "a"}, {}, 0, frames::DictationFailure::InvalidText},
      {"joined past the limit",
       0,
       {std::string(2'048, 'a'), std::string(2'048, 'a')},
       {},
       0,
       frames::DictationFailure::InvalidText},
      {"4,096 two-byte scalars",
       0,
       {},
       {[] {
         // Each character takes two bytes in UTF-8, so the text is 8,192 bytes but 4,096 scalars;
         // it passes because the limit counts scalars.
         std::string s;
         for (int i = 0; i < 4'096; ++i) s += "\u00e9";
         return s;
       }()},
       0,
       {}},
      {"carriage return", 0, {"a\rb"}, {}, 0, frames::DictationFailure::InvalidText},
      {"C1 control", 0, {}, {"a\u0085"}, 0, frames::DictationFailure::InvalidText},
      {"delete", 0, {}, {"a\x7f"}, 0, frames::DictationFailure::InvalidText},
      {"tab and line feed pass", 0, {"a\tb\nc"}, {}, 0, {}},
      {"malformed UTF-8", 0, {"a\xc3"}, {}, 0, frames::DictationFailure::InvalidText},
      {"encoded surrogate", 0, {"\xed\xa0\x80"}, {}, 0, frames::DictationFailure::InvalidText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationSegments segments(4'096, c.segment);
    // Leaves "t" as the stored partial and confirms nothing, so 0 is the one valid offset for the
    // case itself, and a refusal that touched the partial would show in previous_partial.
    ASSERT_TRUE(segments.update(0, {}, {"t"}));
    const std::uint32_t segment = segments.segment();
    const auto events = segments.update(c.offset, c.confirmed, c.tentative);
    if (c.want) {
      ASSERT_FALSE(events);
      EXPECT_EQ(events.error(), frames::Failure::of(*c.want));
      EXPECT_EQ(segments.confirmed_words(), 0);
      EXPECT_EQ(segments.segment(), segment);
      EXPECT_EQ(segments.previous_partial(), "t");
    } else {
      EXPECT_TRUE(events);
    }
  }
}

TEST(DictationSegments, UpdateEncodesKeysInOrder) {
  const DictationUpdate update{.generation = "6f1c1e0e-0000-4000-8000-000000000001",
                               .events = {{3, K::Final, "a b"}, {4, K::Partial, ""}},
                               .stopped = true};
  // The dump is compared as text, so the order of the keys counts, and an empty partial still
  // carries its text key.
  EXPECT_EQ(
      encode(update).dump(),
      R"({"generation":"6f1c1e0e-0000-4000-8000-000000000001","events":[{"segment":3,"kind":"final","text":"a b"},)"
      R"({"segment":4,"kind":"partial","text":""}],"stopped":true})");
}

}  // namespace
}  // namespace speech::streaming
