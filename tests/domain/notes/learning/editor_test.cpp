/*
 * Pins down which style observations come from an edited note and how preferences reshape a
 * generated one. Smaller tests cover word overlap, section layout and sentence length, whose rules
 * reappear in what observe reports for a section. render works in the other direction and changes
 * a note in place, so its tests keep a copy where nothing should change. The helpers build DAP
 * notes with three headed sections, and the render checks address that tree by position.
 */
#include "domain/notes/learning/editor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/notes/summary_output.hpp"

namespace talvorin::domain::notes::learning::editor {
namespace {

using notes::summary::EditorMark;
using notes::summary::NodeKind;

EditorNode para(std::string text) { return notes::summary::paragraph(std::move(text)); }
EditorNode bullets_of(std::vector<std::string> texts) {
  return EditorNode::container(NodeKind::BulletList, notes::summary::bullets(texts));
}

// The DAP format: Data, Assessment, Plan.
const notes::NoteFormat& dap() {
  // The static object is made on first use and lives until the program ends, so the returned
  // reference stays valid. The dereference relies on the "dap" format being found.
  static const auto format = *notes::builtin_format("dap");
  return format;
}

// Headings land at positions 0, 2 and 4 and bodies at 1, 3 and 5, so content->at(1) in the render
// tests is the Data body. The defaults give both notes of a comparison the same Assessment and
// Plan, which limits a difference to Data.
EditorNode note(EditorNode data, EditorNode assessment = para("Steady."), EditorNode plan = para("Walk daily.")) {
  return EditorNode::doc({notes::summary::heading("Data"), std::move(data), notes::summary::heading("Assessment"),
                          std::move(assessment), notes::summary::heading("Plan"), std::move(plan)});
}

std::vector<std::string> words_of(const EditorNode& node) { return extract_words(Nodes(&node, 1)); }

// Punctuation alone yields no word, so -- vanishes while 7h stays whole. Lowercasing has to reach
// beyond ASCII, since the two-byte capital \xc3\x89 becomes \xc3\xa9.
TEST(Words, KeepLettersAndDigitsLowercased) {
  EXPECT_EQ(words_of(para("Slept 7h, well! \xc3\x89t\xc3\xa9 -- ok")),
            (std::vector<std::string>{"slept", "7h", "well", "\xc3\xa9t\xc3\xa9", "ok"}));
  // Two empty lists would make the ratio 0/0, so they are defined as full overlap, while a single
  // empty list gives 0.
  EXPECT_FLOAT_EQ(word_overlap_ratio({}, {}), 1.0f);
  EXPECT_FLOAT_EQ(word_overlap_ratio({"a"}, {}), 0.0f);
  // Repeated words pair off one for one: only one "a" is shared, and twice that over 3 + 2 words
  // gives 2/5 = 0.4.
  EXPECT_FLOAT_EQ(word_overlap_ratio({"a", "a", "b"}, {"a", "c"}), 2.0f * 1 / 5);
  EXPECT_FALSE(visible(para("   ")));
  EXPECT_FALSE(visible(EditorNode::paragraph(std::vector<EditorNode>{EditorNode::hard_break()})));
  EXPECT_TRUE(visible(bullets_of({"x"})));
}

TEST(Presentation, NamesTheLayoutOfASection) {
  const auto rule_of = [](std::vector<EditorNode> nodes) -> std::optional<LearningRule> {
    const auto found = presentation(Nodes(nodes));
    return found ? std::optional(found->second) : std::nullopt;
  };
  EXPECT_EQ(rule_of({para("a")}), LearningRule::Prose);
  EXPECT_EQ(rule_of({para("a"), para("b")}), LearningRule::Prose);
  EXPECT_EQ(rule_of({bullets_of({"a", "b"})}), LearningRule::Bullets);
  EXPECT_EQ(rule_of({EditorNode::ordered_list(std::nullopt, notes::summary::bullets({"a"}))}), LearningRule::Numbered);
  // An item with two paragraphs has no named layout, and neither has prose followed by a list.
  // Such sections get no rule instead of the nearest one.
  EXPECT_EQ(rule_of({EditorNode::container(NodeKind::BulletList,
                                           {EditorNode::container(NodeKind::ListItem, {para("a"), para("b")})})}),
            std::nullopt);
  EXPECT_EQ(rule_of({para("a"), bullets_of({"b"})}), std::nullopt);
  EXPECT_EQ(rule_of({para(" ")}), std::nullopt);
}

TEST(SentenceBand, AveragesWordsPerSentence) {
  const auto band = [](std::string text) -> std::optional<LearningRule> {
    const EditorNode node = para(std::move(text));
    const auto found = sentence_band(Nodes(&node, 1));
    return found ? std::optional(found->second) : std::nullopt;
  };
  // Builds "W0 w1 w2" and so on with a closing full stop. Only the first word has a capital, so
  // two joined sentences meet at a full stop, a space and a capital.
  const auto sentence = [](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += (i ? " w" : "W") + std::to_string(i);
    return s + ".";
  };
  // 16 words over 2 sentences average 8, which is short. Single sentences of 13 and 24 words are
  // balanced and one of 25 is long; averages from 9 to 12 are not pinned here.
  EXPECT_EQ(band(sentence(8) + " " + sentence(8)), LearningRule::ShortSentences);
  EXPECT_EQ(band(sentence(13)), LearningRule::BalancedSentences);
  EXPECT_EQ(band(sentence(24)), LearningRule::BalancedSentences);
  EXPECT_EQ(band(sentence(25)), LearningRule::LongSentences);
  // A lone sentence of seven words gets no band, although its average lies below the 8 that counts
  // as short. Callers have to handle the empty result.
  EXPECT_EQ(band(sentence(7)), std::nullopt);
  // Ten words in two sentences, yet the hard break between them leaves the paragraph without a
  // band.
  const EditorNode with_break = EditorNode::paragraph(std::vector<EditorNode>{
      EditorNode::text_node(sentence(5)), EditorNode::hard_break(), EditorNode::text_node(sentence(5))});
  EXPECT_FALSE(sentence_band(Nodes(&with_break, 1)));
}

TEST(Observe, RecordsTheClinicianRulePerSection) {
  // Both texts hold the same twelve words, and joining them moves the average from 6 to 12. The
  // expected result lists SentenceLength as a trait but no rule for it.
  const std::string two = "The client slept badly this week. She walked every morning before work.";
  const std::string joined = "The client slept badly this week, she walked every morning before work.";
  struct Case {
    const char* name;
    EditorNode generated, final_note;
    // One entry per section in format order: its key, the traits observed and the rules the edit
    // showed. A trait with no rule means the section was observed but gave no new preference.
    std::vector<SectionObservation> want;
  };
  // In the reworded row the two Data texts share no word, so the overlap is 0 and even
  // Presentation drops out. In the last row the generated note lacks two headings, and the whole
  // result is empty, including Data, which is present in both.
  const Case kCases[] = {
      {"prose to bullets",
       note(para("Slept badly. Walked daily.")),
       note(bullets_of({"Slept badly.", "Walked daily."})),
       {{"data", {LearningTrait::Presentation}, {LearningRule::Bullets}},
        {"assessment", {LearningTrait::Presentation}, {}},
        {"plan", {LearningTrait::Presentation}, {}}}},
      {"sentences joined",
       note(para(two)),
       note(para(joined)),
       {{"data", {LearningTrait::Presentation, LearningTrait::SentenceLength}, {}},
        {"assessment", {LearningTrait::Presentation}, {}},
        {"plan", {LearningTrait::Presentation}, {}}}},
      {"reworded below the overlap",
       note(para("Slept badly all week long.")),
       note(para("Energy improved greatly after exercise.")),
       {{"data", {}, {}},
        {"assessment", {LearningTrait::Presentation}, {}},
        {"plan", {LearningTrait::Presentation}, {}}}},
      {"lost heading", EditorNode::doc({notes::summary::heading("Data"), para("x")}), note(para("x")), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observe(dap(), c.generated, c.final_note), c.want);
  }
}

TEST(SameSentenceWords, AcceptsOnlyMovedBoundaries) {
  const auto words = [](std::string text, bool bold_first = false) {
    std::vector<EditorNode> content;
    if (bold_first) {
      // The split falls before the first space, so bold "One" and plain " two three four..." still
      // join to the same text and only the marks differ.
      const auto space = text.find(' ');
      content.push_back(EditorNode::text_node(text.substr(0, space), std::vector<EditorMark>{EditorMark::bold()}));
      text = text.substr(space);
    }
    content.push_back(EditorNode::text_node(text));
    const EditorNode node = EditorNode::paragraph(std::move(content));
    // The first half of the pair is the word record to compare. It is read without a check, so the
    // text passed in must earn a band; the ones below have eight words each.
    return sentence_band(Nodes(&node, 1))->first;
  };
  const std::string a = "One two three four. Five six seven eight.";
  // "Five" may become "five" after the comma, because a joined sentence loses its capital there. A
  // changed word or a changed mark still counts as a difference.
  EXPECT_TRUE(same_sentence_words(words(a), words("One two three four, five six seven eight.")));
  EXPECT_TRUE(same_sentence_words(words(a), words("One two three four; five six seven eight.")));
  EXPECT_FALSE(same_sentence_words(words(a), words("One two three four. Five six seven nine.")));
  EXPECT_FALSE(same_sentence_words(words(a), words(a, true)));
}

// Case is ignored and a match on a later line is enough, as the row starting with "Notes" shows.
// The - and * markers are skipped but "1." is not. The space after the role matters: "client
// tomorrow" matches and "Clienttomorrow" does not.
TEST(ActionOwner, FindsLinesNamingWhoWillAct) {
  const std::pair<const char*, bool> kCases[] = {
      {"- The client will keep a diary", true},
      {"Clienttomorrow", false},
      {"client tomorrow", true},
      {"client to call", true},
      {"1. client will call", false},
      {"Notes\n  * THERAPIST AGREED TO refer", true},
      {"Dr. to write", true},
      {"", false},
      {"the", false},
      {"Service user agreed to rest\r\n", true},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(has_action_owner_attribution(text), want);
  }
}

std::string json_of(const EditorNode& node) { return notes::summary::to_json_text(node); }

TEST(Render, ReshapesSectionsByPreference) {
  const auto pref = [](const char* key, LearningRule rule) { return ScopedPreference{"p", 1, key, rule}; };
  // The full stop in "Dr." and the point in 3.5 end no sentence, while ! and ? do, so this
  // paragraph becomes three items.
  EditorNode prose = note(para("Saw Dr. Lee today. Mood was 3.5 out of 5! Slept well?"));
  render(prose, dap(), {pref("data", LearningRule::Numbered)});
  EXPECT_EQ(
      json_of(prose.content->at(1)),
      json_of(EditorNode::ordered_list(
          std::nullopt, notes::summary::bullets({"Saw Dr. Lee today.", "Mood was 3.5 out of 5!", "Slept well?"}))));

  EditorNode listed = note(bullets_of({"a", "b"}));
  render(listed, dap(), {pref("data", LearningRule::Numbered)});
  EXPECT_EQ(json_of(listed.content->at(1)),
            json_of(EditorNode::ordered_list(std::nullopt, notes::summary::bullets({"a", "b"}))));

  EditorNode numbered = note(EditorNode::ordered_list(std::nullopt, notes::summary::bullets({"a", "b"})));
  // Each item becomes a paragraph of its own, so the Data body grows from one node to two and the
  // Assessment heading moves from position 2 to 3.
  render(numbered, dap(), {pref("data", LearningRule::Prose)});
  EXPECT_EQ(json_of(numbered.content->at(1)), json_of(para("a")));
  EXPECT_EQ(json_of(numbered.content->at(2)), json_of(para("b")));

  // This list has no named layout, so a request for Bullets doesn't leave it as it is. The whole
  // list becomes the single item of a new bullet list, which keeps both paragraphs together.
  const EditorNode two_paragraph_items =
      EditorNode::container(NodeKind::BulletList, {EditorNode::container(NodeKind::ListItem, {para("a"), para("b")})});
  EditorNode nested = note(two_paragraph_items);
  render(nested, dap(), {pref("data", LearningRule::Bullets)});
  EXPECT_EQ(json_of(nested.content->at(1)),
            json_of(EditorNode::container(NodeKind::BulletList,
                                          {EditorNode::container(NodeKind::ListItem, {two_paragraph_items})})));

  EditorNode unchanged = note(para("One. Two."));
  const EditorNode before = unchanged;
  // Sentence length and action owner preferences don't reshape nodes, so the tree has to stay
  // equal to the copy.
  render(unchanged, dap(), {pref("data", LearningRule::ShortSentences), pref("plan", LearningRule::NameActionOwner)});
  EXPECT_EQ(unchanged, before);
  EditorNode blank = note(para("   "));
  const EditorNode blank_before = blank;
  render(blank, dap(), {pref("data", LearningRule::Bullets)});
  EXPECT_EQ(blank, blank_before);
  // No heading here belongs to DAP, so the "data" preference finds no section to change.
  EditorNode foreign = EditorNode::doc({notes::summary::heading("Other"), para("x")});
  const EditorNode foreign_before = foreign;
  render(foreign, dap(), {pref("data", LearningRule::Bullets)});
  EXPECT_EQ(foreign, foreign_before);
}

TEST(SentenceItems, KeepMarksOfEachPart) {
  const EditorNode mixed = EditorNode::paragraph(
      std::vector<EditorNode>{EditorNode::text_node("Half bold ", std::vector<EditorMark>{EditorMark::bold()}),
                              EditorNode::text_node("half plain. Next")});
  // The first sentence runs from the bold node into the plain one, so its item needs two text
  // nodes. Merging them would lose the bold or spread it.
  const auto items = split_paragraph_into_sentence_items(Nodes(&mixed, 1));
  // The assertion ends the test on a wrong count, before items[1] is read from a shorter result.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(
      json_of(items[0]),
      R"({"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"Half bold","marks":[{"type":"bold"}]},{"type":"text","text":"half plain."}]}]})");
  EXPECT_EQ(json_of(items[1]), json_of(EditorNode::container(NodeKind::ListItem, {para("Next")})));
  // Abbreviations are known in either case: "MRS." and "prof." don't split, "Jones." does, which
  // gives two items.
  const EditorNode abbreviations = para("Met MRS. Smith and prof. Jones. Done.");
  EXPECT_EQ(split_paragraph_into_sentence_items(Nodes(&abbreviations, 1)).size(), 2u);
  const EditorNode empty = EditorNode::paragraph(std::vector<EditorNode>{});
  EXPECT_TRUE(split_paragraph_into_sentence_items(Nodes(&empty, 1)).empty());
}

}  // namespace
}  // namespace talvorin::domain::notes::learning::editor
