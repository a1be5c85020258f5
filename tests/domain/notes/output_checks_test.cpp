/*
 * Exercises the checks on a model's JSON reply at three depths: parsing the text, checking it
 * while it is still arriving, and judging it once finished. The strict parser separates text that
 * merely stopped early from text that is wrong, while the partial parser accepts the former.
 * Streaming tolerates whatever a later chunk could still complete, and the finished check no
 * longer does. The streaming and finished tests share one two-section format, so their limits can
 * be compared.
 */
#include "domain/notes/output_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::summary::generation {
namespace {

using notes::NoteFormat;
using notes::SectionKind;
using notes::SourceLabels;

// Sections A (prose, cap 6 for a two-section standard custom format) and B (list, cap 6).
NoteFormat format_ab() {
  NoteFormat f{
      "0f8fad5b-d9cb-469f-a165-70867728950e", "AB", {}, notes::NoteLength::Standard, notes::PersonTerm::Client, 0};
  // The key "A" is the member name expected in the reply, while the title "Alpha" is what the
  // preview shows as a heading.
  f.sections.push_back({false, false, "A", "Alpha", SectionKind::Prose, ""});
  f.sections.push_back({false, false, "B", "Beta", SectionKind::List, ""});
  return f;
}

TEST(ModelJson, KeepsOrderAndRepeatedNames) {
  const auto value = parse_model_json(R"({"b":1,"a":[true,null,"x\u00e9\ud83d\ude00"],"b":2})");
  ASSERT_TRUE(value);
  // A repeated name is kept as a member of its own, giving three and not two. The assertion also
  // guards the indexing below.
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].first, "b");
  EXPECT_TRUE(value->has_repeated_member());
  // With "b" present as 1 and then 2, find returns the first.
  EXPECT_EQ(value->find("b")->number, 1);
  EXPECT_EQ(value->find("a")->items[2].text, "x\xc3\xa9\xf0\x9f\x98\x80");

  // Incomplete means the input ended where more text could still make it valid: "tr" may become
  // "true". Syntax means that a character already present rules this out, as the brace after a
  // comma does. nullopt marks input that must parse, here with a trailing space.
  const std::pair<const char*, std::optional<ModelJsonFailure>> kStrict[] = {
      {"", ModelJsonFailure::Incomplete},
      {R"({"kind":"draft","A":[{"text":"unfinis)", ModelJsonFailure::Incomplete},
      {R"({"a":[1,2)", ModelJsonFailure::Incomplete},
      {R"({"a":tr)", ModelJsonFailure::Incomplete},
      {R"({"a":1,})", ModelJsonFailure::Syntax},
      {R"({"a":1} x)", ModelJsonFailure::Syntax},
      {R"({"a":01})", ModelJsonFailure::Syntax},
      {"{\"a\":\"\x01\"}", ModelJsonFailure::Syntax},
      {"{\"a\":\"\xff\"}", ModelJsonFailure::Syntax},
      {R"({"a":"\ud800"})", ModelJsonFailure::Syntax},
      {R"({"a":1} )", std::nullopt},
  };
  for (const auto& [text, want] : kStrict) {
    SCOPED_TRACE(text);
    const auto parsed = parse_model_json(text);
    EXPECT_EQ(parsed.has_value(), !want.has_value());
    if (!parsed && want) {
      EXPECT_EQ(parsed.error(), *want);
    }
  }
  // The brackets balance, so the refusal comes from the nesting depth and not from a missing end.
  std::string deep(300, '[');
  EXPECT_FALSE(parse_model_json(deep + std::string(300, ']')));

  // A value cut off in mid-string is kept as far as it goes, but a member name cut off in the same
  // way is dropped, leaving an empty object. Empty input and a misplaced bracket still fail, since
  // closing what is open cannot repair them.
  const auto partial = parse_partial_model_json(R"({"kind":"draft","A":[{"text":"so fa)");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->find("A")->items[0].find("text")->text, "so fa");
  const auto dangling = parse_partial_model_json(R"({"kind":"draft","A":[{"te)");
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->find("A")->items[0].members.empty());
  EXPECT_FALSE(parse_partial_model_json(""));
  EXPECT_FALSE(parse_partial_model_json(R"({"a":]})"));
}

// Stops inside the second label, where "L" could still grow into "L2". The same text with a
// closing quote added makes the label final and therefore wrong.
std::string ends_with_bare_letter() { return R"({"kind":"draft","A":[{"text":"Slept well.","cite":["L1","L)"; }

TEST(StreamProgress, ChecksCitationsWhileStreaming) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<SummaryOutputError> want;
  };
  // Citations are judged only once their statement has a text member, which is why L0 and x pass
  // in the first case. Repetition ignores case and punctuation, looks within one section, and lets
  // a five-word sentence pass where a six-word one is refused. A sentence counts once its full
  // stop has arrived, even if the string is still open.
  const Case kCases[] = {
      {"no text member yet", R"({"kind":"draft","A":[{"cite":["L0","x"]}])", std::nullopt},
      {"bare letter at the very end", ends_with_bare_letter(), std::nullopt},
      {"bare letter followed by more", ends_with_bare_letter() + R"(","L2"]}])", SummaryOutputError::Schema},
      {"bare letter not inside a string", R"({"kind":"draft","A":[{"text":"a.","cite":["L"])",
       SummaryOutputError::Schema},
      {"L0", R"({"kind":"draft","A":[{"text":"a.","cite":["L0"]}]})", SummaryOutputError::Schema},
      {"L01", R"({"kind":"draft","A":[{"text":"a.","cite":["L01"]}]})", SummaryOutputError::Schema},
      {"above the count", R"({"kind":"draft","A":[{"text":"a.","cite":["L4"]}]})", SummaryOutputError::Schema},
      {"other letter", R"({"kind":"draft","A":[{"text":"a.","cite":["R1"]}]})", SummaryOutputError::Schema},
      {"too large for 64 bits", R"({"kind":"draft","A":[{"text":"a.","cite":["L99999999999999999999999"]}]})",
       SummaryOutputError::Schema},
      {"in range", R"({"kind":"draft","A":[{"text":"a.","cite":["L3"]}]})", std::nullopt},
      {"over the cap", R"({"kind":"draft","B":[{},{},{},{},{},{},{}]})", SummaryOutputError::Bounds},
      {"over 64 KiB", std::string(65537, ' '), SummaryOutputError::Bounds},
      {"repeated sentence",
       R"({"kind":"draft","A":[{"text":"The client slept badly all week."},{"text":"the CLIENT slept badly, all week!"}]})",
       SummaryOutputError::Repetition},
      {"repetition in two sections",
       R"({"kind":"draft","A":[{"text":"The client slept badly all week."}],"B":[{"text":"The client slept badly all week."}]})",
       std::nullopt},
      {"five-word repetition",
       R"({"kind":"draft","A":[{"text":"She slept badly all week."},{"text":"She slept badly all week."}]})",
       std::nullopt},
      {"unfinished sentence not counted",
       R"({"kind":"draft","A":[{"text":"The client slept badly all week."},{"text":"The client slept badly all week)",
       std::nullopt},
      {"finished sentence counted",
       R"({"kind":"draft","A":[{"text":"The client slept badly all week."},{"text":"The client slept badly all week.)",
       SummaryOutputError::Repetition},
      {"513 characters", R"({"kind":"draft","A":[{"text":")" + std::string(513, 'a') + R"("}]})",
       SummaryOutputError::Bounds},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // false selects L labels and 3 is the highest number allowed, so L3 passes while L4 and R1 are
    // refused.
    const auto result = stream_progress_with_sources(c.output, format_ab(), false, 3);
    if (c.want) {
      // std::get throws on the wrong alternative, so the kind is asserted first.
      ASSERT_TRUE(std::holds_alternative<SummaryOutputError>(result));
      EXPECT_EQ(std::get<SummaryOutputError>(result), *c.want);
    } else {
      EXPECT_FALSE(std::holds_alternative<SummaryOutputError>(result));
    }
  }
  // The unfinished sentence is already shown, and section B has no heading yet because the reply
  // has not reached it.
  const auto preview = stream_progress_with_sources(R"({"kind":"draft","A":[{"text":"Slept we)", format_ab(), false, 3);
  ASSERT_TRUE(std::holds_alternative<EditorNode>(preview));
  EXPECT_EQ(
      to_json_text(std::get<EditorNode>(preview)),
      R"({"type":"doc","content":[{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Alpha"}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"Slept we"}]}]})");
}

TEST(ValidateOutput, ChecksTheFinishedText) {
  // Two labels exist, yet the case citing L9 below passes: unlike the streaming check, the
  // finished check does not refuse an unknown label.
  const SourceLabels labels = SourceLabels::transcript_ids({"l1", "l2"});
  struct Case {
    const char* name;
    std::string output;
    std::optional<SummaryOutputError> want;
  };
  const std::string b = R"(,"B":[]})";
  std::string exact = R"({"kind":"draft","A":[{"text":"Fine.","cite":["L1"]}],"B":[]})";
  // Pads with trailing spaces, which the parser accepts, to exactly 65536 bytes. The same text
  // plus one space is then refused for its size alone.
  exact += std::string(65536 - exact.size(), ' ');
  // Prose must end in sentence punctuation, looking past closing quotes and brackets: ("fine.")
  // passes and "Plan:" does not. List items are exempt, so "walks" is accepted.
  const Case kCases[] = {
      {"ends in a full stop", R"({"kind":"draft","A":[{"text":"Slept well.","cite":["L1"]}])" + b, std::nullopt},
      {"quoted full stop", R"__({"kind":"draft","A":[{"text":"She said (\"fine.\")","cite":[]}])__" + b, std::nullopt},
      {"ends in a letter", R"({"kind":"draft","A":[{"text":"Slept well","cite":[]}])" + b,
       SummaryOutputError::Fragment},
      {"ends in a colon", R"({"kind":"draft","A":[{"text":"Plan:","cite":[]}])" + b, SummaryOutputError::Fragment},
      {"list without punctuation", R"({"kind":"draft","A":[],"B":[{"text":"walks","cite":[]}]})", std::nullopt},
      {"stops inside a string", R"({"kind":"draft","A":[{"text":"Slept)", SummaryOutputError::Incomplete},
      {"stray comma", R"({"kind":"draft","A":[],"B":[],})", SummaryOutputError::Syntax},
      {"unknown labels are counted, not refused", R"({"kind":"draft","A":[{"text":"Ok.","cite":["L9"]}])" + b,
       std::nullopt},
      {"over the cap", R"({"kind":"draft","A":[],"B":[{},{},{},{},{},{},{}]})", SummaryOutputError::Bounds},
      {"refusal object", R"({"kind":"noRelevantInformation"})", std::nullopt},
      {"exactly 64 KiB", exact, std::nullopt},
      {"one byte more", exact + " ", SummaryOutputError::Bounds},
      {"repeated section key", R"({"kind":"draft","A":[],"A":[]})", SummaryOutputError::Schema},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_output(c.output, labels, format_ab());
    if (c.want) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.want);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result) << as_str(result.error());
    }
  }
  // The same refusal object passed above with a valid format; without sections it fails, so the
  // format is checked whatever the reply says.
  NoteFormat invalid = format_ab();
  invalid.sections.clear();
  EXPECT_EQ(validate_output(R"({"kind":"noRelevantInformation"})", labels, invalid).error(),
            SummaryOutputError::Schema);
}

}  // namespace
}  // namespace talvorin::domain::notes::summary::generation
