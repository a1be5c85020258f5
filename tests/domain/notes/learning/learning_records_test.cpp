/*
 * Holds the learning records to an exact JSON form: what from_json accepts, what it refuses and
 * the member order to_json writes. Several records can be read either as an object or as an array
 * of the same values by position, and a missing or extra member fails the whole read. The receipt
 * test builds its texts with a helper that changes one key at a time, so a refusal has one cause.
 * The input types are tested only for success or failure, and the views only for what they write.
 */
#include "domain/notes/learning/learning_records.hpp"

#include "domain/notes/learning/learning_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::learning {
namespace {

using json = nlohmann::json;

constexpr const char* kEntry = R"({"id":"p1","revision":3})";
// The chunkId has to be a well-formed UUID for a receipt to read; one refused case below puts "x"
// in its place.
constexpr const char* kExample =
    R"({"chunkId":"0f8fad5b-d9cb-469f-a165-70867728950e","noteVersion":2,"sectionKey":"plan","textHash":"h"})";

// Leaves out the key named by drop and pastes extra in before the closing brace, so extra must
// bring its own leading comma. Used together they replace a value: dropping policyVersion and
// adding ,"policyVersion":-1 gives a complete record in which only that number differs. The new
// key then comes last, which reading allows for.
std::string receipt(const std::string& drop = "", const std::string& extra = "") {
  // The order matters, because the written receipt and the array form are both compared against
  // it. Values are JSON text already, hence the inner quotes around fp.
  const std::pair<const char*, std::string> keys[] = {
      {"policyVersion", "1"},
      {"revocationRevision", "-2"},
      {"formatFingerprint", "\"fp\""},
      {"preferences", std::string("[") + kEntry + "]"},
      {"terminology", "[]"},
      {"postCheckedTerminology", "[]"},
      {"examples", std::string("[") + kExample + "]"},
      {"preferenceTokens", "40"},
      {"exampleTokens", "0"},
  };
  std::string out = "{";
  for (const auto& [key, value] : keys) {
    if (key == drop) continue;
    // Looking at the length of out, not at the position in the table, keeps the commas right when
    // the first key is dropped: out is still just "{" then, and the next key gets none.
    out += (out.size() > 1 ? "," : "") + std::string("\"") + key + "\":" + value;
  }
  return out + extra + "}";
}

TEST(LearningWords, MapEveryRuleToOneTraitAndLabel) {
  const std::tuple<LearningRule, const char*, LearningTrait, const char*> kRules[] = {
      {LearningRule::Prose, "prose", LearningTrait::Presentation, "Use prose"},
      {LearningRule::Bullets, "bullets", LearningTrait::Presentation, "Use bullet points"},
      {LearningRule::Numbered, "numbered", LearningTrait::Presentation, "Number the items"},
      {LearningRule::ShortSentences, "shortSentences", LearningTrait::SentenceLength, "Use shorter sentences"},
      {LearningRule::BalancedSentences, "balancedSentences", LearningTrait::SentenceLength,
       "Use medium-length sentences"},
      {LearningRule::LongSentences, "longSentences", LearningTrait::SentenceLength, "Use longer sentences"},
      {LearningRule::NameActionOwner, "nameActionOwner", LearningTrait::ActionOwner,
       "Include who agreed to an action when stated"},
  };
  for (const auto& [rule, word, trait, text] : kRules) {
    SCOPED_TRACE(word);
    EXPECT_EQ(as_str(rule), word);
    EXPECT_EQ(trait_of(rule), trait);
    EXPECT_EQ(label(rule), text);
    EXPECT_EQ(rule_from_json(json(word)), rule);
    // A rule may also come as an object with the word as its single key and null as the value. The
    // payload is checked too, so {"prose":1} is refused below.
    EXPECT_EQ(rule_from_json(json::parse(std::string("{\"") + word + "\":null}")), rule);
  }
  // Words match exactly: neither a capital nor a near form such as "bullet" is accepted.
  for (const char* word : {"Prose", "bullet", "numbers", ""}) EXPECT_FALSE(rule_from_json(json(word))) << word;
  EXPECT_FALSE(rule_from_json(json::parse(R"({"prose":1})")));
  // Decisions and states have separate vocabularies. "accepted" names a state and is refused as a
  // decision, where "accept" is the word.
  EXPECT_FALSE(decision_from_json(json("accepted")));
  EXPECT_EQ(decision_from_json(json("dismiss")), LearningDecision::Dismiss);
  EXPECT_EQ(state_from_json(json("accepted")), PreferenceState::Accepted);
}

TEST(AppliedLearningReceipt, ReadsOnlyTheWholeRecord) {
  const auto full = AppliedLearningReceipt::from_json(json::parse(receipt()));
  ASSERT_TRUE(full) << full.error();
  // The comparison is on exact text, so to_json must keep the helper's key order; an object that
  // sorts its keys would fail here.
  EXPECT_EQ(full->to_json().dump(), receipt());
  EXPECT_EQ(AppliedLearningReceipt::from_json(json::parse(full->to_json().dump())), full);
  // The array form carries no names, so position alone assigns the values. Comparing with the
  // object form shows that, for example, 40 and 0 land in the right token counts.
  const auto as_array = AppliedLearningReceipt::from_json(
      json::parse(std::string(R"([1,-2,"fp",[)") + kEntry + "],[],[],[" + kExample + "],40,0]"));
  EXPECT_EQ(as_array, full);

  // 4294967296 is 2 to the power of 32, one past the largest unsigned 32-bit value. policyVersion
  // also refuses -1, while revocationRevision reads -2 in the accepted record, so the two need
  // different ranges. The short array has eight values where nine are needed.
  const std::pair<std::string, const char*> kRefused[] = {
      {receipt("exampleTokens"), "missing exampleTokens"},
      {receipt("postCheckedTerminology"), "missing postCheckedTerminology"},
      {receipt("", R"(,"x":1)"), "extra key"},
      {receipt("policyVersion", R"(,"policyVersion":-1)"), "negative policy version"},
      {receipt("policyVersion", R"(,"policyVersion":4294967296)"), "policy version beyond 32 bits"},
      {receipt("preferenceTokens", R"(,"preferenceTokens":"1")"), "string tokens"},
      {receipt("examples", R"(,"examples":[{"chunkId":"x","noteVersion":1,"sectionKey":"a","textHash":"h"}])"),
       "chunk id not a UUID"},
      {R"([1,-2,"fp",[],[],[],[],40])", "short array"},
  };
  for (const auto& [text, name] : kRefused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(AppliedLearningReceipt::from_json(json::parse(text)));
  }
}

// Both forms must give the same entry. Members are required and closed, and a revision of 1.5 is
// refused, not rounded.
TEST(AppliedLearningEntry, ReadsObjectAndArrayForms) {
  EXPECT_EQ(AppliedLearningEntry::from_json(json::parse(kEntry)), (AppliedLearningEntry{"p1", 3}));
  EXPECT_EQ(AppliedLearningEntry::from_json(json::parse(R"(["p1",3])")), (AppliedLearningEntry{"p1", 3}));
  EXPECT_FALSE(AppliedLearningEntry::from_json(json::parse(R"({"id":"p1"})")));
  EXPECT_FALSE(AppliedLearningEntry::from_json(json::parse(R"({"id":"p1","revision":3,"x":0})")));
  EXPECT_FALSE(AppliedLearningEntry::from_json(json::parse(R"({"id":"p1","revision":1.5})")));
}

TEST(LearningInputs, ReadStrictly) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table cover seven input types. The lambdas below convert
    // to it only because they capture nothing, so one that needs a capture would not fit.
    bool (*read)(const json&);
    const char* text;
    bool ok;
  };
  const auto add = [](const json& v) { return AddLearningPreferenceInput::from_json(v).has_value(); };
  const auto decide = [](const json& v) { return DecideLearningPreferenceInput::from_json(v).has_value(); };
  const auto settings = [](const json& v) { return SaveLearningSettingsInput::from_json(v).has_value(); };
  const auto preference = [](const json& v) { return LearningPreferenceInput::from_json(v).has_value(); };
  const auto term = [](const json& v) { return AddNoteTerminologyInput::from_json(v).has_value(); };
  const auto review = [](const json& v) { return SaveCoverageReviewInput::from_json(v).has_value(); };
  const auto forget = [](const json& v) { return ForgetLearningInput::from_json(v).has_value(); };
  // Flags are not coerced: "true" as a string and 1 as a number both fail. An array has to be
  // complete, and a member that one input requires, such as rule, is refused as an extra in
  // another.
  const Case kCases[] = {
      {"add as object", add, R"({"formatId":"soap","sectionKey":"plan","rule":"bullets"})", true},
      {"add as array", add, R"(["soap","plan","bullets"])", true},
      {"add as short array", add, R"(["soap","plan"])", false},
      {"add with capital rule", add, R"(["soap","plan","Bullets"])", false},
      {"decide accept", decide, R"({"id":"p","expectedRevision":1,"decision":"accept"})", true},
      {"decide accepted", decide, R"({"id":"p","expectedRevision":1,"decision":"accepted"})", false},
      {"settings", settings, R"({"learnFromEdits":true,"useLearned":false,"expectedRevision":2})", true},
      {"settings with string", settings, R"({"learnFromEdits":"true","useLearned":false,"expectedRevision":2})", false},
      {"settings with number", settings, R"({"learnFromEdits":1,"useLearned":false,"expectedRevision":2})", false},
      {"preference", preference, R"({"id":"p","expectedRevision":1})", true},
      {"preference with rule", preference, R"({"id":"p","expectedRevision":1,"rule":"prose"})", false},
      {"terminology", term, R"({"preferred":"client","unwanted":"patient"})", true},
      {"terminology as pair", term, R"(["client","patient"])", true},
      {"terminology with extra", term, R"({"preferred":"a","unwanted":"b","x":1})", false},
      {"coverage review", review,
       R"({"sessionId":"s","expectedDraftRevision":1,"sectionKey":"plan","sources":[{"kind":"recapSentence","index":0}]})",
       true},
      {"coverage review without sources", review, R"({"sessionId":"s","expectedDraftRevision":1,"sectionKey":"plan"})",
       false},
      {"forget", forget, R"({"expectedRevision":1})", true},
      {"forget empty", forget, R"({})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(json::parse(c.text)), c.ok);
  }
}

TEST(LearningViews, WriteTheirMembersInOrder) {
  // The values are assigned by position, so adding or moving a member of the view shifts them. No
  // label is given here: to_json derives it from the rule and writes it just before the rule.
  LearningPreferenceView view{
      "p", "SOAP", "Plan in SOAP", false, "Plan", LearningRule::NameActionOwner, PreferenceState::Accepted, 3, 7};
  EXPECT_EQ(view.to_json().dump(),
            R"({"id":"p","formatName":"SOAP","scopeDescription":"Plan in SOAP","requiresReconfirmation":false,)"
            R"("sectionTitle":"Plan","label":"Include who agreed to an action when stated","rule":"nameActionOwner",)"
            R"("state":"accepted","supportingSessions":3,"revision":7})");
  // Only a preference is added, so the settings checked below are the defaults: both switches on
  // and revision 1. styleExamplesAvailable likewise starts as false.
  LearningView all;
  all.preferences.push_back(view);
  const auto written = all.to_json();
  // Depends on an order-keeping JSON type, since sorted keys would put "preferences" ahead of
  // "settings".
  EXPECT_EQ(written.begin().key(), "settings");
  EXPECT_EQ(written["settings"].dump(), R"({"learnFromEdits":true,"useLearned":true,"revision":1})");
  EXPECT_EQ(written["styleExamplesAvailable"], false);
  // 64 characters is the length of a SHA-256 digest in hex; the repeated letter only fills that
  // length and is written out unchanged.
  const CoverageReviewReceipt review{"plan", std::string(64, 'a'), {notes::EvidenceSource::recap_sentence(1)}};
  EXPECT_EQ(review.to_json().dump(), R"({"sectionKey":"plan","passageSha256":")" + std::string(64, 'a') +
                                         R"(","sources":[{"kind":"recapSentence","index":1}]})");
}

}  // namespace
}  // namespace talvorin::domain::notes::learning
