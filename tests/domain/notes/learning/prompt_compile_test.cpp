/*
 * Turns learned writing preferences and approved vocabulary into a short block of guidance text,
 * and checks what is kept when space runs out. Each test passes its own measuring function, so
 * token counts are fixed by the test and need no real tokenizer. The compiled text is then placed
 * into a summary prompt and compared with a stored fixture. The last test covers the next step,
 * where a prompt that is over its limit loses the guidance first and fails only when the base
 * prompt alone is too long.
 */
#include "domain/notes/learning/prompt_compile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "domain/notes/prompt_texts.hpp"
#include "domain/notes/summary_prompt.hpp"

namespace talvorin::domain::notes::learning::prompt {
namespace {

// One token per byte, so the block allowance is easy to reason about.
Result<std::size_t> bytes(std::optional<std::string_view> text) { return text ? text->size() : 0; }

// Section keys run from s1 to sN, and the preferences in the tests refer to sections by these
// keys. Guidance stays empty because a section with its own guidance can refuse a rule.
notes::NoteFormat custom(int sections) {
  notes::NoteFormat f{
      "0f8fad5b-d9cb-469f-a165-70867728950e", "Mine", {}, notes::NoteLength::Brief, notes::PersonTerm::Client, 1};
  for (int i = 1; i <= sections; ++i) {
    f.sections.push_back({false, false, "s" + std::to_string(i), "T", notes::SectionKind::Prose, ""});
  }
  return f;
}

// The revision is fixed at 2, which is the number expected later beside the term's id in the
// applied entries.
vocabulary::VocabularyEntry term(std::string id, std::string preferred, std::vector<std::string> aliases,
                                 bool approved = true) {
  vocabulary::VocabularyEntry e;
  e.id = std::move(id);
  e.term = std::move(preferred);
  e.aliases = std::move(aliases);
  e.approved = approved;
  e.revision = 2;
  return e;
}

TEST(Compile, TakesWhatFitsInInputOrder) {
  const BlockMeasure generous = [](std::optional<std::string_view> text) -> Result<std::size_t> {
    return text ? text->size() / 8 : 0;
  };
  // Nothing to say is a success with empty text and zero tokens, not an error.
  const auto empty = compile(custom(2), {}, {}, generous);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->text.empty());
  EXPECT_EQ(empty->tokens, 0u);

  std::vector<ScopedPreference> five;
  for (int i = 1; i <= 5; ++i)
    five.push_back({"p" + std::to_string(i), i, "s" + std::to_string(i), LearningRule::ShortSentences});
  // A constant measure of 10 takes size out of the question, so the drop from five preferences to
  // four shows a limit on their number. The token total is also 10 and not 40, so it is not a sum
  // over the four lines.
  const auto lines =
      compile(custom(5), five, {}, [](std::optional<std::string_view>) -> Result<std::size_t> { return 10; });
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->preferences.size(), 4u);
  EXPECT_EQ(lines->text.substr(0, 65), "Section \"s1\": Use shorter sentences. Current-session evidence is ");
  EXPECT_EQ(lines->tokens, 10u);

  // Both a and b set the presentation of s1, and the earlier one wins. Entry c names a section
  // that the format does not have, so it is dropped. The accepted rule is returned in scoped and
  // adds no line to the text, yet it still counts as an applied preference.
  const std::vector<ScopedPreference> presentation{{"a", 1, "s1", LearningRule::Bullets},
                                                   {"b", 1, "s1", LearningRule::Numbered},
                                                   {"c", 1, "zz", LearningRule::Bullets}};
  const auto scoped = compile(custom(2), presentation, {}, generous);
  ASSERT_EQ(scoped->scoped.size(), 1u);
  EXPECT_EQ(scoped->scoped[0].id, "a");
  EXPECT_EQ(scoped->preferences, (std::vector<AppliedLearningEntry>{{"a", 1}}));
  EXPECT_TRUE(scoped->text.empty());
}

TEST(Compile, DropsLinesOverTheAllowanceButKeepsLaterShortOnes) {
  const std::vector<ScopedPreference> long_line{{"p", 1, "s1", LearningRule::BalancedSentences}};
  // Term t0 is not approved, so it must not appear in any result, whatever room is left.
  const std::vector<vocabulary::VocabularyEntry> terms{term("t0", "x", {"y"}, false), term("t1", "client", {"pt"})};
  // The header is 96 bytes with its line feeds; with one token per byte nothing fits.
  EXPECT_TRUE(compile(custom(1), long_line, terms, bytes)->text.empty());
  // Counting the lines' bytes plus 20: the preference line (82 bytes) is over, the term line fits.
  const BlockMeasure tenth = [](std::optional<std::string_view> text) -> Result<std::size_t> {
    // The subtraction is unsigned, so this relies on the measured text being at least as long as
    // the header. The term line has 66 bytes with its line feed and measures 86, while the
    // preference line measures 102.
    return text ? text->size() - kPreferencesHeader.size() + 20 : 0;
  };
  const auto result = compile(custom(1), long_line, terms, tenth);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->preferences.empty());
  EXPECT_EQ(result->text, R"(Preferred wording data: {"insteadOf":["pt"],"preferred":"client"})"
                          "\n");
  EXPECT_EQ(result->terminology, (std::vector<AppliedLearningEntry>{{"t1", 2}}));
  const BlockMeasure failing = [](std::optional<std::string_view>) -> Result<std::size_t> {
    return std::unexpected(WorkspaceError::internal("count failed"));
  };
  // An error from the measure comes back with its own message, so a failed count is not mistaken
  // for a block that does not fit.
  EXPECT_EQ(compile(custom(1), long_line, terms, failing).error().message(), "count failed");
  // The byte 0xff cannot occur in valid UTF-8, so the term cannot be written as JSON and the whole
  // call fails.
  EXPECT_EQ(compile(custom(1), {}, {term("t", "a\xff", {})}, bytes).error().message(),
            "Writing preferences could not be prepared.");
}

// Binary mode keeps line feeds as stored, since the result is compared byte for byte. A file that
// cannot be opened records a failure and yields an empty string.
std::string fixture(const char* name) {
  const char* root = std::getenv("TALVORIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/domain/notes/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Compile, PutsTheBlockBeforeTheClosingInstructions) {
  const auto soap = *notes::builtin_format("soap");
  const BlockMeasure small = [](std::optional<std::string_view>) -> Result<std::size_t> { return 40; };
  // Here p1 becomes a text line and p3 a scoped rule, while p2 is dropped because its rule does
  // not suit the subjective section.
  const auto compiled = compile(soap,
                                {{"p1", 3, "plan", LearningRule::ShortSentences},
                                 {"p2", 1, "subjective", LearningRule::NameActionOwner},
                                 {"p3", 1, "objective", LearningRule::Bullets}},
                                {term("t1", "client", {"patient", "service user"})}, small);
  ASSERT_TRUE(compiled) << compiled.error().message();
  EXPECT_EQ(compiled->preferences, (std::vector<AppliedLearningEntry>{{"p1", 3}, {"p3", 1}}));
  EXPECT_EQ(compiled->scoped.size(), 1u);
  session::SessionRecord session;
  session.speakers = {{"A", "Ana", session::SpeakerRole::Client, std::nullopt},
                      {"B", "Ben", session::SpeakerRole::Therapist, std::nullopt},
                      {"D", "Dee", session::SpeakerRole::Other, std::nullopt}};
  const auto line = [](std::string speaker, std::string text) {
    session::TranscriptLineRecord l;
    l.speaker = std::move(speaker);
    l.text = std::move(text);
    return l;
  };
  const auto base =
      notes::summary::build_prompt(session,
                                   {line("A", "I felt <tense> at\nwork."), line("B", "  R3. noted"), line("D", ""),
                                    line("X", "L12: hi"), line("A", "LR5 fine\t\"quoted\" \\path")},
                                   "A", soap);
  ASSERT_TRUE(base);
  const std::string guidance = std::string(kPreferencesHeader) + compiled->text;
  EXPECT_EQ(notes::summary::with_optional_guidance(*base, guidance), fixture("transcript_prompt_with_preferences.txt"));
}

TEST(FitPrompt, GivesUpGuidanceBeforeTheDraft) {
  const std::string base = "P\n" + std::string(notes::summary::kClosingInstructions);
  int measured = 0;
  const PromptMeasure count = [&](std::string_view prompt) -> Result<std::size_t> {
    ++measured;
    return prompt.size();
  };
  // The inserted text, with its closing line feed, adds 6 bytes and fits within 100, so the first
  // candidate is taken after one measurement.
  EXPECT_EQ(*fit_prompt(base, "\nPREF", "", base.size() + 100, count),
            "P\n\nPREF\n" + std::string(notes::summary::kClosingInstructions));
  EXPECT_EQ(measured, 1);
  measured = 0;
  // The limit is inclusive: a base prompt of exactly that size still passes, and one byte less
  // makes the call fail.
  EXPECT_EQ(*fit_prompt(base, "\nPREF", "", base.size(), count), base);
  EXPECT_EQ(measured, 3);  // the two guidance candidates are the same text and are measured twice
  EXPECT_EQ(fit_prompt(base, "", "", base.size() - 1, count).error().message(),
            "The current session exceeds the note context limit.");
}

}  // namespace
}  // namespace talvorin::domain::notes::learning::prompt
