/*
 * Checks the exact text that build_prompt and build_recap_prompt produce, and the message that
 * comes back when they refuse their input. Small helpers supply a three-speaker session and single
 * transcript lines, and the golden tests compare whole prompts with text read from the fixtures
 * directory. Other tests take one piece at a time: role letters, escaping of line text, the
 * section checklist, the place of guidance and the size limits. Where one input breaks two rules,
 * the expected message also fixes which rule is tested first.
 */
#include "domain/notes/summary_prompt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "domain/notes/prompt_texts.hpp"
#include "protocol/summary_instruction.hpp"

namespace talvorin::domain::notes::summary {
namespace {

using session::SessionSpeakerRecord;
using session::SpeakerRole;
using session::TranscriptLineRecord;

// Without TALVORIN_SOURCE_DIR the path is relative to the current directory, so the tests must
// then be started from the source root. Binary mode keeps line endings as stored, which the byte
// for byte comparison needs. A file that cannot be opened records a failure with its name, and the
// test goes on with an empty string.
std::string fixture(const char* name) {
  const char* root = std::getenv("TALVORIN_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/domain/notes/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

session::SessionRecord session_abd() {
  session::SessionRecord s;
  s.speakers = {SessionSpeakerRecord{"A", "Ana", SpeakerRole::Client, std::nullopt},
                SessionSpeakerRecord{"B", "Ben", SpeakerRole::Therapist, std::nullopt},
                SessionSpeakerRecord{"D", "Dee", SpeakerRole::Other, std::nullopt}};
  return s;
}

TranscriptLineRecord line(std::string speaker, std::string text) {
  TranscriptLineRecord l;
  // The id has to be built before speaker is moved from on the next line. Two lines by one speaker
  // share an id, as the two "A" lines of the golden test do.
  l.id = "id-" + speaker;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  return l;
}

TEST(PromptTexts, HaveTheirFixedSizes) {
  using ::talvorin::protocol::kDraftConversationKey;
  using ::talvorin::protocol::kDraftInstruction;
  // An edit that adds or removes a character fails here, so these numbers have to change together
  // with the texts.
  EXPECT_EQ(kDraftConversationKey.size(), 71u);
  EXPECT_EQ(kClosingInstructions.size(), 672u);
  EXPECT_EQ(kRecapSourceKey.size(), 253u);
  EXPECT_EQ(std::count(kDraftInstruction.begin(), kDraftInstruction.end(), '\n'), 5);
}

// The worker restores the model state of the prefix it recognises; a transcript prompt that began
// otherwise would be read whole every time.
TEST(BuildPrompt, BeginsWithThePrefixTheWorkerKeeps) {
  const auto format = *notes::builtin_format("soap");
  const auto transcript = build_prompt(session_abd(), {line("A", "Slept badly.")}, "A", format);
  ASSERT_TRUE(transcript) << transcript.error().message();
  EXPECT_TRUE(transcript->starts_with(::talvorin::protocol::kTranscriptDraftPrefix));
  // Row numbers start at 1, and the first row follows the prefix with nothing in between.
  EXPECT_EQ(transcript->substr(::talvorin::protocol::kTranscriptDraftPrefix.size(), 3), "L1 ");

  const auto recap = build_recap_prompt("We agreed a walk each morning.", format);
  ASSERT_TRUE(recap) << recap.error().message();
  EXPECT_TRUE(recap->starts_with(::talvorin::protocol::kDraftInstruction));
  EXPECT_FALSE(recap->starts_with(::talvorin::protocol::kTranscriptDraftPrefix));
}

TEST(BuildPrompt, MatchesTheGoldenTranscriptPrompt) {
  // These rows gather the awkward cases: characters to escape, text that looks like a row label,
  // an empty text, and a speaker "X" whom the session does not list.
  const std::vector<TranscriptLineRecord> lines = {line("A", "I felt <tense> at\nwork."), line("B", "  R3. noted"),
                                                   line("D", ""), line("X", "L12: hi"),
                                                   line("A", "LR5 fine\t\"quoted\" \\path")};
  const auto prompt = build_prompt(session_abd(), lines, "A", *notes::builtin_format("soap"));
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_EQ(*prompt, fixture("transcript_prompt.txt"));

  const auto empty = build_prompt(session_abd(), {}, "A", *notes::builtin_format("soap"));
  EXPECT_EQ(*empty, fixture("empty_transcript_prompt.txt"));
}

TEST(BuildPrompt, AssignsRoleLetters) {
  session::SessionRecord s = session_abd();
  // D is recorded as Other. As the session's own speaker D gets the letter T while A is the
  // client, but choosing D as the client gives C, so the choice of client outranks
  // self_speaker_id.
  s.self_speaker_id = "D";
  const std::vector<TranscriptLineRecord> lines = {line("D", "x")};
  const auto format = *notes::builtin_format("dap");
  EXPECT_NE(build_prompt(s, lines, "A", format)->find("L1 T: x\n"), std::string::npos);
  EXPECT_NE(build_prompt(s, lines, "D", format)->find("L1 C: x\n"), std::string::npos);
  const auto refused = build_prompt(s, {}, "Z", format);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Choose a speaker from this session.");
  auto bad = format;
  bad.name = "";
  // Both the format and the speaker "Z" are wrong here, and the format's message wins, so the
  // format is tested before the speaker.
  EXPECT_EQ(build_prompt(s, {}, "Z", bad).error().message(), "Name the format and add one to eight sections.");
}

TEST(BuildPrompt, RefusesPromptsOverTwoMebibytes) {
  const auto format = *notes::builtin_format("soap");
  const std::size_t base = build_prompt(session_abd(), {}, "A", format)->size();
  // One line "L1 C: " + text + "\n" adds 7 + text bytes; the empty line and checklist follow.
  const std::size_t fixed = base;
  const std::size_t line_overhead = 7;
  // The text fills the prompt to the last byte: base, plus 7 bytes around the text, plus the rest
  // of kPromptByteLimit. A prompt of exactly the limit is accepted, and the single byte pushed
  // below tips it over.
  std::vector<TranscriptLineRecord> lines{line("A", std::string(kPromptByteLimit - fixed - line_overhead, 'a'))};
  const auto exact = build_prompt(session_abd(), lines, "A", format);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kPromptByteLimit);
  lines[0].text.push_back('a');
  EXPECT_EQ(build_prompt(session_abd(), lines, "A", format).error().message(),
            "This session is too long to draft on this computer.");
}

TEST(RowText, EscapesAndGuardsLabels) {
  // A backslash is put before text that would read as a row label, that is L or R, digits, then
  // the end or a character such as a point, colon, hyphen or space. It goes after leading white
  // space, the no-break space included. "L5a" and "LR5" do not have that shape and stay as they
  // are. Angle brackets and line separators become visible escapes, so one transcript line stays
  // on one row.
  const std::pair<std::string, std::string> kCases[] = {
      {"a<b>\nc", "a\\u003cb\\u003e\\nc"},
      {"  R3. word", "  \\R3. word"},
      {"L12:x", "\\L12:x"},
      {"R2-x", "\\R2-x"},
      {"L5", "\\L5"},
      {"L5 x", "\\L5 x"},
      {"LR5", "LR5"},
      {"L", "L"},
      {"La", "La"},
      {"L5a", "L5a"},
      {"\r\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "\\r\\u0085\\u2028\\u2029"},
      {"\xc2\xa0L2.", "\xc2\xa0\\L2."},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    std::string out;
    write_row_text(out, text);
    EXPECT_EQ(out, want);
  }
}

TEST(Checklist, EscapesTitlesButNotKeys) {
  notes::NoteFormat f = *notes::builtin_format("dap");
  f.sections[0].title = "Da<ta";
  f.sections[0].guidance = "a>b";
  // The key is still "data" after the title became "Da<ta", so it does not follow the title. Only
  // the title and the guidance are escaped.
  const std::string list = format_section_checklist(f, 11);
  EXPECT_NE(list.find("- \"data\" (Da\\u003cta, max 5): a\\u003eb\n"), std::string::npos);
}

TEST(BuildRecapPrompt, MatchesTheGoldenRecapPrompt) {
  const auto prompt =
      build_recap_prompt("Felt calmer. R2: slept well!\nAgreed to walk daily.", *notes::builtin_format("dap"));
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_EQ(*prompt, fixture("recap_prompt.txt"));

  // With no sections this format is refused by itself, so the blank, overlong and control
  // character recaps below show that the recap's own rules are tested first. Only the acceptable
  // recap "ok" gets as far as the format's message.
  notes::NoteFormat invalid = *notes::builtin_format("dap");
  invalid.sections.clear();
  EXPECT_EQ(build_recap_prompt("  ", invalid).error().message(), "Write a short recap before drafting a note.");
  EXPECT_EQ(build_recap_prompt("ok", invalid).error().message(), "Name the format and add one to eight sections.");
  EXPECT_EQ(build_recap_prompt(std::string(8001, 'a'), invalid).error().message(),
            "Keep the recap to 8,000 characters or fewer.");
  EXPECT_EQ(build_recap_prompt("a\x01", invalid).error().message(),
            "Remove unsupported control characters from the recap.");
}

TEST(Guidance, StandsBeforeTheClosingInstructions) {
  // Guidance goes in front of the closing instructions and gets a line feed after it, so "\nG"
  // turns "P\n" into "P\n\nG\n" before them. A prompt that does not end with those instructions
  // has the guidance appended as it stands.
  const std::string prompt = "P\n" + std::string(kClosingInstructions);
  EXPECT_EQ(with_optional_guidance(prompt, ""), prompt);
  EXPECT_EQ(with_optional_guidance(prompt, "\nG"), "P\n\nG\n" + std::string(kClosingInstructions));
  EXPECT_EQ(with_optional_guidance("other", "G"), "otherG");
  // The budget is inclusive: 47616 passes and 47617 is refused, with the same message as a prompt
  // over the byte limit.
  EXPECT_TRUE(check_context_budget(47616));
  EXPECT_EQ(check_context_budget(47617).error().message(), "This session is too long to draft on this computer.");
}

}  // namespace
}  // namespace talvorin::domain::notes::summary
