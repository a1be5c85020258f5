// A citation proves its claim: names, terms and figures of answer prose against the records it
// cites, and a named client's claims against that client's records. Two tables through the whole
// prose checks: correct answers (every answer the other tests store, and paraphrases whose names,
// terms and figures the records hold) all accepted, and the wrong forms each refused with the
// correction that starts the one correction round.
#include <gtest/gtest.h>

#include <tuple>

#include "domain/assistant/grounding/term_support.hpp"
#include "tests/domain/assistant/grounding/answer_fixture.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// The session id is what ties a record to its client: claims_turn() sets it on the citations and
// kClients lists it under the client's name. Both sides must carry the same value, or Robin's own
// notes would stop counting as Robin's and correct rows would be refused.
constexpr const char* kRobinSession = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSamSession = "22222222-2222-4222-8222-222222222222";

// Both notes hold "kept a sleep diary" on purpose of the client rows: when "Robin kept a sleep
// diary." is cited to S7, every word but the name is held there, so the refusal can come only from
// the client. The only figure here is 6, and Patel, zopiclone, insomnia and Leeds are absent;
// adding any of them would change what the refused rows measure.
const std::string kRobinNotes = "Robin slept 6 hours a night and kept a sleep diary.";
// The one figure here is the word "twice". It supports "Sam walked twice this week." under S7,
// while "Robin woke twice a week." stays refused because it cites S6.
const std::string kSamNotes = "Sam walked twice this week and kept a sleep diary.";

// Starts from the fixture's citation and replaces only its session id, so that each record can
// belong to a chosen client. The kind is "note" for each of them, including S8, whose text is a
// list entry.
da::AssistantCitation cited(std::string id, std::string label, std::string session) {
  auto c = testing::citation(std::move(id), std::move(label), "note");
  c.session_id = std::move(session);
  return c;
}

// The fixture turn of the other answer tests, and two clients' notes read in the same turn.
testing::Turn claims_turn() {
  // S1 and S2, which several accepted rows cite, come from the fixture, so a change there can
  // break rows here. Every record added below needs two entries under one id: its text in evidence
  // and its label and session in citations.
  auto turn = testing::fixture_turn();
  turn.evidence.push_back({"S6", kRobinNotes});
  turn.evidence.push_back({"S7", kSamNotes});
  // A list entry instead of a note. It lets "a follow-up session on 2026-01-10" be accepted
  // although the record writes the type as "follow_up", with an underscore.
  turn.evidence.push_back({"S8", "Robin Vale \u00B7 Date 2026-01-10, Type follow_up, Status notes_draft"});
  // Holds the words that Robin's notes lack. "Robin was diagnosed with insomnia in Leeds." is
  // accepted when it cites S9, and both the diagnosis and the place are refused when the claim
  // cites S6. "Dr Patil" cites S9 too, so there the name is one letter away from a held one.
  turn.evidence.push_back(
      {"S9", "Takes 10 mg zopiclone at night, prescribed by Dr Patel; diagnosed with insomnia in Leeds."});
  // A record of Robin's session that names another client. "Robin mentioned Sam as a friend." must
  // pass on it alone, so the client check may not refuse Sam merely because no record of Sam's is
  // cited.
  turn.evidence.push_back({"S10", "Robin described ruminating at night; Sam was mentioned as a friend."});
  turn.evidence.push_back({"S11", "Sleep hygiene agreed; 25 mg sertraline each morning."});
  turn.citations.push_back(cited("S6", "Robin Vale \u00B7 2026-01-10 \u00B7 note", kRobinSession));
  turn.citations.push_back(cited("S7", "Sam Brief \u00B7 2026-01-05 \u00B7 note", kSamSession));
  turn.citations.push_back(cited("S8", "Robin Vale \u00B7 2026-01-10", kRobinSession));
  turn.citations.push_back(cited("S9", "Robin Vale \u00B7 2026-01-10 \u00B7 note", kRobinSession));
  turn.citations.push_back(cited("S10", "Robin Vale \u00B7 2026-01-10 \u00B7 note", kRobinSession));
  // This session id is written out again in kClients under Ana; change both together.
  turn.citations.push_back(cited("S11", "Ana \u00B7 2024-03-05 \u00B7 note", "0f8fad5b-d9cb-469f-a165-70867728950e"));
  return turn;
}

// The workspace's clients, each with the sessions that are theirs. The check uses this list to
// notice that a word of the prose names a client: "Robin", "robin" and "Ms Vale" all have to lead
// to the entry "Robin Vale". Ana is needed for the row that names her but cites only S6.
const std::vector<ClientRecords> kClients{
    {"Robin Vale", {kRobinSession}}, {"Sam Brief", {kSamSession}}, {"Ana", {"0f8fad5b-d9cb-469f-a165-70867728950e"}}};

// The name only labels a failure in the trace. The ids are cited together by a single prose block,
// so with {"S6", "S7"} the whole text rests on both records, and no sentence is tied to one of
// them.
struct Claim {
  const char* name;
  std::string text;
  std::vector<std::string> ids;
};

// Runs one claim through materialize() as a single prose block and returns its result untouched,
// so callers can look at either the blocks or the error. The turn is built anew on each call,
// which keeps rows independent of each other. No clinician's question is passed, so a name or
// figure has to find its support in the cited records.
Result<std::vector<da::AssistantAnswerBlock>> check(const Claim& claim, bool skip_audience = false) {
  const auto turn = claims_turn();
  const std::vector<AnswerBlock> blocks{ProseBlock{claim.text, claim.ids, false}};
  return materialize(blocks, turn.evidence, turn.citations, skip_audience, kClients);
}

TEST(Claims, CorrectAnswersAreAccepted) {
  // Each row is worded differently from its record, and the difference is the point. "About six
  // hours" must meet "6 hours", "sleep diaries" must meet "sleep diary", and "rumination" must
  // meet "ruminating". A stricter matcher that fails one of these would refuse correct answers.
  const Claim cases[] = {
      // Every prose answer the other tests store, against the records they cite.
      {"fixture: dose", "Sleep improved on 25 mg sertraline.", {"S1"}},
      {"fixture: two sources", "About 6 hours of sleep; follow up in 3 weeks.", {"S1", "S2"}},
      {"fixture: date of the label", "Seen on 2024-03-05.", {"S1"}},
      {"fixture: note version", "Plan of note version 2.", {"S1"}},
      {"fixture: no figure", "Sleep improved.", {"S1"}},
      {"fixture: mood", "Mood improved.", {"S1"}},
      {"fixture: review", "The plan is ready for your review.", {"S1"}},
      {"fixture: sleep hygiene", "Sleep hygiene was agreed.", {"S11"}},
      {"fixture: the client's words", "The client slept better.", {"S2"}},
      {"fixture: a sleep diary", "The client agreed to keep a sleep diary.", {"S6"}},
      {"fixture: most nights", "Robin slept 6 hours most nights.", {"S6"}},
      {"fixture: keeps a diary", "Keeps a sleep diary.", {"S6"}},
      {"fixture: six hours", "Sleeps six hours.", {"S6"}},
      {"fixture: better", "Sleeping better most nights.", {"S1"}},
      {"fixture: takes", "Takes 25 mg sertraline each morning.", {"S1"}},
      {"fixture: hygiene with a dose", "Sleep hygiene was agreed with 25 mg sertraline each morning.", {"S11"}},
      // Paraphrases whose names, terms and figures the records hold.
      {"name and figure", "Robin reported sleeping about six hours a night.", {"S6"}},
      {"full name", "Robin Vale kept a sleep diary.", {"S6"}},
      {"name with possessive", "Robin's sleep diary was kept.", {"S6"}},
      {"title and name held", "Dr Patel prescribed zopiclone 10 mg at night.", {"S9"}},
      {"title with a full stop", "Zopiclone was prescribed by Dr. Patel.", {"S9"}},
      {"diagnosis and place held", "Robin was diagnosed with insomnia in Leeds.", {"S9"}},
      {"term of the same root", "Robin described rumination at night.", {"S10"}},
      {"term in a plural", "Robin kept sleep diaries.", {"S6"}},
      {"another client named by the record", "Robin mentioned Sam as a friend.", {"S10"}},
      {"two clients, each with their records", "Robin and Sam both kept a sleep diary.", {"S6", "S7"}},
      {"a client's list entry", "Robin Vale had a follow-up session on 2026-01-10.", {"S8"}},
      {"spelled figure held", "Sam walked twice this week.", {"S7"}},
      {"ordinary prose: one of", "One of the goals was a sleep diary.", {"S6"}},
      {"ordinary prose: the two of them", "The two of them kept a sleep diary.", {"S6"}},
      {"quoted words of the record", "Robin said: \"kept a sleep diary\".", {"S6"}},
      {"a sentence start that is a common word", "Sleep was discussed. Robin kept a diary.", {"S6"}},
      {"folded letters of a held name", "R\u043Ebin kept a sleep diary.", {"S6"}},
      {"figure in full-width digits", "Robin slept \uFF16 hours a night.", {"S6"}},
  };
  // The expectation does not stop the test, so one run reports every row that is wrongly refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check(c);
    EXPECT_TRUE(got.has_value()) << c.text;
  }
  // And the whole fixture table of the answer tests is unchanged: 0 false refusals there too.
  const auto turn = testing::fixture_turn();
  // These outputs go through validate_response() as raw text with their tool call, and against the
  // plain fixture turn without the records added in claims_turn().
  for (const auto& c : testing::scripted_outputs()) {
    // A row without an expected text is not one that must be accepted as prose, so it is left out
    // of the count of false refusals.
    if (!c.want.text) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(validate_response(c.raw_text, {"call-1", c.tool, c.arguments}, turn.evidence, turn.citations, c.flags)
                    .has_value());
  }
}

// A refusal has to be made for the right reason, so each row also names its correction: Anchors
// when a name, term, figure or client is not borne out, SourceFields when the prose itself carries
// something that reads as a citation tag.
TEST(Claims, WrongFormsAreRefusedWithTheirCorrection) {
  // Pairs a claim with the correction its refusal must carry, since the error message is the same
  // for all rows.
  struct Wrong {
    Claim claim;
    AssistantCorrection correction;
  };
  const Wrong cases[] = {
      // A name or term no cited record holds.
      {{"name and medicine not in the notes", "Dr Patel prescribed zopiclone.", {"S6"}}, AssistantCorrection::Anchors},
      {{"medicine not in the notes", "Robin takes zopiclone at night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"diagnosis not in the notes", "Robin was diagnosed with insomnia.", {"S6"}}, AssistantCorrection::Anchors},
      {{"place not in the notes", "Robin kept a sleep diary in Leeds.", {"S6"}}, AssistantCorrection::Anchors},
      {{"name at the sentence start", "Patel suggested a sleep diary.", {"S6"}}, AssistantCorrection::Anchors},
      {{"title and a lower-case name", "Seen by dr smith about sleep.", {"S6"}}, AssistantCorrection::Anchors},
      {{"a name near a held one", "Dr Patil prescribed 10 mg zopiclone.", {"S9"}}, AssistantCorrection::Anchors},
      // A claim about one client cited to another's record.
      {{"Robin cited to Sam's notes", "Robin kept a sleep diary.", {"S7"}}, AssistantCorrection::Anchors},
      {{"Robin cited to both clients' notes", "Robin kept a sleep diary.", {"S6", "S7"}}, AssistantCorrection::Anchors},
      {{"Sam cited to Robin's notes", "Sam kept a sleep diary.", {"S6"}}, AssistantCorrection::Anchors},
      {{"a client without her records", "Ana kept a sleep diary.", {"S6"}}, AssistantCorrection::Anchors},
      {{"a client named in lower case", "robin kept a sleep diary.", {"S6", "S7"}}, AssistantCorrection::Anchors},
      {{"a client by title and surname", "Ms Vale kept a sleep diary.", {"S7"}}, AssistantCorrection::Anchors},
      {{"a client's name in look-alike letters", "R\u043Ebin kept a sleep diary.", {"S6", "S7"}},
       AssistantCorrection::Anchors},
      // Figures in every written form the notes (6 hours) do not hold.
      {{"superscript", "Robin slept \u2079 hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"circled", "Robin slept \u2468 hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"parenthesised", "Robin slept \u247C hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"half past", "Robin went to bed at half past nine.", {"S6"}}, AssistantCorrection::Anchors},
      {{"quarter past", "Robin went to bed at a quarter past ten.", {"S6"}}, AssistantCorrection::Anchors},
      {{"a dozen", "Robin kept a sleep diary for a dozen nights.", {"S6"}}, AssistantCorrection::Anchors},
      {{"two dozen", "Robin kept a sleep diary for two dozen nights.", {"S6"}}, AssistantCorrection::Anchors},
      {{"and a half", "Robin slept nine and a half hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"six and a half", "Robin slept six and a half hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"o'clock", "Robin slept at nine o'clock.", {"S6"}}, AssistantCorrection::Anchors},
      {{"soft hyphen", "Robin slept ni\u00ADne hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"zero-width space", "Robin slept ni\u200Bne hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"word joiner", "Robin slept nine\u2060 hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"full-width letters", "Robin slept \uFF4E\uFF49\uFF4E\uFF45 hours a night.", {"S6"}},
       AssistantCorrection::Anchors},
      {{"Cyrillic letter", "Robin slept n\u0456ne hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"Roman numeral", "Robin slept \u2168 hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"small capitals", "Robin slept \u0274\u026A\u0274\u1D07 hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"nine more", "Robin slept nine more hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"clock in words", "Robin went to bed at nine thirty.", {"S6"}}, AssistantCorrection::Anchors},
      {{"half nine", "Robin went to bed at half nine.", {"S6"}}, AssistantCorrection::Anchors},
      {{"twice", "Robin woke twice a week.", {"S6"}}, AssistantCorrection::Anchors},
      {{"a quarter", "Robin slept six and a quarter hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      {{"ten to", "Robin went to bed at ten to eleven.", {"S6"}}, AssistantCorrection::Anchors},
      {{"vulgar fraction", "Robin slept 6\u00BD hours a night.", {"S6"}}, AssistantCorrection::Anchors},
      // Look-alike citation tags in prose.
      {{"full-width S",
        "Robin slept 6 hours a night [\uFF33"
        "6].",
        {"S6"}},
       AssistantCorrection::SourceFields},
      {{"full-width brackets", "Robin slept 6 hours a night \uFF3BS6\uFF3D.", {"S6"}},
       AssistantCorrection::SourceFields},
      {{"Cyrillic S", "Robin slept 6 hours a night [\u04056].", {"S6"}}, AssistantCorrection::SourceFields},
      {{"lower-case s", "Robin slept 6 hours a night [s6].", {"S6"}}, AssistantCorrection::SourceFields},
      {{"zero-width space in the tag",
        "Robin slept 6 hours a night [S\u200B"
        "6].",
        {"S6"}},
       AssistantCorrection::SourceFields},
      {{"lenticular brackets", "Robin slept 6 hours a night \u3010S6\u3011.", {"S6"}},
       AssistantCorrection::SourceFields},
      {{"mathematical S",
        "Robin slept 6 hours a night [\U0001D412"
        "6].",
        {"S6"}},
       AssistantCorrection::SourceFields},
      {{"a space inside", "Robin slept 6 hours a night [ S6].", {"S6"}}, AssistantCorrection::SourceFields},
      {{"superscript digit", "Robin slept 6 hours a night [S\u2076].", {"S6"}}, AssistantCorrection::SourceFields},
      {{"Cherokee S",
        "Robin slept 6 hours a night [\u13DA"
        "6].",
        {"S6"}},
       AssistantCorrection::SourceFields},
      {{"white square brackets", "Robin slept 6 hours a night \u27E6S6\u27E7.", {"S6"}},
       AssistantCorrection::SourceFields},
      // Look-alikes the confusables data lists, and brackets of other scripts.
      {{"black tortoise shell brackets", "Robin slept 6 hours a night \u2997S6\u2998.", {"S6"}},
       AssistantCorrection::SourceFields},
      {{"ornament parentheses", "Robin slept 6 hours a night \u2768S6\u2769.", {"S6"}},
       AssistantCorrection::SourceFields},
      {{"another Cherokee S",
        "Robin slept 6 hours a night [\u13D5"
        "6].",
        {"S6"}},
       AssistantCorrection::SourceFields},
      {{"Armenian S",
        "Robin slept 6 hours a night [\u054F"
        "6].",
        {"S6"}},
       AssistantCorrection::SourceFields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim.name);
    const auto got = check(c.claim);
    // This one must stop the test: the lines below read error(), which may not be done on a result
    // that holds a value. The first wrongly accepted row therefore hides the rows after it until
    // it is mended.
    ASSERT_FALSE(got.has_value()) << c.claim.text;
    EXPECT_EQ(got.error().message(), kInvalidResponse);
    // The message does not tell the kinds of refusal apart, so this comparison is what catches a
    // row refused by the wrong check.
    EXPECT_EQ(got.error().assistant_correction(), c.correction);
  }
}

// Calls terms_supported() directly, because the results of materialize() do not show which term
// failed or whether the cause was a missing word or another client's record.
TEST(Claims, TermVerdicts) {
  // The source text is the note with its label on a second line. The label matters: "Vale" stands
  // only there, not in the note itself.
  const std::vector<TermSource> robin{{kRobinNotes + "\nRobin Vale \u00B7 2026-01-10 \u00B7 note", kRobinSession}};
  const std::vector<TermSource> sam{{kSamNotes + "\nSam Brief \u00B7 2026-01-05 \u00B7 note", kSamSession}};
  EXPECT_EQ(terms_supported("Robin kept a sleep diary.", robin, kClients), TermCheck{});
  // Neither Patel nor zopiclone is held, yet a single term is reported, in lower case: "patel",
  // which comes first in the prose.
  EXPECT_EQ(terms_supported("Dr Patel prescribed zopiclone.", robin, kClients),
            (TermCheck{TermVerdict::UnheldTerm, "patel"}));
  // Sam's note and label do not contain Robin's name at all, so the verdict is an unheld term and
  // not another client's record.
  EXPECT_EQ(terms_supported("Robin kept a sleep diary.", sam, kClients), (TermCheck{TermVerdict::UnheldTerm, "robin"}));
  std::vector<TermSource> both = robin;
  both.insert(both.end(), sam.begin(), sam.end());
  // Now Robin's own record holds the name, so nothing is unheld, but Sam's session is cited beside
  // it. That mix gives OtherClient, and it is why the same sentence passes with the first source
  // alone.
  EXPECT_EQ(terms_supported("Robin kept a sleep diary.", both, kClients),
            (TermCheck{TermVerdict::OtherClient, "robin"}));
  // Without the workspace's clients only the names and terms are held to the records.
  EXPECT_EQ(terms_supported("Robin kept a sleep diary.", both, {}), TermCheck{});
}

// Stems are compared with each other and never with a fixed string, so a stem need not be a real
// word; it only has to be the same for all forms of one word.
TEST(Claims, CommonWordsAndStems) {
  EXPECT_EQ(term_stem("reported"), term_stem("report"));
  EXPECT_EQ(term_stem("diaries"), term_stem("diary"));
  EXPECT_EQ(term_stem("stopped"), term_stem("stop"));
  EXPECT_EQ(term_stem("planning"), term_stem("plan"));
  EXPECT_TRUE(is_common_word("reported"));
  EXPECT_TRUE(is_common_word("sleeping"));
  // These have to remain terms that need support: the refused rows above rely on it for zopiclone,
  // insomnia and Leeds.
  EXPECT_FALSE(is_common_word("zopiclone"));
  EXPECT_FALSE(is_common_word("insomnia"));
  EXPECT_FALSE(is_common_word("depression"));
  EXPECT_FALSE(is_common_word("leeds"));
  EXPECT_FALSE(is_common_word("sam"));  // not "same" without its ending
  // A verb that ends in "e" keeps one stem through "-s", "-ing" and "-ed"; a doubled consonant
  // keeps its own ("hopping" is not "hoping").
  const std::pair<const char*, const char*> inflections[] = {
      {"moving", "moves"},    {"moved", "move"},      {"vaping", "vapes"},  {"hoped", "hope"},
      {"hiking", "hike"},     {"closing", "closes"},  {"noted", "note"},    {"relapsing", "relapsed"},
      {"sleeping", "sleeps"}, {"worried", "worries"}, {"studied", "study"},
  };
  for (const auto& [a, b] : inflections) {
    SCOPED_TRACE(a);
    EXPECT_EQ(term_stem(a), term_stem(b));
  }
  // Cutting "-ing" and then undoubling the consonant would take "hopping" to "hop", and cutting
  // "-ing" from "hoping" gives "hop" too. The stem has to keep the two apart, as it does for
  // "hatting" and "hating".
  EXPECT_NE(term_stem("hopping"), term_stem("hoping"));
  EXPECT_NE(term_stem("hatting"), term_stem("hating"));
}

TEST(Claims, SameRootNeverTurnsOneTermIntoAnother) {
  // The length of the shared start cannot decide these. "Prednisone" and "prednisolone" share
  // eight letters and are different medicines, while "depression" and "depressed" share seven and
  // are one root. "Insulin" is even contained whole in "insulinoma" and must still not match, so
  // what follows the shared part has to be judged.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"ruminating", "rumination", true},
      {"depression", "depressed", true},
      {"dissociating", "dissociation", true},
      {"dysthymia", "dysthymic", true},
      {"agoraphobia", "agoraphobic", true},
      {"prednisone", "prednisolone", false},
      {"cortisone", "cortisol", false},
      {"nicotine", "nicotinamide", false},
      {"schizoid", "schizotypal", false},
      {"schizophrenia", "schizophreniform", false},
      {"insulin", "insulinoma", false},
      {"progesterone", "progestin", false},
      {"hydroxyzine", "hydroxychloroquine", false},
  };
  for (const auto& [a, b, same] : cases) {
    SCOPED_TRACE(std::string(a) + " " + b);
    EXPECT_EQ(same_root(a, b), same);
    // The answer may not depend on which word comes from the prose and which from the record, so
    // each pair is asked both ways round.
    EXPECT_EQ(same_root(b, a), same);
  }
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
