/*
 * Compares a generated draft with the final note section by section, and rebuilds drafts to suit
 * preferences. `observe` splits both documents by the format, then makes two independent
 * comparisons per section: the block shape from `presentation`, taken only when enough words are
 * shared, and the sentence length from `sentence_band`, taken only when the words are the same
 * apart from sentence breaks. An empty optional from either means the section cannot be judged,
 * which is different from judging it unchanged. `render` uses `presentation` again to decide
 * whether a section is already a list or must be cut into sentences.
 */
#include "domain/notes/learning/editor.hpp"

#include <array>
#include <unordered_map>

#include "domain/notes/recap.hpp"
#include "domain/notes/summary_output.hpp"
#include "domain/text_checks.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::learning::editor {

using notes::summary::EditorMark;
using notes::summary::NodeKind;

namespace {

// The share of common words from which two versions of a section count as the same content, so
// that a rewritten section teaches nothing about its shape.
constexpr float kOverlapThreshold = 0.6f;
// With fewer words than this, `sentence_band` gives no average.
constexpr std::size_t kBandMinimumWords = 8;
// Compared with lower-cased text, so an entry with a capital would never match.
constexpr std::array<std::string_view, 17> kOwnerPhrases{"therapist to",
                                                         "clinician to",
                                                         "therapist will",
                                                         "clinician will",
                                                         "therapist agreed to",
                                                         "clinician agreed to",
                                                         "client to",
                                                         "client will",
                                                         "client agreed to",
                                                         "patient to",
                                                         "patient will",
                                                         "patient agreed to",
                                                         "service user to",
                                                         "service user will",
                                                         "service user agreed to",
                                                         "dr to",
                                                         "dr. to"};
// Written in lower case and without full stops, because `after_abbreviation` reduces a word to
// that form: "e.g" becomes "eg".
constexpr std::array<std::string_view, 10> kTitleAbbreviations{"prof", "mrs", "dr", "mr", "ms",
                                                               "eg",   "ie",  "pm", "am", "vs"};

// Splits one text at Unicode white space.
std::vector<std::string_view> tokens(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < text.size()) {
    std::size_t next = i;
    const bool space = domain::is_white_space(domain::decode_at(text, next));
    if (space && in_token) out.push_back(text.substr(start, i - start));
    if (!space && !in_token) start = i;
    in_token = !space;
    i = next;
  }
  // A token that runs to the end of the text has no white space after it to close it.
  if (in_token) out.push_back(text.substr(start));
  return out;
}

// Walks the tree in document order and reduces each token to lower-case letters and digits:
// "Don't" becomes "dont" and a lone dash disappears. Edits to case or punctuation therefore do not
// lower the overlap. A word divided between two text nodes counts as two.
void collect_words(const EditorNode& node, std::vector<std::string>& out) {
  if (node.kind == NodeKind::Text) {
    for (std::string_view token : tokens(node.text)) {
      std::string word;
      domain::for_each_code_point(token, [&](char32_t c) {
        if (domain::is_letter_or_digit(c)) word += domain::lower_char(c);
      });
      if (!word.empty()) out.push_back(std::move(word));
    }
    return;
  }
  for (const EditorNode& child : node.children()) collect_words(child, out);
}

bool is_end_mark(char c) { return c == '.' || c == '!' || c == '?'; }

// Takes the whole number of words per sentence: up to 12 is short, 13 to 24 balanced, 25 and above
// long.
LearningRule band_rule(std::size_t average) {
  if (average < 13) return LearningRule::ShortSentences;
  if (average >= 25) return LearningRule::LongSentences;
  return LearningRule::BalancedSentences;
}

std::string strip_trailing_commas(std::string text) {
  while (!text.empty() && (text.back() == ',' || text.back() == ';')) text.pop_back();
  return text;
}

// Only the first code point may differ in case; the rest must match byte for byte. "And" pairs
// with "and", but not with "AND". An empty word matches nothing, which also keeps `decode_at` off
// an empty string.
bool same_but_first_case(const std::string& x, const std::string& y) {
  if (x.empty() || y.empty()) return false;
  std::size_t xi = 0, yi = 0;
  const char32_t xc = domain::decode_at(x, xi);
  const char32_t yc = domain::decode_at(y, yi);
  return domain::lower_char(xc) == domain::lower_char(yc) && x.substr(xi) == y.substr(yi);
}

// When a section has several preferences, the first in the given order wins.
std::optional<LearningRule> find_preference(const std::vector<ScopedPreference>& preferences, const std::string& key) {
  for (const ScopedPreference& p : preferences) {
    if (p.section_key == key) return p.rule;
  }
  return std::nullopt;
}

EditorNode list_item(std::vector<EditorNode> content) {
  return EditorNode::container(NodeKind::ListItem, std::move(content));
}

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// The full stop at the end of `before` follows a title abbreviation.
bool after_abbreviation(std::string_view before) {
  // The caller passes the text up to, but not including, the full stop, so the last token is the
  // word it follows.
  const auto words = tokens(before);
  if (words.empty()) return false;
  std::string_view last = words.back();
  while (!last.empty() && is_ascii_punctuation(last.front())) last.remove_prefix(1);
  while (!last.empty() && is_ascii_punctuation(last.back())) last.remove_suffix(1);
  // By now outer punctuation is gone, so "(Dr" is compared as "dr".
  std::string word = domain::to_lower(last);
  std::erase(word, '.');
  for (std::string_view abbreviation : kTitleAbbreviations) {
    if (word == abbreviation) return true;
  }
  return false;
}

// The end of the text counts as space, so a closing mark there still ends a sentence.
bool space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  return domain::is_white_space(domain::decode_at(text, pos));
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!domain::is_white_space(domain::decode_at(text, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

// A container is visible when something below it is, so a list of blank paragraphs is not, and
// neither is a paragraph holding only hard breaks.
bool visible(const EditorNode& node) {
  switch (node.kind) {
    case NodeKind::Text:
      return !domain::trim(node.text).empty();
    case NodeKind::HardBreak:
      return false;
    default:
      for (const EditorNode& child : node.children()) {
        if (visible(child)) return true;
      }
      return false;
  }
}

std::vector<std::string> extract_words(Nodes nodes) {
  std::vector<std::string> out;
  for (const EditorNode& node : nodes) collect_words(node, out);
  return out;
}

// Twice the shared words over the total of both sides, with repeats counted. For a = {pain, sleep,
// sleep} and b = {sleep, sleep, sleep}, two of b's words find a partner, giving 4 / 6, or about
// 0.67.
float word_overlap_ratio(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Two empty sections are equal, and returning here avoids dividing zero by zero.
  if (a.empty() && b.empty()) return 1.0f;
  if (a.empty() || b.empty()) return 0.0f;
  // The keys are views of the strings in `a`, so no words are copied.
  std::unordered_map<std::string_view, std::size_t> remaining;
  for (const std::string& w : a) ++remaining[w];
  std::size_t matches = 0;
  for (const std::string& w : b) {
    auto it = remaining.find(w);
    if (it != remaining.end() && it->second > 0) {
      // Each word of `a` can be used once; without this, repeats in `b` would push the ratio too
      // high.
      --it->second;
      ++matches;
    }
  }
  return 2.0f * static_cast<float>(matches) / static_cast<float>(a.size() + b.size());
}

// Recognises one list whose items each hold exactly one paragraph, or a run of paragraphs alone.
// Mixed blocks, nested lists and sections with nothing visible give nullopt. The returned pointers
// refer into `nodes`.
std::optional<std::pair<std::vector<const EditorNode*>, LearningRule>> presentation(Nodes nodes) {
  bool any_visible = false;
  for (const EditorNode& node : nodes) any_visible = any_visible || visible(node);
  if (!any_visible) return std::nullopt;
  std::vector<const EditorNode*> paragraphs;
  if (nodes.size() == 1) {
    const EditorNode& node = nodes.front();
    if (node.kind == NodeKind::BulletList || node.kind == NodeKind::OrderedList) {
      if (node.children().empty()) return std::nullopt;
      for (const EditorNode& item : node.children()) {
        if (item.kind != NodeKind::ListItem || item.children().size() != 1 ||
            item.children().front().kind != NodeKind::Paragraph) {
          return std::nullopt;
        }
        paragraphs.push_back(&item.children().front());
      }
      return std::pair{paragraphs, node.kind == NodeKind::BulletList ? LearningRule::Bullets : LearningRule::Numbered};
    }
  }
  for (const EditorNode& node : nodes) {
    if (node.kind != NodeKind::Paragraph) return std::nullopt;
    paragraphs.push_back(&node);
  }
  return std::pair{paragraphs, LearningRule::Prose};
}

// Breaks paragraphs into words that remember their marks and their place in the sentence, and
// classes the average sentence length. Any block other than a paragraph, or any inline node other
// than text, makes the section unfit for comparison.
std::optional<std::pair<std::vector<AnnotatedWord>, LearningRule>> sentence_band(Nodes nodes) {
  std::string section_text;
  std::vector<AnnotatedWord> words;
  for (const EditorNode& paragraph : nodes) {
    if (paragraph.kind != NodeKind::Paragraph) return std::nullopt;
    bool starts = true;
    for (const EditorNode& child : paragraph.children()) {
      if (child.kind != NodeKind::Text) return std::nullopt;
      section_text += child.text;
      for (std::string_view token : tokens(child.text)) {
        // A token made only of end marks carries no word and would otherwise be stored as an empty
        // one.
        if (token.find_first_not_of(".!?") == std::string_view::npos) continue;
        const bool ends = is_end_mark(token.back());
        std::string_view stem = token;
        while (!stem.empty() && is_end_mark(stem.back())) stem.remove_suffix(1);
        // The stem is stored without its end marks, and `ends` keeps that information, so "home."
        // and "home" compare as equal text.
        words.push_back({std::string(stem), child.marks, starts, ends});
        starts = ends;
      }
    }
    // Keeps the last word of one paragraph from running into the first word of the next before the
    // text is split.
    section_text.push_back('\n');
  }
  const auto sentences = notes::split_recap(section_text);
  // The test for no sentences protects the division below.
  if (!sentences || words.size() < kBandMinimumWords || sentences->empty()) return std::nullopt;
  // Whole-number division rounds down: 25 words in 2 sentences average 12 and count as short. It
  // must be done before `words` is moved.
  const LearningRule rule = band_rule(words.size() / sentences->size());
  return std::pair{std::move(words), rule};
}

// True when the two versions differ only in where sentences break. Draft "home, and" against
// edited "home. And" passes: the comma is dropped because the edited word ends a sentence, and the
// capital is accepted because only the edited word starts one. Adding or removing a word fails on
// the size.
bool same_sentence_words(const std::vector<AnnotatedWord>& draft, const std::vector<AnnotatedWord>& edited) {
  if (draft.size() != edited.size()) return false;
  for (std::size_t i = 0; i < draft.size(); ++i) {
    const AnnotatedWord& x = draft[i];
    const AnnotatedWord& y = edited[i];
    if (x.marks != y.marks) return false;
    // Each side loses its trailing comma or semicolon only where the other side ends a sentence;
    // elsewhere a changed comma is a real difference.
    const std::string xt = y.ends_sentence ? strip_trailing_commas(x.text) : x.text;
    const std::string yt = x.ends_sentence ? strip_trailing_commas(y.text) : y.text;
    if (xt == yt) continue;
    // A change of case is excused only where a sentence start has moved.
    if (x.starts_sentence == y.starts_sentence) return false;
    if (!same_but_first_case(xt, yt)) return false;
  }
  return true;
}

std::vector<SectionObservation> observe(const notes::NoteFormat& format, const EditorNode& generated,
                                        const EditorNode& final_note) {
  const auto g = notes::section_nodes(format, generated);
  const auto e = notes::section_nodes(format, final_note);
  // If either document does not divide by the format, there are no observations at all.
  if (!g || !e) return {};
  std::vector<SectionObservation> out;
  for (std::size_t s = 0; s < format.sections.size(); ++s) {
    SectionObservation observation{format.sections[s].key, {}, {}};
    const Nodes gn = (*g)[s], en = (*e)[s];
    if (word_overlap_ratio(extract_words(gn), extract_words(en)) >= kOverlapThreshold) {
      const auto gp = presentation(gn), ep = presentation(en);
      if (gp && ep) {
        // The trait records that a comparison was possible; a rule is added only if the shapes
        // differ, and it is the final note's. A trait without a rule thus means the shape was
        // kept.
        observation.traits.push_back(LearningTrait::Presentation);
        if (gp->second != ep->second) observation.rules.push_back(ep->second);
      }
    }
    const auto gb = sentence_band(gn), eb = sentence_band(en);
    // Sentence length needs matching words, not just a high overlap, so that a changed average
    // comes from moved breaks and not from new content.
    if (gb && eb && same_sentence_words(gb->first, eb->first)) {
      observation.traits.push_back(LearningTrait::SentenceLength);
      if (gb->second != eb->second) observation.rules.push_back(eb->second);
    }
    // Sections with nothing comparable are still reported, with empty lists, so the result has one
    // entry per section in format order.
    out.push_back(std::move(observation));
  }
  return out;
}

std::optional<notes::SectionTexts> section_texts(const notes::NoteFormat& format, const EditorNode& document) {
  return notes::section_texts(format, document, notes::TextMode::Compact);
}

bool has_action_owner_attribution(std::string_view text) {
  const std::string lower = domain::to_lower(text);
  std::size_t start = 0;
  while (start < lower.size()) {
    std::size_t end = lower.find('\n', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view line(lower.data() + start, end - start);
    // Moved on before any `continue` below, or a short line would be read forever.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skips leading white space and ASCII punctuation, so "- The client will call" is tested as
    // "client will call" once the article is gone too.
    while (!line.empty()) {
      std::size_t next = 0;
      const char32_t c = domain::decode_at(line, next);
      // The range test comes before the narrowing cast, which could otherwise turn a wider code
      // point into a punctuation character.
      if (!domain::is_white_space(c) && !(c < 0x80 && is_ascii_punctuation(static_cast<char>(c)))) break;
      line.remove_prefix(next);
    }
    if (line.size() < 4) continue;
    if (line.starts_with("the ")) line.remove_prefix(4);
    for (std::string_view phrase : kOwnerPhrases) {
      if (line.starts_with(phrase)) return true;
    }
  }
  return false;
}

// Makes one list item per sentence. "Saw the Dr. today. Slept well!" gives two items, since the
// full stop after "Dr" is passed over. A sentence may span several text nodes with different
// marks, but never two paragraphs.
std::vector<EditorNode> split_paragraph_into_sentence_items(Nodes nodes) {
  std::vector<EditorNode> items;
  for (const EditorNode& node : nodes) {
    if (node.kind != NodeKind::Paragraph) {
      // A block that is not a paragraph is kept whole as a single item.
      items.push_back(list_item({node}));
      continue;
    }
    if (!node.content || node.content->empty()) continue;
    std::vector<EditorNode> sentence;
    const auto close = [&] {
      if (sentence.empty()) return;
      items.push_back(list_item({EditorNode::paragraph(std::move(sentence))}));
      // A moved-from vector has no guaranteed content, so it is reset before the next sentence.
      sentence = {};
    };
    const auto add_piece = [&](std::string_view piece, const EditorNode& from) {
      const std::string_view trimmed = domain::trim(piece);
      if (!trimmed.empty()) sentence.push_back(EditorNode::text_node(std::string(trimmed), from.marks));
    };
    for (const EditorNode& child : *node.content) {
      if (child.kind != NodeKind::Text) {
        sentence.push_back(child);
        continue;
      }
      const std::string_view text = child.text;
      std::size_t piece = 0, pos = 0;
      while (pos < text.size()) {
        const char c = text[pos];
        // A mark counts only before white space or the end, so "2.5" stays whole and "?!" ends at
        // its second character.
        const bool end_mark = (c == '!' || c == '?' || c == '.') && space_at(text, pos + 1);
        if (!end_mark || (c == '.' && after_abbreviation(text.substr(piece, pos - piece)))) {
          ++pos;
          continue;
        }
        add_piece(text.substr(piece, pos + 1 - piece), child);
        close();
        piece = pos = skip_space(text, pos + 1);
      }
      // Text after the last end mark stays in `sentence`, open for the next child to continue.
      if (piece < text.size()) add_piece(text.substr(piece), child);
    }
    close();
  }
  return items;
}

void render(EditorNode& document, const notes::NoteFormat& format, const std::vector<ScopedPreference>& preferences) {
  const auto split = notes::section_nodes(format, document);
  // Nothing has been changed at this point, so the document stays as it was.
  if (!split) return;
  std::vector<EditorNode> rebuilt;
  for (std::size_t s = 0; s < format.sections.size(); ++s) {
    const Nodes nodes = (*split)[s];
    rebuilt.push_back(notes::summary::heading(format.sections[s].title));
    bool any_visible = false;
    for (const EditorNode& node : nodes) any_visible = any_visible || visible(node);
    // A section with nothing visible gets no rule and is copied as it is, instead of becoming an
    // empty list.
    const auto rule =
        any_visible && !preferences.empty() ? find_preference(preferences, format.sections[s].key) : std::nullopt;
    if (rule == LearningRule::Bullets || rule == LearningRule::Numbered) {
      std::vector<EditorNode> items;
      const auto shown = presentation(nodes);
      // An existing list keeps its paragraphs as items, so changing bullets to numbers does not
      // split them again; everything else goes through the sentence splitter.
      if (shown && shown->second != LearningRule::Prose) {
        for (const EditorNode* paragraph : shown->first) items.push_back(list_item({*paragraph}));
      } else {
        items = split_paragraph_into_sentence_items(nodes);
      }
      rebuilt.push_back(rule == LearningRule::Bullets ? EditorNode::container(NodeKind::BulletList, std::move(items))
                                                      : EditorNode::ordered_list(std::nullopt, std::move(items)));
    } else if (rule == LearningRule::Prose) {
      for (const EditorNode& node : nodes) {
        if (node.kind != NodeKind::BulletList && node.kind != NodeKind::OrderedList) {
          rebuilt.push_back(node);
          continue;
        }
        for (const EditorNode& child : node.children()) {
          if (child.kind == NodeKind::ListItem) {
            // Lifts the content of each item to the top level. Only one level is opened, so a list
            // nested inside an item remains a list.
            rebuilt.insert(rebuilt.end(), child.children().begin(), child.children().end());
          } else {
            rebuilt.push_back(child);
          }
        }
      }
    } else {
      // Reached with no preference, or with a rule about sentence length, which does not alter the
      // blocks.
      rebuilt.insert(rebuilt.end(), nodes.begin(), nodes.end());
    }
  }
  // Assigned only after the loop, because the sections are read from the old document until then.
  document = EditorNode::doc(std::move(rebuilt));
}

}  // namespace talvorin::domain::notes::learning::editor
