// Transcript excerpts, rosters and the token-bounded forms of long text.
#include <gtest/gtest.h>

#include "domain/assistant/grounding/transcript_evidence.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

using session::SessionSpeakerRecord;
using session::SpeakerRole;
using session::TranscriptLineRecord;

const std::vector<SessionSpeakerRecord> kSpeakers{
    {"spk-a", "Ana", SpeakerRole::Client, std::nullopt},
    {"spk-t", "Dr Lee", SpeakerRole::Therapist, std::nullopt},
    {"spk-u", "Visitor", SpeakerRole::Unassigned, std::nullopt},
    {"spk-self", "Me", SpeakerRole::Client, std::nullopt},
};

TEST(TranscriptExcerpt, SpeakerResolution) {
  struct Case {
    const char* name;
    std::string speaker;
    std::optional<std::string> self;
    std::string want;
  };
  const Case cases[] = {
      {"client", "spk-a", std::nullopt,
       R"(Verbatim transcript excerpt: {"speaker":{"name":"Ana","role":"client"},"words":"w"})"},
      {"unassigned", "spk-u", std::nullopt,
       R"(Verbatim transcript excerpt: {"speaker":{"name":"Visitor","role":"unknown"},"words":"w"})"},
      {"own speaker is the therapist", "spk-self", "spk-self",
       R"(Verbatim transcript excerpt: {"speaker":{"name":"Me","role":"therapist"},"words":"w"})"},
      {"unknown id named by itself", "spk-x", "spk-x",
       R"(Verbatim transcript excerpt: {"speaker":{"name":"spk-x","role":"unknown"},"words":"w"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_saved_transcript_excerpt(c.speaker, kSpeakers, c.self, "w"), c.want);
  }
  EXPECT_EQ(render_transcript_excerpt(std::nullopt, ExcerptRole::Other, "a \"q\"\n<b>"),
            R"(Verbatim transcript excerpt: {"speaker":{"name":null,"role":"other"},"words":"a \"q\"\n<b>"})");
}

TEST(TranscriptRoster, DistinctIdsInByteOrder) {
  std::vector<TranscriptLineRecord> lines(3);
  lines[0].speaker = "spk-t";
  lines[1].speaker = "spk-a";
  lines[2].speaker = "spk-t";
  EXPECT_EQ(
      transcript_speaker_roster(lines, kSpeakers, std::nullopt),
      R"(Saved speaker metadata: [{"id":"spk-a","name":"Ana","role":"client"},{"id":"spk-t","name":"Dr Lee","role":"therapist"}])");
  lines[2].speaker = "ghost";
  EXPECT_EQ(
      transcript_speaker_roster(lines, kSpeakers, "ghost"),
      R"(Saved speaker metadata: [{"id":"ghost","name":null,"role":"unknown"},{"id":"spk-a","name":"Ana","role":"client"},{"id":"spk-t","name":"Dr Lee","role":"therapist"}])");
  EXPECT_EQ(transcript_speaker_roster({}, kSpeakers, std::nullopt), "Saved speaker metadata: []");
}

// One token per byte: budgets read as byte counts.
Result<std::size_t> byte_tokens(std::string_view text) { return text.size(); }

TEST(BoundedText, PrefixAndTailTable) {
  const TokenCounter count = byte_tokens;
  const std::string text = "line one\n" + std::string(60, 'x') + " é";
  struct Case {
    const char* name;
    std::size_t budget;
    bool tail;
    std::string want;
    KeptRange kept;
  };
  const std::size_t end_marker = 41;
  const std::size_t start_marker = 35;
  const Case cases[] = {
      {"prefix fits", text.size(), false, text, {0, text.size()}},
      {"prefix cut", end_marker + 8, false, "line one\n[Source shortened to the context budget]", {0, 8}},
      {"prefix nothing fits", end_marker - 1, false, "", {0, 0}},
      {"tail fits", text.size(), true, text, {0, text.size()}},
      {"tail cut", start_marker + 3, true, "[Earlier transcript lines omitted]\n é", {text.size() - 3, text.size()}},
      {"tail keeps a whole character",
       start_marker + 2,
       true,
       "[Earlier transcript lines omitted]\né",
       {text.size() - 2, text.size()}},
      {"tail with room for the marker only",
       start_marker + 1,
       true,
       "[Earlier transcript lines omitted]\n",
       {text.size(), text.size()}},
      {"tail nothing fits", start_marker - 1, true, "", {text.size(), text.size()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bounded = c.tail ? bounded_source_tail(text, c.budget, count) : bounded_source_prefix(text, c.budget, count);
    ASSERT_TRUE(bounded.has_value());
    EXPECT_EQ(bounded->text, c.want);
    EXPECT_EQ(bounded->kept, c.kept);
    EXPECT_LE(bounded->text.size(), std::max(c.budget, text.size()));
  }
  EXPECT_EQ(*bounded_tokens(text, end_marker + 8, count), "line one\n[Source shortened to the context budget]");
}

TEST(BoundedText, TokenizerFailureReturnsNothing) {
  const TokenCounter failing = [](std::string_view) -> Result<std::size_t> {
    return std::unexpected(WorkspaceError::model_unavailable(
        "The summary tokenizer could not be loaded. Reinstall Talvorin and try again."));
  };
  EXPECT_FALSE(bounded_source_prefix("x", 1, failing).has_value());
  EXPECT_FALSE(bounded_source_tail("x", 1, failing).has_value());
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
