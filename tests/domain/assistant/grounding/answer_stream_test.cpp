// The streamed checker fed the scripted calls character by character: it reaches the verdict of
// the whole answer, its previews only grow, and the accepted answer extends the last preview.
#include <gtest/gtest.h>

#include "domain/unicode_text.hpp"
#include "domain/assistant/grounding/answer_stream.hpp"
#include "domain/assistant/grounding/figure_words.hpp"
#include "tests/domain/assistant/grounding/answer_fixture.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// The arguments go in as they are, as nested JSON and not as an escaped string, so a malformed or
// cut-off argument text makes the whole call malformed too. The name comes first, so the stream
// knows the tool before any argument arrives.
std::string call_text(const std::string& tool, const std::string& arguments) {
  return R"({"name":")" + tool + R"(","arguments":)" + arguments + "}";
}

// Holds everything the stream gave on the way: the previews in order and, if it refused, the error
// that ended the run.
struct Streamed {
  std::optional<WorkspaceError> error;
  std::vector<std::vector<da::AssistantAnswerBlock>> previews;
};

// Feeds a call as a growing prefix and gathers what the stream returns. The stream belongs to the
// caller, who can still finish or reset it afterwards with its state intact.
Streamed stream_through(AnswerStream& stream, const std::string& text, const testing::Turn& turn) {
  Streamed out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Moves on by one whole character rather than one byte, so no prefix ends inside a multi-byte
    // sequence.
    domain::decode_at(text, at);
    // Each call passes the text from its start, not just the new piece; the stream compares it
    // with what it showed before.
    auto observed = stream.observe(std::string_view(text).substr(0, at), turn.evidence, turn.citations);
    if (!observed) {
      out.error = observed.error();
      return out;
    }
    // An empty result is no error: there is just nothing new to show for this prefix.
    if (*observed) out.previews.push_back((*observed)->blocks);
  }
  return out;
}

TEST(AnswerStream, TokenByTokenReachesTheWholeVerdict) {
  const auto turn = testing::fixture_turn();
  for (const auto& c : testing::scripted_outputs()) {
    SCOPED_TRACE(c.name);
    const da::ToolCallRecord call{"call-1", c.tool, c.arguments};
    const auto whole = validate_response(c.raw_text, call, turn.evidence, turn.citations, c.flags);
    // A fresh stream for each row, because shown previews and refusals stay in the stream.
    AnswerStream stream(c.flags);
    const Streamed streamed = stream_through(stream, call_text(c.tool, c.arguments), turn);
    // Starts at 1 to compare each preview with the one before it, so a run with no preview or just
    // one passes without a comparison.
    for (std::size_t i = 1; i < streamed.previews.size(); ++i)
      EXPECT_TRUE(extends(streamed.previews[i], streamed.previews[i - 1]));
    if (streamed.error) {
      // The stream may refuse early only what the whole check refuses too, and with the same
      // message and code. The correction isn't compared.
      ASSERT_FALSE(whole.has_value()) << "the stream refused an answer the whole check accepts";
      EXPECT_EQ(streamed.error->message(), whole.error().message());
      EXPECT_EQ(streamed.error->code(), whole.error().code());
      // After a refusal, finish returns that same error whatever answer it is handed, here an
      // empty one.
      EXPECT_EQ(stream.finish(da::AssistantFinalAnswer{}).error(), *streamed.error);
      continue;
    }
    // The stream need not catch every bad answer. The narration row gets through it, since the
    // offending words are in raw_text, which the stream never receives; the whole check has the
    // last word.
    if (!whole) continue;
    EXPECT_TRUE(stream.finish(*whole).has_value());
    // Some answers may give no preview, and back() on an empty vector is undefined.
    if (!streamed.previews.empty()) {
      EXPECT_TRUE(extends(whole->blocks, streamed.previews.back()));
    }
  }
}

TEST(AnswerStream, SourcedAnswerPreviewsGrowToTheFinalBlocks) {
  const auto turn = testing::fixture_turn();
  const std::string arguments = testing::sourced(testing::paragraph("Sleep improved on 25 mg sertraline.", R"("S1")"));
  AnswerStream stream({});
  const Streamed streamed = stream_through(stream, call_text(std::string(kFinalAnswerTool), arguments), turn);
  ASSERT_FALSE(streamed.error.has_value());
  ASSERT_FALSE(streamed.previews.empty());
  std::vector<std::string> shown;
  for (const auto& preview : streamed.previews) shown.push_back(preview.at(0).text);
  // The first preview ends after a complete word, not inside one.
  EXPECT_EQ(shown.front(), "Sleep ");
  EXPECT_EQ(shown.back(), "Sleep improved on 25 mg sertraline.");
  // "2" on the way to "25" would show a figure the answer never states, so it must be held back
  // until the number is complete.
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "Sleep improved on 2"), shown.end());
  // Reset reports whether there was anything to drop: true after the previews above, false when
  // called again straight away.
  EXPECT_TRUE(stream.reset());
  EXPECT_FALSE(stream.reset());
}

// A figure still being written is not checked before the words that finish it: "nine hours" is
// refused by records of 9.5 hours a night, "nine hours and a half a night" is not, and so neither
// is any start of it.
TEST(AnswerStream, FiguresAreCheckedOnceTheirWordsAreWritten) {
  testing::Turn turn;
  turn.evidence = {{"S1", "Robin slept 9.5 hours a night, 3 days a week, from 2026-01-05."}};
  // The label's date, 10 January, differs from the 5 January in the evidence, so the third text's
  // "since 5 January 2026" can only be matched by reading 2026-01-05 in the record.
  turn.citations = {testing::citation("S1", "Robin Vale \u00B7 2026-01-10 \u00B7 note", "note")};
  for (const std::string text : {"Robin slept nine hours and a half a night.", "Robin slept 3 days a week.",
                                 "Robin slept nine and a half hours a night since 5 January 2026."}) {
    SCOPED_TRACE(text);
    const std::string arguments = testing::sourced(testing::paragraph(text, R"("S1")"));
    AnswerStream stream({});
    const Streamed streamed = stream_through(stream, call_text(std::string(kFinalAnswerTool), arguments), turn);
    EXPECT_FALSE(streamed.error.has_value()) << streamed.error->message();
    ASSERT_FALSE(streamed.previews.empty());
    // Words held back while a figure is open must all appear by the end, so the last preview is
    // the full text.
    EXPECT_EQ(streamed.previews.back().at(0).text, text);
  }
  // Returns how many bytes from the start are free of open figures. Here it is 12, the length of
  // "Robin slept ", because words after "6 hours" could still change the amount. With enough plain
  // words behind it, the figure counts as settled and the full length comes back.
  EXPECT_EQ(settled_figures("Robin slept 6 hours"), std::string("Robin slept ").size());
  EXPECT_EQ(settled_figures("Robin slept 6 hours and then rested well and felt calm and content"),
            std::string("Robin slept 6 hours and then rested well and felt calm and content").size());
}

TEST(AnswerStream, ShapeRejectionsTable) {
  const auto turn = testing::fixture_turn();
  const std::string tool(kFinalAnswerTool);
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> detail_message;  // empty: no preview and no error
  };
  // Left open after the 21st part on purpose: the stream must refuse as soon as there are too
  // many, without waiting for the list to close.
  std::string parts21 = R"({"name":"submit_grounded_answer","arguments":{"kind":"sourced","parts":[)";
  for (int i = 0; i < 21; ++i) parts21 += std::string(i ? "," : "") + R"({"kind":"quote","source_id":"S1"})";
  // Another tool's call gives neither preview nor error here, although the whole check refuses it
  // as a final answer. The limit on the prefix is inclusive: kStreamedTextBytes spaces pass, one
  // more is refused.
  const Case cases[] = {
      {"open brace and a name", R"({"na)", std::nullopt},
      {"another tool", R"({"name":"search_records","arguments":{"query":"x"}})", std::nullopt},
      {"extra member", R"({"name":"x","foo":1})", std::string(kInvalidResponse)},
      {"a list", R"([{"name":"x"}])", std::string(kInvalidResponse)},
      {"name twice", R"({"name":"submit_grounded_answer","name":"x")", std::string(kInvalidResponse)},
      {"arguments member", R"({"name":"submit_grounded_answer","arguments":{"kind":"sourced","extra":1)",
       std::string(kInvalidResponse)},
      {"21 parts", parts21, std::string(kInvalidResponse)},
      {"table part", R"({"name":"submit_grounded_answer","arguments":{"kind":"sourced","parts":[{"kind":"table",)",
       std::string(kInvalidResponse)},
      {"number id",
       R"({"name":"submit_grounded_answer","arguments":{"kind":"sourced","parts":[{"kind":"paragraph","source_ids":[1],"text":"Sleep well")",
       std::string(kInvalidResponse)},
      {"fixed reply with parts", R"({"name":"submit_grounded_answer","arguments":{"kind":"acknowledged","parts":[)",
       std::string(kInvalidResponse)},
      {"unknown kind", R"({"name":"submit_grounded_answer","arguments":{"kind":"poem")", std::string(kInvalidResponse)},
      {"prefix limit", std::string(kStreamedTextBytes + 1, ' '), std::string(kInvalidResponse)},
      {"at the prefix limit", std::string(kStreamedTextBytes, ' '), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerStream stream({});
    auto observed = stream.observe(c.text, turn.evidence, turn.citations);
    if (!c.detail_message) {
      ASSERT_TRUE(observed.has_value());
      EXPECT_FALSE(observed->has_value());
      continue;
    }
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().message(), *c.detail_message);
    // Refusals over shape carry no correction, unlike the whole check's schema refusals.
    EXPECT_EQ(observed.error().assistant_correction(), std::nullopt);
    // A refusal is final for the stream: even a different, shorter text gets the same error back.
    auto again = stream.observe("{}", turn.evidence, turn.citations);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), observed.error());
  }
}

TEST(AnswerStream, PreviewChangedAndFinalChanged) {
  const auto turn = testing::fixture_turn();
  // One stream serves every step below, so their order matters: each step depends on the preview
  // shown by the first.
  AnswerStream stream({});
  const std::string a =
      call_text(std::string(kFinalAnswerTool), testing::sourced(testing::paragraph("Sleep improved.", R"("S1")")));
  auto first = stream.observe(a, turn.evidence, turn.citations);
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The same prefix again is accepted but gives no second preview.
  auto same = stream.observe(a, turn.evidence, turn.citations);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
  da::AssistantFinalAnswer other;
  // Its text doesn't begin with the shown "Sleep improved.", so finish must refuse it: a final
  // answer may only extend what the reader has already seen.
  other.blocks = {{std::nullopt, "Something else.", {"S1"}, false}};
  EXPECT_FALSE(stream.finish(other).has_value());
  // "Mood" can't continue "Sleep", and shown text can't be taken back, so a rewritten call is an
  // error and not a new preview.
  const std::string b =
      call_text(std::string(kFinalAnswerTool), testing::sourced(testing::paragraph("Mood improved.", R"("S1")")));
  auto changed = stream.observe(b, turn.evidence, turn.citations);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), kInvalidResponse);
}

TEST(AnswerStream, StablePreviewTextTable) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The end is held back while later characters could change its meaning: "5" may become "50", and
  // "for yo" may grow into a phrase that decides whether the reader is addressed, so "for" goes
  // too. "Given 5 m" loses the figure with its open unit, but "Seen on 5 mar" loses only the last
  // word. With nothing settled, as in "fo", the result is empty.
  const Case cases[] = {
      {"The client slept 5", "The client slept "},
      {"Take it twice a da", "Take it twice a "},
      {"Seen on 5 mar", "Seen on 5 "},
      {"Please review it for yo", "Please review it "},
      {"Given 5 m", "Given "},
      {"Ready for your rev", "Ready "},
      {"Bring it for your next sess", "Bring it "},
      {"Sleep improved ", "Sleep improved"},
      {"", ""},
      {"fo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stable_preview_text(c.text), c.want);
  }
  // Case and surrounding punctuation are dropped, so words compare equal however they are written
  // in a sentence.
  EXPECT_EQ(normalized_word("(Hello!)"), "hello");
}

TEST(AnswerStream, OpenWordsAreWithheldUnlessAudienceIsSkipped) {
  const auto turn = testing::fixture_turn();
  // Stops inside a word, with the string, the block and the call all still open; the source is
  // already named, so a preview is possible.
  const std::string partial =
      R"({"name":"submit_grounded_answer","arguments":{"kind":"sourced","parts":[{"kind":"paragraph","source_ids":["S1"],"text":"The client repor)";
  AnswerStream checked({});
  auto shown = checked.observe(partial, turn.evidence, turn.citations);
  ASSERT_TRUE(shown.has_value() && shown->has_value());
  EXPECT_EQ((*shown)->blocks.at(0).text, "The client ");
  // With the second flag set, the audience rule doesn't apply, so the unfinished word is shown at
  // once instead of being cut back to "The client ".
  AnswerStream document({false, true});
  auto whole = document.observe(partial, turn.evidence, turn.citations);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->blocks.at(0).text, "The client repor");
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
