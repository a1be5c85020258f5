/*
 * Covers the path from an edited note to a corrected one. Text is split into words, terms are
 * matched against them, and detect works out which wording a person replaced. The resulting pairs
 * are then applied to new text: clear cases are exchanged and doubtful ones are left in place and
 * reported for review. The last test does the same on an editor document, where reports become
 * marks on the text. In a TermReplacement the preferred wording comes first and the unwanted one
 * second.
 */
#include "domain/notes/learning/terminology.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::learning::terminology {
namespace {

using notes::summary::EditorMark;
using notes::summary::EditorNode;

std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> out;
  for (const Word& w : words(text)) out.push_back(w.lower);
  return out;
}

std::vector<std::string> matched(std::string_view text, std::string_view term) {
  std::vector<std::string> out;
  for (const Range& r : matching_ranges(text, term)) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

TEST(Words, SplitAtEverythingButWordCharacters) {
  EXPECT_EQ(word_list("rock 'n' roll"), (std::vector<std::string>{"rock", "'n'", "roll"}));
  EXPECT_EQ(word_list("client's"), (std::vector<std::string>{"client's"}));
  // The typographic apostrophe, U+2019, splits a word, while the plain one in the case above
  // belongs to it.
  EXPECT_EQ(word_list("client\xe2\x80\x99s"), (std::vector<std::string>{"client", "s"}));
  EXPECT_EQ(word_list("follow-up"), (std::vector<std::string>{"follow", "up"}));
  EXPECT_TRUE(word_list("").empty());
  // Sigma has a special small form at the end of a word, so lowering must look at the whole word
  // and not at one letter at a time.
  EXPECT_EQ(word_list("\xce\x9f\xce\xA3"), (std::vector<std::string>{"\xce\xbf\xcf\x82"}));  // final sigma
}

TEST(MatchingRanges, MatchWholeWordsWithTheTermsSeparators) {
  EXPECT_EQ(matched("Follow-Up soon", "follow-up"), (std::vector<std::string>{"Follow-Up"}));
  // Punctuation between the words must be the same as in the term, but a run of white space
  // matches a single space, as in the service user case below.
  EXPECT_TRUE(matched("follow up", "follow-up").empty());
  EXPECT_TRUE(matched("clients", "client").empty());
  EXPECT_TRUE(matched("Dr. Smith", "Dr.").empty());
  EXPECT_EQ(matched("service\n  user", "Service User"), (std::vector<std::string>{"service\n  user"}));
  // Matches may overlap: the middle word belongs to both ranges. Code that replaces text by these
  // ranges has to allow for that.
  EXPECT_EQ(matching_ranges("a a a", "a a"), (std::vector<Range>{{0, 3}, {2, 5}}));
}

TEST(ApplyCase, AdjustsOnlyTheFirstCharacter) {
  // The first argument only supplies the letter case and the second is the word returned. An empty
  // model gives a small first letter.
  EXPECT_EQ(apply_case("Client", "patient"), "Patient");
  EXPECT_EQ(apply_case("client", "Patient"), "patient");
  EXPECT_EQ(apply_case("", "Patient"), "patient");
  EXPECT_EQ(apply_case("CLIENT", "service user"), "Service user");
  EXPECT_EQ(apply_case("Client", ""), "");
}

TEST(Detect, FindsTheOneReplacedWording) {
  struct Case {
    const char* name;
    std::string generated, edited;
    std::optional<TermReplacement> want;
  };
  // A replacement needs words on both sides, so pure additions and removals give nothing. Changing
  // one of two occurrences is enough. The last text has 262145 bytes, one more than 2 to the power
  // of 18, and is refused.
  const Case kCases[] = {
      {"identical", "The client slept.", "The client slept.", std::nullopt},
      {"case and spacing only", "The client slept.", "the  Client slept!", std::nullopt},
      {"exact", "The client said she slept.", "The patient said she slept.", TermReplacement{"patient", "client"}},
      {"words added at the end", "The client slept.", "The client slept well.", std::nullopt},
      {"words removed from the end", "The client slept well.", "The client slept.", std::nullopt},
      {"one of two occurrences", "The client came. The client left.", "The patient came. The client left.",
       TermReplacement{"patient", "client"}},
      {"numeric word", "Walked 3 times.", "Walked three times.", std::nullopt},
      {"stop word", "Went to the shop.", "Went to a shop.", std::nullopt},
      {"too long", std::string(262145, 'a'), "b", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect(c.generated, c.edited), c.want);
  }
}

TEST(CheckDetailed, ExchangesOnlySafePersonTerms) {
  const std::vector<TermReplacement> patient_for_client{{"patient", "client"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<TermReplacement> pairs;
    std::string corrected;
    std::vector<std::string> reviewed;
  };
  // The only usable pair is the 300th, beyond the 256 that are considered, so the text must stay
  // as it is.
  std::vector<TermReplacement> many(300, TermReplacement{"", ""});
  many[299] = {"patient", "client"};
  // An empty reviewed list beside unchanged text means no pair applied. A filled one means a term
  // was found but not exchanged, for instance because a hyphen or a possessive is attached to it.
  const Case kCases[] = {
      {"plain exchange", "The client was seen.", patient_for_client, "The patient was seen.", {}},
      {"capital kept", "Client was seen.", patient_for_client, "Patient was seen.", {}},
      {"hyphenated compound", "A client-centred plan.", patient_for_client, "A client-centred plan.", {"client"}},
      {"possessive", "The client's goals.", patient_for_client, "The client's goals.", {"client's"}},
      {"never away from patient",
       "The patient was patient.",
       {{"client", "patient"}},
       "The patient was patient.",
       {"patient", "patient"}},
      {"two pairs claim one word",
       "The client said",
       {{"patient", "client"}, {"service user", "client"}},
       "The client said",
       {"client"}},
      {"outside the person terms",
       "Depression and depression.",
       {{"low mood", "depression"}},
       "Depression and depression.",
       {"Depression", "depression"}},
      {"pairs after the 256th ignored", "The client.", many, "The client.", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TerminologyCheck result = check_detailed(c.text, c.pairs);
    EXPECT_EQ(result.corrected, c.corrected);
    std::vector<std::string> reviewed;
    // Each case with reviews leaves its text unchanged, so these ranges fit the input and the
    // corrected text alike.
    for (const auto& [range, _] : result.reviews)
      reviewed.push_back(c.text.substr(range.start, range.end - range.start));
    EXPECT_EQ(reviewed, c.reviewed);
  }
  // When two pairs claim the same word, the review carries the first of them.
  EXPECT_EQ(check_detailed("The client said", {{"patient", "client"}, {"service user", "client"}}).reviews.at(0).second,
            (TermReplacement{"patient", "client"}));
}

TEST(CheckDocument, SplitsTextAroundReviewsAndLeavesHeadings) {
  EditorNode doc = EditorNode::doc(
      {notes::summary::EditorNode::heading(3, std::vector<EditorNode>{EditorNode::text_node("The client")}),
       EditorNode::paragraph(std::vector<EditorNode>{EditorNode::text_node(
           "The client's plan for the client.",
           std::vector<EditorMark>{EditorMark::bold(), EditorMark::terminology_review("x", "y")})}),
       EditorNode::paragraph(std::vector<EditorNode>{
           EditorNode::text_node("Stale.", std::vector<EditorMark>{EditorMark::terminology_review("gone", "term")})})});
  // Works on the document in place. Review marks from an earlier run are removed first or
  // replaced, so a stale mark disappears even where no term matches.
  check_document(doc, {{"patient", "client"}});
  // One text node becomes three, and each part keeps the bold mark. The review covers the whole
  // word client's, while its unwanted value is the bare term client.
  EXPECT_EQ(
      notes::summary::to_json_text(doc),
      R"({"type":"doc","content":[{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"The client"}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"The ","marks":[{"type":"bold"}]},)"
      R"({"type":"text","text":"client's","marks":[{"type":"bold"},{"type":"terminologyReview","attrs":{"unwanted":"client","preferred":"patient"}}]},)"
      R"({"type":"text","text":" plan for the patient.","marks":[{"type":"bold"}]}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"Stale."}]}]})");
}

}  // namespace
}  // namespace talvorin::domain::notes::learning::terminology
