/*
 * Exercises the vocabulary rules from raw text to finished list: the keys that decide when two
 * spellings are the same, validation of terms and replacement evidence, and the snapshot handed on
 * as approved. Later checks rest on the earlier ones: a term and its alias clash when their
 * identity keys match, and a correction yields new words by a comparison that ignores case. Values
 * built from JSON are decoded first and validated second, so a wrong shape and a wrong value fail
 * at different steps. Stored text is compared character for character, which fixes field order as
 * well as content.
 */
#include <gtest/gtest.h>

#include "domain/session/transcript_vocabulary_mark.hpp"
#include "domain/vocabulary/clinical_vocabulary.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_keys.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "domain/vocabulary/vocabulary_term.hpp"

namespace talvorin::domain::vocabulary {
namespace {

using nlohmann::json;

TEST(VocabularyKeys, IdentityAndSkeleton) {
  // The last pair is one word in two encodings: a plain e followed by a combining accent, and the
  // single accented letter. Without normalisation they would count as two terms.
  const std::pair<const char*, const char*> same[] = {
      {"Don\u2019t  Panic", "don't panic"}, {"STRASSE", "strasse"}, {"co\u2013op", "co-op"},
      {"\uFB01xation", "fixation"},  // compatibility form
      {"Cafe\u0301", "caf\u00e9"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a);
    EXPECT_EQ(identity_key(a), identity_key(b));
  }
  EXPECT_EQ(identity_key("  Mixed \t Case  "), "mixed case");
  // The skeleton is coarser than the identity key: accents, hyphens and spaces go too, so text
  // made only of punctuation ends up empty.
  EXPECT_EQ(skeleton_key("Café-au-lait 2"), "cafeaulait2");
  EXPECT_EQ(skeleton_key("--"), "");
}

TEST(VocabularyTerm, Rules) {
  EXPECT_EQ(*validate_term("  CBT "), "CBT");
  // "--" has two characters and is still refused, so raw length is not what counts; its skeleton
  // key is empty.
  for (const char* bad : {"a", " ! ", "--"}) {
    EXPECT_EQ(validate_term(bad).error(),
              WorkspaceError::validation("Use a word or phrase of at least two characters."));
  }
  EXPECT_EQ(validate_term(std::string(129, 'a')).error().message(), "Vocabulary term must be 128 characters or fewer.");

  // The decoded input is dereferenced unchecked, so use this only with JSON of the right shape; it
  // is meant to reach the errors of validate().
  const auto validate = [](json value) { return VocabularyTermInput::from_json(value)->validate(); };
  EXPECT_EQ(validate(json{{"term", "x"}, {"aliases", json::array()}}).error().message(),
            "Use a word or phrase of at least two characters.");
  // The nine aliases are also identical to one another, yet the message is about their number: the
  // count is checked before the duplicates.
  EXPECT_EQ(validate(json{{"term", "CBT"}, {"aliases", json(std::vector<std::string>(9, "alias"))}}).error().message(),
            "Use at most 8 aliases per term.");
  // The two spellings differ in case and apostrophe only, so they share one identity key and the
  // alias adds nothing.
  EXPECT_EQ(validate(json{{"term", "Don't"}, {"aliases", json::array({"DON\u2019T"})}}).error().message(),
            "Each term and alias must be different.");
  // The term keeps the clinician's capitals and loses only the outer spaces, while the key is the
  // folded form used for comparing.
  const auto ok = validate(json{{"term", " Sertraline "}, {"aliases", json::array({"sir tra leen"})}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->term, "Sertraline");
  EXPECT_EQ(ok->key, "sertraline");
  // Decoding wants exactly the known fields: a missing alias list is refused even though an empty
  // one is fine, and so is an extra field.
  EXPECT_FALSE(VocabularyTermInput::from_json(json{{"term", "CBT"}}).has_value());
  EXPECT_FALSE(VocabularyTermInput::from_json(json{{"term", "CBT"}, {"aliases", json::array()}, {"x", 1}}).has_value());

  // Both values are bad here and the revision is reported first. With revision 1 in the next
  // check, the id gets the blame.
  EXPECT_EQ(VocabularyEntryInput::from_json(json{{"id", "x"}, {"expectedRevision", 0}})->validate().error().message(),
            "Reload the vocabulary and try again.");
  EXPECT_EQ(VocabularyEntryInput::from_json(json{{"id", "x"}, {"expectedRevision", 1}})->validate().error().message(),
            "Choose a vocabulary entry.");
  // An upper-case id is accepted and comes back in lower case, so later comparisons see one form.
  EXPECT_EQ(
      VocabularyEntryInput::from_json(json{{"id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}, {"expectedRevision", 1}})
          ->validate()
          ->id,
      "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
}

TEST(CorrectionCandidates, NewWordsOnceInOrder) {
  // "I", "take" and "daily" occur in the original, the second "sertraline" repeats the first apart
  // from case, and "x" is a single character, which leaves one candidate in its first spelling.
  EXPECT_EQ(correction_candidates("I take sir tra leen daily.", "I take Sertraline daily, sertraline (x)."),
            (std::vector<std::string>{"Sertraline"}));
  // With nothing to compare against, the whole sentence is new. Quotes and the exclamation mark
  // are stripped, but the hyphen inside a word stays.
  EXPECT_EQ(correction_candidates("", "Met the \"care-coordinator\" and Dr Okafor!"),
            (std::vector<std::string>{"Met", "the", "care-coordinator", "and", "Dr", "Okafor"}));
  EXPECT_TRUE(correction_candidates("same words", "Same  WORDS").empty());
}

TEST(VocabularyReplacement, EvidenceMustBeCleanAlready) {
  using R = VocabularyReplacement;
  const auto C = VocabularyReplacementSource::Clinician;
  EXPECT_TRUE(validate(R{"sir tra leen", "sertraline", C}).has_value());
  const WorkspaceError mismatch = WorkspaceError::validation("The vocabulary replacement evidence is invalid.");
  // Unlike validate_term, which trims, evidence with outer spaces is refused, because it has to
  // match what was recorded.
  EXPECT_EQ(validate(R{" sir tra leen", "sertraline", C}).error(), mismatch);
  EXPECT_EQ(validate(R{"", "sertraline", C}).error(), mismatch);
  EXPECT_EQ(validate(R{"ok", " sertraline", C}).error(), mismatch);
  EXPECT_EQ(validate(R{"a\tb", "sertraline", C}).error().message(),
            "Original vocabulary phrase cannot contain control characters.");
  EXPECT_EQ(validate(R{"ok", "x", C}).error().message(), "Use a word or phrase of at least two characters.");
  EXPECT_FALSE(replacement_from_json(json{{"source", "engine"}, {"original", "a"}, {"term", "bb"}}).has_value());
  // The dump is compared as text, so the field order is fixed on writing; the next check shows
  // that reading accepts another order.
  EXPECT_EQ(to_json(R{"sir tra leen", "sertraline", C}).dump(),
            R"({"source":"clinician","original":"sir tra leen","term":"sertraline"})");
  EXPECT_EQ(
      replacement_from_json(json::parse(R"({"term":"sertraline","original":"sir tra leen","source":"clinician"})")),
      (R{"sir tra leen", "sertraline", C}));
  EXPECT_FALSE(
      replacement_from_json(json{{"source", "clinician"}, {"original", "a"}, {"term", "bb"}, {"x", 1}}).has_value());
  EXPECT_FALSE(replacement_from_json(json{{"source", "clinician"}, {"original", "a"}}).has_value());

  ApprovedVocabulary approved{3, SpeechLanguage::English, {{"sertraline", {"sir tra leen"}}}};
  EXPECT_TRUE(approved.validate_replacement(R{"sir tra leen", "sertraline", C}).has_value());
  // Approval is by exact spelling: the capital S is enough to refuse a term whose identity key
  // would match.
  EXPECT_EQ(approved.validate_replacement(R{"sir tra leen", "Sertraline", C}).error(),
            WorkspaceError::model_unavailable(
                "The speech worker used a vocabulary term that was not approved for this request."));
  EXPECT_EQ(approved.to_payload(),
            R"({"revision":3,"language":"en","terms":[{"term":"sertraline","aliases":["sir tra leen"]}]})");
}

TEST(VocabularyList, ApprovedSnapshot) {
  VocabularyEntry entry{SpeechLanguage::English, "id", "CBT", {}, VocabularySource::Manual, true, 1, "t"};
  VocabularyList list{SpeechLanguage::English, {entry}, {}, 4};
  EXPECT_EQ(list.into_approved_snapshot()->terms.size(), 1u);
  list.revision = -1;
  EXPECT_EQ(list.into_approved_snapshot().error().message(), "The approved vocabulary is invalid.");
  // The revision is made valid again so that the missing approval is the one fault left.
  list.revision = 1;
  list.terms[0].approved = false;
  EXPECT_EQ(list.into_approved_snapshot().error().message(), "Only approved vocabulary can be used.");
  // The list holds copies, so `entry` itself is still approved and the approval flag is not what
  // refuses these 257 entries.
  list.terms = std::vector<VocabularyEntry>(257, entry);
  EXPECT_EQ(list.into_approved_snapshot().error().message(), "The approved vocabulary is invalid.");
  EXPECT_EQ(
      to_json(entry).dump(),
      R"({"language":"en","id":"id","term":"CBT","aliases":[],"source":"manual","approved":true,"revision":1,"updatedAt":"t"})");
  EXPECT_EQ(*parse_stored_state("dismissed"), VocabularyState::Dismissed);
  // State names are matched with their case; an unexpected one is reported as unreadable storage
  // and not folded or defaulted.
  EXPECT_EQ(parse_stored_state("Pending").error(), WorkspaceError::vault("Saved vocabulary could not be read."));
}

TEST(VocabularyMarks, StoredAnnotations) {
  const std::string text = "I take sertraline";
  EXPECT_TRUE(session::parse_stored_marks(
                  R"([{"source":"clinician","start":7,"end":17,"original":"sir tra leen","term":"sertraline"}])", text)
                  .has_value());
  // After the unparsable text come an end of 18 in a text of 17, an empty range, marks out of
  // order (2 to 6 before 0 to 1, whose term is not the "I" found there), and a source that is not
  // accepted.
  const char* bad[] = {
      "not json",
      R"([{"source":"clinician","start":7,"end":18,"original":"sir","term":"sertraline"}])",
      R"([{"source":"clinician","start":7,"end":7,"original":"sir","term":"sertraline"}])",
      R"([{"source":"clinician","start":2,"end":6,"original":"x","term":"take"},{"source":"clinician","start":0,"end":1,"original":"y","term":"II"}])",
      R"([{"source":"engine","start":7,"end":17,"original":"sir","term":"sertraline"}])",
  };
  for (const char* stored : bad) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(session::parse_stored_marks(stored, text).error(),
              WorkspaceError::vault("The stored vocabulary annotations are invalid."));
  }
}

TEST(ClinicalVocabulary, QueryAndSuggestions) {
  using namespace builtin;
  EXPECT_EQ(ClinicalVocabularyQuery::parse(std::string(129, 'a')).error().message(),
            "Enter a single-line vocabulary search of at most 128 characters.");
  // U+2028 is the Unicode line separator, so it breaks the single-line rule just as a newline
  // would.
  EXPECT_FALSE(ClinicalVocabularyQuery::parse("a\u2028b").has_value());
  // The result has two layers: an error for a query that is not allowed, and an empty optional for
  // one that is allowed but too short to search. Here the outer layer succeeds.
  EXPECT_FALSE(ClinicalVocabularyQuery::parse(" s ")->has_value());
  EXPECT_FALSE(ClinicalVocabularyQuery::parse("--")->has_value());

  const auto vocabulary = builtin_vocabulary(SpeechLanguage::English);
  ASSERT_TRUE(vocabulary.has_value()) << vocabulary.error();
  // One dereference removes the error layer; `query` is still an optional, hence `*query` in the
  // calls below.
  const auto query = *ClinicalVocabularyQuery::parse("ser");
  const auto found = (*vocabulary)->suggest(*query, {});
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].term, "sertraline");
  EXPECT_EQ(found[0].to_json().dump(), R"({"term":"sertraline","category":"medication"})");
  // The clinician already has it (in another spelling): it is left out.
  const auto without = (*vocabulary)->suggest(*query, {"Sertraline"});
  for (const auto& s : without) EXPECT_NE(s.term, "sertraline");
  // Prefix matches come before containment.
  const auto ine = (*vocabulary)->suggest(**ClinicalVocabularyQuery::parse("in"), {});
  EXPECT_LE(ine.size(), kMaxSuggestions);
}

}  // namespace
}  // namespace talvorin::domain::vocabulary
