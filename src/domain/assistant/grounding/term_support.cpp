#include "domain/assistant/grounding/term_support.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "domain/assistant/grounding/anchors.hpp"
#include "domain/assistant/grounding/assertion_status.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/assistant/grounding/word_tables.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

struct TermWord {
  std::string lower;
  bool capitalised = false;
  bool sentence_start = false;
  // A "," or ";" between this word and the one before.
  bool comma_before = false;
  bool semicolon_before = false;
  // Digits between this word and the next: a figure the anchors check binds.
  bool figure_after = false;
  // Where the word stands in the folded text, in bytes.
  std::size_t start = 0;
  std::size_t end = 0;
};

constexpr std::string_view kTitles[] = {"dr", "mr", "mrs", "ms", "mx", "prof", "professor", "doctor"};

bool is_title(std::string_view lower) { return std::ranges::find(kTitles, lower) != std::end(kTitles); }

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U'\n'; }

constexpr char32_t kApostrophe = 0x27;

bool opens_quote(char32_t c) {
  return c == U'"' || c == U'\u201C' || c == U'\u2018' || c == U'(' || c == U'\u00AB' || c == U'\'';
}

// Words of folded text (runs of letters); a word starts a sentence at the start of the text, after
// ".", "!", "?", ":" or a line feed, and after an opening quote. A full stop after a title or an
// initial ("Dr. Patel", "J. Smith") ends no sentence.
std::vector<TermWord> term_words(std::string_view text) {
  const std::string folded = fold_text(text);
  std::vector<TermWord> words;
  std::string current;
  bool current_cap = false;
  bool at_start = true;
  bool current_start = true;
  bool comma = false;
  bool semicolon = false;
  std::size_t at = 0;  // the byte after the code point read
  std::size_t current_from = 0;
  auto flush = [&] {
    if (current.empty()) return;
    words.push_back({current, current_cap, current_start, false, false, false, current_from, at});
    current.clear();
  };
  for_each_code_point(folded, [&](char32_t c) {
    const std::size_t size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const bool ascii = c < 0x80;
    const bool upper_ascii = ascii && c >= 'A' && c <= 'Z';
    if (ascii ? (upper_ascii || (c >= 'a' && c <= 'z')) : is_alphabetic(c)) {
      if (current.empty()) {
        current_cap = ascii ? upper_ascii : is_uppercase(c);
        current_start = at_start;
        at_start = false;
        current_from = at;
      }
      if (ascii) {
        current.push_back(static_cast<char>(upper_ascii ? c - 'A' + 'a' : c));
      } else {
        current += lower_char(c);
      }
      at += size;
      return;
    }
    const bool was_word = !current.empty();
    const std::string last = current;
    flush();
    at += size;
    if (was_word) {
      // The marks gathered before this word belong to it.
      words.back().comma_before = comma;
      words.back().semicolon_before = semicolon;
      comma = semicolon = false;
    }
    if (c == U',') comma = true;
    if (c == U';' || c == U'\u2014' || c == U'\u2013') semicolon = true;
    if (c >= '0' && c <= '9' && !words.empty()) words.back().figure_after = true;
    if (c == U'.' && was_word && (last.size() == 1 || is_title(last))) return;
    // An apostrophe inside a word ("don't", "Robin's") opens no quotation.
    // Nor does a bracketed figure ("Daughter (16) cared for").
    const auto figure_in_brackets = [&] {
      const std::size_t close = folded.find(')', at);
      return c == U'(' && close != std::string::npos && close > at &&
             std::all_of(folded.begin() + static_cast<std::ptrdiff_t>(at),
                         folded.begin() + static_cast<std::ptrdiff_t>(close),
                         [](char d) { return ascii_digit(d) || d == '.' || d == ' '; });
    };
    if (ends_sentence(c) || (opens_quote(c) && !(was_word && c == kApostrophe) && !figure_in_brackets()))
      at_start = true;
  });
  const bool tail = !current.empty();
  flush();
  if (tail) {
    words.back().comma_before = comma;
    words.back().semicolon_before = semicolon;
  }
  return words;
}

std::vector<std::string> letter_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& word : term_words(text)) out.push_back(std::move(word.lower));
  return out;
}

bool suffix_after_stem(std::string_view word, std::string_view suffix) {
  return word.size() > suffix.size() + 2 && word.ends_with(suffix);
}

bool vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// A stem of one syllable ending consonant, vowel, consonant ("mov" of "moving", "hop" of "hoped")
// lost its "e" to the ending; "hopp" of "hopping" was undoubled before it got here.
bool lost_final_e(std::string_view w) {
  if (w.size() < 3) return false;
  const char a = w[w.size() - 3];
  const char b = w[w.size() - 2];
  const char c = w.back();
  if (vowel(a) || !vowel(b) || vowel(c) || c == 'w' || c == 'x' || c == 'y') return false;
  int groups = 0;
  bool in_vowels = false;
  for (const char ch : w) {
    const bool v = vowel(ch);
    if (v && !in_vowels) ++groups;
    in_vowels = v;
  }
  return groups == 1;
}

struct CommonWords {
  std::unordered_set<std::string> exact;
  std::unordered_set<std::string> stems;
  CommonWords() {
    const std::string_view table = common_words_table();
    std::size_t at = 0;
    while (at < table.size()) {
      std::size_t end = table.find('\n', at);
      if (end == std::string_view::npos) end = table.size();
      std::string_view line = table.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("#")) continue;
      for (const auto& word : letter_words(line)) {
        stems.insert(term_stem(word));
        exact.insert(word);
      }
    }
  }
};

const CommonWords& common_words() {
  static const CommonWords words;
  return words;
}

// A word of the common-word table itself: how a client's name is told from ordinary prose, since
// ordinary English by size level holds many names ("robin", "hope").
bool listed_common(std::string_view lower_word) {
  if (lower_word.size() <= 1) return true;
  const auto& words = common_words();
  return words.exact.contains(std::string(lower_word)) || words.stems.contains(term_stem(lower_word));
}

// Each abbreviation (lower case) and the stems of its spelled-out forms.
struct Abbreviations {
  std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> forms;
  std::size_t longest = 0;
  Abbreviations() {
    read(clinical_abbreviations_table());
    read(abbreviations_table());
  }
  void read(std::string_view table) {
    std::size_t at = 0;
    while (at < table.size()) {
      std::size_t end = table.find('\n', at);
      if (end == std::string_view::npos) end = table.size();
      const std::string_view line = table.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("#")) continue;
      auto words = letter_words(line);
      if (words.size() < 2) continue;
      std::vector<std::string> spelled;
      for (std::size_t i = 1; i < words.size(); ++i) spelled.push_back(term_stem(words[i]));
      longest = std::max(longest, spelled.size());
      forms[words.front()].push_back(std::move(spelled));
    }
  }
  const std::vector<std::vector<std::string>>* of(std::string_view word) const {
    if (auto it = forms.find(word); it != forms.end()) return &it->second;
    // "SSRIs"
    if (word.size() > 2 && word.back() == 's')
      if (auto it = forms.find(word.substr(0, word.size() - 1)); it != forms.end()) return &it->second;
    return nullptr;
  }
};

const Abbreviations& abbreviations() {
  static const Abbreviations table;
  return table;
}

// Endings that make a word of the same root, not another substance or another diagnosis: what
// two words of one root may differ by after a shared stem of five letters or more.
constexpr std::string_view kRootEndings[] = {
    "",     "e",     "s",    "es",    "ed",    "ing",   "ion",    "ions",  "ation",   "ations",  "ative",
    "ive",  "ively", "al",   "ally",  "ic",    "ical",  "ically", "ia",    "ity",     "ism",     "ist",
    "ists", "istic", "ise",  "ize",   "ised",  "ized",  "ising",  "izing", "isation", "ization", "er",
    "ers",  "or",    "ors",  "ous",   "ously", "ness",  "ment",   "ments", "ly",      "y",       "ies",
    "ied",  "ful",   "able", "ible",  "ance",  "ence",  "ant",    "ants",  "ent",     "ency",    "ancy",
    "ate",  "ates",  "ated", "ating", "ator",  "ators", "atory",  "atic",
};

bool root_ending(std::string_view tail) { return std::ranges::find(kRootEndings, tail) != std::end(kRootEndings); }

// Two lower-case words are one term when their stems agree; a rare word also matches a record
// word of the same root.
bool same_term(std::string_view a, std::string_view b, bool exact) {
  if (a == b || term_stem(a) == term_stem(b)) return true;
  return !exact && same_root(a, b);
}

// True when `a` becomes `b` by at most `most` (one or two) letters changed, added, dropped or swapped.
bool within_edits(std::string_view a, std::string_view b, std::size_t most) {
  if (a.size() > b.size() + most || b.size() > a.size() + most) return false;
  std::vector<std::size_t> two_back(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    two_back.swap(above);
    above.swap(row);
    row[0] = i;
    std::size_t best = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], two_back[j - 2] + 1);
      best = std::min(best, row[j]);
    }
    if (best > most) return false;
  }
  return row[b.size()] <= most;
}

struct SourceWords {
  std::set<std::string> words;
  std::set<std::string> stems;
  // Words the source writes capitalised: a client whose name is a common word ("Hope") is named
  // by a record only so.
  std::set<std::string> capitals;
  bool holds(std::string_view word, bool exact) const {
    if (words.contains(std::string(word)) || stems.contains(term_stem(word))) return true;
    if (exact) return false;
    return std::ranges::any_of(words, [&](const std::string& held) { return same_term(word, held, false); });
  }
};

SourceWords source_words(std::string_view text) {
  SourceWords out;
  for (auto& word : term_words(text)) {
    out.stems.insert(term_stem(word.lower));
    if (word.capitalised) out.capitals.insert(word.lower);
    out.words.insert(std::move(word.lower));
  }
  // A note's arrows and signs hold the words they stand for ("Sertraline ↑ 100 mg", "test +ve").
  static constexpr std::pair<std::string_view, std::string_view> kSigns[] = {
      {"\u2191", "increased increase up raised rose risen higher"},
      {"\u2193", "reduced reduce decreased decrease down lowered lower fell fallen dropped"},
      {"+ve", "positive"},
      {"-ve", "negative"}};
  const auto signed_with = [&](std::string_view sign) {
    for (auto at = text.find(sign); at != std::string_view::npos; at = text.find(sign, at + 1)) {
      const std::size_t end = at + sign.size();
      if (!letter_at(text, end)) return true;
    }
    return false;
  };
  for (const auto& [sign, words] : kSigns)
    if (signed_with(sign))
      for (auto& word : term_words(words)) {
        out.stems.insert(term_stem(word.lower));
        out.words.insert(std::move(word.lower));
      }
  return out;
}

// True when the stems of `text`'s words hold `phrase` as consecutive words.
bool holds_phrase(const std::vector<std::string>& stems, std::span<const std::string> phrase) {
  if (phrase.empty() || stems.size() < phrase.size()) return false;
  for (std::size_t i = 0; i + phrase.size() <= stems.size(); ++i)
    if (std::equal(phrase.begin(), phrase.end(), stems.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

std::vector<std::string> stems_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& word : letter_words(text)) out.push_back(term_stem(word));
  return out;
}

std::vector<std::vector<TermWord>> sentences_of(std::string_view prose) {
  std::vector<std::vector<TermWord>> sentences;
  for (auto& word : term_words(prose)) {
    if (word.sentence_start || sentences.empty()) sentences.emplace_back();
    sentences.back().push_back(std::move(word));
  }
  return sentences;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), word) != options.end();
}

// The words of a sentence that says the records do not hold something ("The notes do not mention
// X", "There is no record of X in the session", "None of the notes mention X", "I couldn't find
// anything about X", "X is not mentioned in the transcript"): those after the telling word up to a
// turn of the sentence ("; ", "but"), those between a negation and its telling word ("no X is
// mentioned"), and for a passive those before it back to the clause's start. Such a word is what
// the records lack, so it needs no record to hold it, only the question to have asked it.
std::vector<bool> said_absent(const std::vector<TermWord>& sentence) {
  std::vector<bool> absent(sentence.size(), false);
  const bool about_records = std::ranges::any_of(sentence, [](const TermWord& w) {
    return one_of(term_stem(w.lower), {term_stem("notes"), term_stem("records"), "session", "transcript",
                                       term_stem("summary"), "documentation", "file", "excerpt", "history"});
  });
  if (!about_records) return absent;
  const auto negator = [&](std::size_t i) {
    const std::string& w = sentence[i].lower;
    if (one_of(w, {"not", "no", "none", "neither", "never", "nothing", "without"})) return true;
    return w == "t" && i > 0 &&
           one_of(sentence[i - 1].lower, {"don", "doesn", "didn", "isn", "aren", "wasn", "weren", "hasn", "haven",
                                          "hadn", "won", "can", "couldn", "wouldn"});
  };
  const auto telling = [](std::string_view w) {
    const std::string stem = term_stem(w);
    return one_of(stem, {"mention", "record", term_stem("document"), "note", "refer", "reference", "state", "specify",
                         "include", "contain", "say", "said", "information", "detail", "list", "about", "cover", "find",
                         term_stem("found")});
  };
  // A turn, or a new clause with a subject of its own (", and Robin has said ...").
  const auto turns = [&](std::size_t i) {
    if (sentence[i].comma_before && i + 1 < sentence.size() &&
        joins_clause(sentence[i].lower, sentence[i + 1].lower, sentence[i + 1].capitalised))
      return true;
    return sentence[i].semicolon_before ||
           one_of(sentence[i].lower, {"but", "though", "although", "however", "yet", "whereas", "while", "except"});
  };
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    if (!negator(i)) continue;
    std::size_t cue = i;
    if (sentence[i].lower != "nothing") {
      cue = sentence.size();
      for (std::size_t k = i + 1; k < sentence.size() && k <= i + 3; ++k)
        if (telling(sentence[k].lower)) {
          cue = k;
          break;
        }
      // "No follow-up after her discharge is mentioned": a passive telling word further on.
      for (std::size_t k = i + 4; cue == sentence.size() && k < sentence.size() && !turns(k); ++k)
        if (telling(sentence[k].lower) && one_of(sentence[k - 1].lower, {"is", "are", "was", "were", "been", "be"}))
          cue = k;
      // "The notes mention sleep but not zopiclone."
      if (cue == sentence.size() && i > 0 && sentence[i - 1].lower == "but" &&
          std::any_of(sentence.begin(), sentence.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const TermWord& w) { return telling(w.lower); }))
        cue = i;
      if (cue == sentence.size()) continue;
    }
    // "No medication is mentioned": what stands between the negation and its telling word is what is lacking.
    for (std::size_t k = i + 1; k < cue; ++k) absent[k] = true;
    for (std::size_t k = cue + 1; k < sentence.size() && !turns(k); ++k) absent[k] = true;
    const std::size_t before = sentence[i].lower == "t" ? i - 1 : i;
    const bool passive =
        (before > 0 && one_of(sentence[before - 1].lower, {"is", "are", "was", "were", "be", "been"})) ||
        one_of(sentence[before].lower, {"isn", "aren", "wasn", "weren"});
    if (!passive) continue;
    for (std::size_t k = before; k-- > 0;) {
      if (one_of(sentence[k].lower, {"which", "who", "that", "this", "it", "but", "though", "although", "however"}))
        break;
      absent[k] = true;
      if (sentence[k].comma_before || sentence[k].semicolon_before) break;
    }
  }
  return absent;
}

// The sentence's words that stand in a spelled-out form of an abbreviation a cited source holds
// ("obsessive-compulsive disorder" where the notes say "OCD").
std::vector<bool> spelled_abbreviations(const std::vector<TermWord>& sentence, std::span<const SourceWords> held) {
  std::vector<bool> covered(sentence.size(), false);
  const auto& table = abbreviations();
  std::vector<std::string> stems;
  stems.reserve(sentence.size());
  for (const auto& word : sentence) stems.push_back(term_stem(word.lower));
  for (const auto& [abbreviation, forms] : table.forms) {
    const bool some_source = std::ranges::any_of(held, [&](const SourceWords& s) {
      return s.words.contains(abbreviation) || s.words.contains(abbreviation + "s");
    });
    if (!some_source) continue;
    for (const auto& form : forms)
      for (std::size_t i = 0; i + form.size() <= stems.size(); ++i)
        if (std::equal(form.begin(), form.end(), stems.begin() + static_cast<std::ptrdiff_t>(i)))
          std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(i), form.size(), true);
  }
  return covered;
}

bool third_person(std::string_view w) {
  return one_of(w, {"she", "he", "they", "her", "him", "his", "hers", "them", "their", "theirs", "herself", "himself",
                    "themselves", "themself"});
}

std::vector<std::vector<std::string>> client_name_words(std::span<const ClientRecords> clients) {
  std::vector<std::vector<std::string>> out;
  out.reserve(clients.size());
  for (const auto& client : clients) {
    std::vector<std::string> words;
    for (auto& word : letter_words(client.name))
      if (word.size() >= 2) words.push_back(std::move(word));
    out.push_back(std::move(words));
  }
  return out;
}

// A word of some client's name.
bool is_client_word(const std::vector<std::vector<std::string>>& client_words, std::string_view lower) {
  return std::ranges::any_of(client_words,
                             [&](const auto& name) { return std::ranges::find(name, lower) != name.end(); });
}

// A word of a client's name that is no common word names the client in any case; one that is
// ("Hope", "Will") names the client written capitalised, at a sentence's start too.
bool names_client(const TermWord& word) { return word.capitalised || !listed_common(word.lower); }

bool month_name(std::string_view w) {
  return one_of(w, {"january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
                    "november", "december"});
}

// Words before a month that make it the month, not a name ("in June", "since May").
bool month_context(std::string_view w) {
  return one_of(
      w, {"in",   "on",   "since", "by",    "until", "till", "during", "of",    "early",   "late",       "mid",
          "last", "next", "this",  "every", "from",  "to",   "before", "after", "through", "throughout", "each"});
}

// Whether word i is part of the client's whole name, written out ("Hope Marsh").
bool whole_name_at(const std::vector<TermWord>& sentence, std::size_t i, const std::vector<std::string>& name) {
  const auto at = std::ranges::find(name, sentence[i].lower);
  if (at == name.end() || name.size() < 2) return false;
  const std::size_t k = static_cast<std::size_t>(at - name.begin());
  if (k > i || i - k + name.size() > sentence.size()) return false;
  for (std::size_t n = 0; n < name.size(); ++n)
    if (sentence[i - k + n].lower != name[n]) return false;
  return true;
}

// The word after a name that makes it a name: a possessive, a word of telling or a past tense
// ("Hope's", "June said", "Faith walked").
bool deed_after_name(const TermWord& next) {
  return next.lower == "s" || telling_word(next.lower) || (next.lower.size() > 4 && next.lower.ends_with("ed"));
}

// Whether word i of the sentence names the client: as part of the whole name; as a word of the
// name that is no common word; or as a common word written capitalised, except where its
// ordinary reading is plain: a function word or a month at the sentence's start ("The", "June
// was hard"), or a month next to a day or after a word of time ("in June", "June 5").
bool names_client_at(const std::vector<TermWord>& sentence, std::size_t i, const std::vector<std::string>& name) {
  const TermWord& word = sentence[i];
  if (std::ranges::find(name, word.lower) == name.end()) return false;
  if (whole_name_at(sentence, i, name)) return true;
  if (!names_client(word)) return false;
  if (!listed_common(word.lower) && !is_stop_word(word.lower) && !month_name(word.lower)) return true;
  if (word.sentence_start && is_stop_word(word.lower)) return false;
  // A month opening a sentence is the month ("June was hard"), unless what follows makes it a name
  // ("June said", "June started").
  if (word.sentence_start && month_name(word.lower)) return i + 1 < sentence.size() && deed_after_name(sentence[i + 1]);
  if (month_name(word.lower)) {
    if (i > 0 && month_context(sentence[i - 1].lower)) return false;
    // "Wednesday 3 June": a day's number before it.
    if (i > 0 && sentence[i - 1].figure_after) return false;
    if (i + 1 < sentence.size() && number_word(sentence[i + 1].lower)) return false;
    // "the two June sessions", "her March appointment".
    if (i + 1 < sentence.size() && record_word(sentence[i + 1].lower)) return false;
  }
  return true;
}

// Whether a common word of a client's name at the sentence's start is used as a name there: besides
// what `deed_after_name` reads, a helping verb or "and" after it, a comma, or nothing ("Hope has",
// "Will and Robin").
bool used_as_name(const std::vector<TermWord>& sentence, std::size_t i) {
  if (i + 1 >= sentence.size()) return true;
  const TermWord& next = sentence[i + 1];
  if (next.comma_before || next.semicolon_before) return true;
  return one_of(next.lower, {"is", "was", "has", "had", "have", "does", "did", "and"}) || deed_after_name(next);
}

std::vector<TermContext::Subject> named_clients(const std::vector<TermWord>& sentence,
                                                const std::vector<std::vector<std::string>>& client_words) {
  std::vector<TermContext::Subject> named;
  // Per client named: whether only a common word of the name at the sentence's start names them
  // ("Hope that therapy will help her …", "Brief spells of calm …").
  std::vector<bool> only_at_start;
  for (std::size_t c = 0; c < client_words.size(); ++c) {
    TermContext::Subject subject{c, {}};
    bool plain = false;
    for (std::size_t i = 0; i < sentence.size(); ++i)
      if (names_client_at(sentence, i, client_words[c])) {
        subject.words.push_back(sentence[i].lower);
        plain = plain || !sentence[i].sentence_start || !listed_common(sentence[i].lower) ||
                whole_name_at(sentence, i, client_words[c]) || used_as_name(sentence, i);
      }
    if (subject.words.empty()) continue;
    named.push_back(std::move(subject));
    only_at_start.push_back(!plain);
  }
  // That word is the ordinary one where the sentence names another client plainly.
  if (std::ranges::find(only_at_start, false) == only_at_start.end()) return named;
  std::vector<TermContext::Subject> kept;
  for (std::size_t n = 0; n < named.size(); ++n)
    if (!only_at_start[n]) kept.push_back(std::move(named[n]));
  return kept;
}

// The sentence's subject: the clients it names, or for "she", "he" or "they" those named before.
// Updates the carried subject.
std::vector<TermContext::Subject> sentence_subject(const std::vector<TermWord>& sentence,
                                                   const std::vector<std::vector<std::string>>& client_words,
                                                   std::vector<TermContext::Subject>& carried) {
  auto named = named_clients(sentence, client_words);
  if (!named.empty()) {
    carried = named;
    return named;
  }
  if (std::ranges::any_of(sentence, [](const TermWord& w) { return third_person(w.lower); })) return carried;
  return {};
}

// "not", "no", "never", and the "t" of "hasn't".
bool negation_word(std::string_view lower) { return one_of(lower, {"not", "t", "no", "never"}); }

// Whether a negation stands within the three words before word i ("did not attend", "hasn't lost").
bool negated_at(const std::vector<TermWord>& sentence, std::size_t i) {
  for (std::size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
    if (negation_word(sentence[k].lower)) return true;
  return false;
}

// Words of stopping something ("stopped", "quit", "discontinued"), and a verb with its particle that
// says the same ("came off", "gave up"): one sense, as the negating verbs of the trigger table
// have.
bool stopping_word(std::string_view lower) {
  return one_of(lower, {"stop", "stops", "stopped", "stopping", "quit", "quits", "quitting", "ceased", "discontinued",
                        "discontinue", "resigned"});
}
bool stopping_pair(std::string_view verb, std::string_view particle) {
  return (particle == "off" && one_of(verb, {"came", "come", "coming", "comes"})) ||
         (particle == "up" && one_of(verb, {"gave", "give", "given", "giving", "gives"}));
}

// Each cited source's words as family keys, in order and as a set, read only when a word
// needs them.
class SourceKeys {
 public:
  explicit SourceKeys(std::span<const TermSource> sources)
      : sources_(sources), keys_(sources.size()), sets_(sources.size()) {}

  const std::vector<std::string>& keys(std::size_t s) {
    if (!keys_[s]) {
      keys_[s].emplace();
      for (const auto& w : letter_words(sources_[s].text)) keys_[s]->push_back(family_key(w));
    }
    return *keys_[s];
  }

  // A word of the same family in another spelling or part of speech ("behavioural",
  // "behavior"; "ashamed", "shame").
  bool family_held(std::string_view word) {
    const std::string key = family_key(word);
    return key_held(key) || any_key_held(family_links(key));
  }

  // Whether a source tells of stopping something, in any of the words for it; read once.
  bool stopping_held() {
    if (!stopping_) {
      stopping_ = false;
      for (std::size_t s = 0; s < sources_.size() && !*stopping_; ++s) {
        const auto words = term_words(sources_[s].text);
        for (std::size_t i = 0; i < words.size() && !*stopping_; ++i)
          stopping_ = stopping_word(words[i].lower) ||
                      (i + 1 < words.size() && stopping_pair(words[i].lower, words[i + 1].lower));
      }
    }
    return *stopping_;
  }

  // A word of the same sense ("waiting" for "awaiting"): enough to show that a clause speaks of
  // what a record says, never to hold a term.
  bool synonym_held(std::string_view word) { return any_key_held(synonym_links(family_key(word))); }

  // A verb and its particle of the same sense as a word a source holds ("called off" for
  // "cancelled", "went back" for "returned"), the verb in any of its forms.
  bool phrasal_synonym_held(std::string_view verb, std::string_view particle) {
    const std::string key = family_key(verb);
    const auto held_as = [&](std::string_view k) {
      return any_key_held(synonym_links(std::string(k) + "_" + std::string(particle)));
    };
    return held_as(key) || std::ranges::any_of(family_links(key), held_as);
  }

  // A word of the opposite sense, of the word or of its family, that a source states without a
  // negation just before it ("calm" where the prose says "agitated"; not "did not attend" where
  // it says "missed"). The opposites of its other senses are not its own: "take" is "accept",
  // whose opposite "refuse" is no opposite of taking a medicine.
  bool antonym_stated(std::string_view word) {
    const std::string key = family_key(word);
    std::vector<std::string_view> opposites(antonym_links(key).begin(), antonym_links(key).end());
    for (const auto k : family_links(key)) std::ranges::copy(antonym_links(k), std::back_inserter(opposites));
    std::erase_if(opposites, [](std::string_view k) { return is_stop_word(k); });
    return stated_unnegated(opposites);
  }

  // Whether a source states one of `opposites` without a negation in the three words before it.
  template <class Keys>
  bool stated_unnegated(const Keys& opposites) {
    if (opposites.empty()) return false;
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      const auto& k = keys(s);
      for (std::size_t i = 0; i < k.size(); ++i) {
        if (std::ranges::find(opposites, k[i]) == opposites.end()) continue;
        if (std::none_of(k.begin() + static_cast<std::ptrdiff_t>(i >= 3 ? i - 3 : 0),
                         k.begin() + static_cast<std::ptrdiff_t>(i), negation_word))
          return true;
      }
    }
    return false;
  }

  // A word that a negating prefix makes the opposite of one a source states without a negation
  // just before it ("inhibited" where the note says "disinhibited", "happy" where it says "unhappy"),
  // or a prefix of degree another term ("manic" where it says "hypomanic").
  bool prefixed_opposite_stated(std::string_view word) {
    static constexpr std::string_view kPrefixes[] = {"dis", "un", "non", "hypo", "hyper"};
    std::vector<std::string> opposites;
    for (const auto prefix : kPrefixes) {
      if (word.starts_with(prefix) && word.size() >= prefix.size() + 4)
        opposites.push_back(family_key(word.substr(prefix.size())));
      opposites.push_back(family_key(std::string(prefix) + std::string(word)));
    }
    return stated_unnegated(opposites);
  }

  // A family key some source holds.
  bool key_held(const std::string& key) {
    for (std::size_t s = 0; s < sources_.size(); ++s)
      if (key_set(s).contains(key)) return true;
    return false;
  }
  bool any_key_held(std::span<const std::string_view> keys) {
    return std::ranges::any_of(keys, [&](std::string_view key) { return key_held(std::string(key)); });
  }

  // A clinical term of several words held as those words in a row.
  bool phrase_held(std::span<const std::string> phrase) {
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      const auto& k = keys(s);
      for (std::size_t i = 0; i + phrase.size() <= k.size(); ++i)
        if (std::equal(phrase.begin(), phrase.end(), k.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
  }

 private:
  const std::unordered_set<std::string>& key_set(std::size_t s) {
    if (!sets_[s]) sets_[s].emplace(keys(s).begin(), keys(s).end());
    return *sets_[s];
  }

  std::span<const TermSource> sources_;
  std::vector<std::optional<std::vector<std::string>>> keys_;
  std::vector<std::optional<std::unordered_set<std::string>>> sets_;
  std::optional<bool> stopping_;
};

// The first word of a clinical term of several ordinary words ("panic disorder") that no cited
// source holds as that term, in the prose as written and with its hyphenated words joined
// ("post-traumatic" is how "posttraumatic" is often written). A term spelling out an
// abbreviation a source holds, or one the sentence says the records lack, needs none.
std::optional<std::string> unheld_clinical_phrase(std::string_view prose, std::span<const SourceWords> held,
                                                  SourceKeys& sources) {
  const auto unheld = [&](std::string_view text) -> std::optional<std::string> {
    for (const auto& sentence : sentences_of(text)) {
      const std::vector<bool> absent = said_absent(sentence);
      const std::vector<bool> spelled = spelled_abbreviations(sentence, held);
      std::vector<std::string> keys;
      keys.reserve(sentence.size());
      for (const auto& word : sentence) keys.push_back(family_key(word.lower));
      for (std::size_t i = 0; i < sentence.size(); ++i) {
        if (spelled[i] || absent[i]) continue;
        for (const auto& phrase : clinical_phrases_from(keys[i]))
          if (i + phrase.size() <= keys.size() &&
              std::equal(phrase.begin(), phrase.end(), keys.begin() + static_cast<std::ptrdiff_t>(i)) &&
              !sources.phrase_held(phrase))
            return sentence[i].lower;
      }
    }
    return std::nullopt;
  };
  if (auto word = unheld(prose)) return word;
  if (prose.find('-') == std::string_view::npos) return std::nullopt;
  std::string joined(prose);
  std::erase(joined, '-');
  return unheld(joined);
}

}  // namespace

std::string term_stem(std::string_view lower_word) {
  std::string w(lower_word);
  if (w.size() <= 3) return w;
  if (w.ends_with("sses")) {
    w.resize(w.size() - 2);
  } else if (w.ends_with("ies")) {
    w.resize(w.size() - 3);
    w += 'y';
  } else if (w.ends_with("s") && !w.ends_with("ss") && !w.ends_with("us") && !w.ends_with("is")) {
    w.pop_back();
  }
  for (std::string_view suffix : {"ingly", "edly", "ing", "ed"}) {
    if (suffix_after_stem(w, suffix)) {
      w.resize(w.size() - suffix.size());
      // "stopped" and "stop", "planning" and "plan".
      if (w.size() >= 3 && w[w.size() - 1] == w[w.size() - 2] && w.back() != 'l' && w.back() != 's' &&
          w.back() != 'z') {
        w.pop_back();
      } else if (lost_final_e(w)) {
        // "moving", "moved" and "moves".
        w += 'e';
      } else if (suffix == "ed" && w.back() == 'i') {
        // "worried" and "worries".
        w.back() = 'y';
      }
      break;
    }
  }
  for (std::string_view suffix : {"ly", "ness", "ment"}) {
    if (suffix_after_stem(w, suffix)) {
      w.resize(w.size() - suffix.size());
      break;
    }
  }
  // "prescribe" and "prescribed", "diary" and "diaries"; a short word keeps its ending ("same").
  if (w.size() > 4 && (w.back() == 'e' || w.back() == 'y')) w.pop_back();
  return w;
}

bool is_common_word(std::string_view lower_word) { return listed_common(lower_word) || is_ordinary_word(lower_word); }

// A shared beginning of six letters or more that is at least seven tenths of the shorter word,
// and after some stem of five letters or more within it both words end in an ending of the root's
// own family ("ruminat" + "ing" / "ion"). Medicines and diagnoses that share a long start differ
// in endings that are no such ending ("prednis" + "one" / "olone", "schizo" + "id" / "typal").
bool same_root(std::string_view a, std::string_view b) {
  std::size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  const std::size_t shorter = std::min(a.size(), b.size());
  if (shared < 6 || shared * 10 < shorter * 7) return false;
  for (std::size_t stem = shared; stem >= 5; --stem)
    if (root_ending(a.substr(stem)) && root_ending(b.substr(stem))) return true;
  return false;
}

// The stems of a word list, for a lookup by stem.
std::unordered_set<std::string> stems_of_words(std::initializer_list<std::string_view> words) {
  std::unordered_set<std::string> out;
  for (const auto w : words) out.insert(term_stem(w));
  return out;
}

bool telling_word(std::string_view lower) {
  static const auto stems = stems_of_words({"said", "says", "say", "reported", "described", "noted", "mentioned",
                                            "stated", "told", "explained", "added", "recorded", "documented",
                                            "according", "notes", "records", "note", "seen", "session",
                                            "appointment", "version"});
  return stems.contains(term_stem(lower));
}

// Words of the calendar and the clock, whose figures the anchors check binds to the records.
bool figure_word(std::string_view lower) {
  static const auto stems = stems_of_words(
      {"monday",   "tuesday", "wednesday", "thursday",  "friday",   "saturday", "sunday",    "january", "february",
       "march",    "april",   "may",       "june",      "july",     "august",   "september", "october", "november",
       "december", "minute",  "hour",      "day",       "night",    "week",     "fortnight", "month",   "year",
       "old",      "aged",    "today",     "yesterday", "tomorrow", "daily",    "weekly",    "monthly", "nightly",
       "time",     "once",    "twice",     "first",     "second",   "third",    "last",      "next",    "previous",
       "half",     "quarter", "both",      "all",       "each",     "every",    "per",       "most",    "several",
       "few",      "morning", "afternoon", "evening",   "weekend",  "weekday",  "moment",    "spring",  "summer",
       "autumn",   "winter",  "term",      "early",     "late",     "later",    "earlier",   "recent",  "recently",
       "start",    "end",     "past",      "clock",     "due",      "mid"});
  // Measures, and the words that round or sum a figure ("roughly 1.3 litres altogether", "as two
  // 50 mg doses").
  static const auto measures =
      stems_of_words({"litre",     "liter",   "millilitre", "milliliter",    "gram",   "kilogram", "milligram",
                      "microgram", "kilo",    "roughly",    "approximately", "nearly", "almost",   "altogether",
                      "total",     "overall", "combined",   "dose",          "pint",   "stone"});
  if (number_word(lower)) return true;
  const std::string stem = term_stem(lower);
  return stems.contains(stem) || measures.contains(stem);
}

// Professions of care that may name one person: a doctor may be her GP or her psychiatrist, a
// therapist her counsellor; a clinician any of them.
constexpr std::string_view kCareGroups[][6] = {
    {"gp", "doctor", "consultant", "clinician"},
    {"psychiatrist", "doctor", "consultant", "clinician"},
    {"surgeon", "doctor", "consultant", "clinician"},
    {"therapist", "counsellor", "counselor", "psychologist", "psychotherapist", "clinician"},
    {"nurse", "clinician"},
    {"dietitian", "clinician"},
    {"pharmacist", "clinician"},
    {"midwife", "clinician"},
    {"physiotherapist", "clinician"},
    {"dentist", "clinician"},
    {"paramedic", "clinician"},
    {"visitor", "clinician"},  // a health visitor
};

// Someone by the part they play in the client's care or work ("her GP", "her manager").
bool care_role(std::string_view lower) {
  if (one_of(lower, {"keyworker", "teacher", "manager", "boss", "tutor", "lecturer", "supervisor", "employer"}))
    return true;
  for (const auto& group : kCareGroups)
    if (std::ranges::find(group, lower) != std::end(group)) return true;
  return false;
}

// Whether two roles, as their stems, are professions of care that cannot name one person.
bool care_roles_apart(std::string_view a, std::string_view b) {
  const auto in = [](const auto& group, std::string_view role) {
    return std::ranges::any_of(group, [&](std::string_view r) { return !r.empty() && term_stem(r) == role; });
  };
  bool a_care = false;
  bool b_care = false;
  for (const auto& group : kCareGroups) {
    const bool has_a = in(group, a);
    const bool has_b = in(group, b);
    if (has_a && has_b) return false;
    a_care = a_care || has_a;
    b_care = b_care || has_b;
  }
  return a_care && b_care;
}

// The doer a sentence names after "by" ("was referred by her GP", "a letter by Robin's
// psychiatrist") or at the start of a relative clause ("that her pharmacist gave her") is a claim
// of its own, where no record holds that person.
template <class Held>
std::optional<std::string> unheld_doer(const std::vector<TermWord>& sentence, const std::vector<bool>& absent,
                                       const Held& held) {
  for (std::size_t i = 0; i + 1 < sentence.size(); ++i) {
    // Also the one a relative clause has do it ("a pill organiser that her pharmacist gave her").
    if (sentence[i].lower != "by" && !one_of(sentence[i].lower, {"that", "who", "which"})) continue;
    std::size_t k = i + 1;
    while (k < sentence.size() && one_of(sentence[k].lower, {"her", "his", "their", "the", "a", "an"})) ++k;
    if (k + 2 < sentence.size() && sentence[k + 1].lower == "s") k += 2;
    // "by the practice nurse": the person may come a word on.
    for (std::size_t at = k; at < sentence.size() && at <= k + 1; ++at) {
      const std::string& who = sentence[at].lower;
      if (absent[at] || !(names_other_person(who) || care_role(who))) continue;
      if (!held(who)) return who;
      break;
    }
  }
  return std::nullopt;
}

// A word that starts a phrase of cause, time or a place along the way ("after", "across"): no claim
// of its own.
bool phrase_starts_word(std::string_view lower) {
  return one_of(lower, {"after", "before", "because", "since", "until", "unless", "along", "across", "through",
                        "during", "near", "into", "onto", "over", "under", "behind", "beside", "despite"});
}

// The first word of a clause that tells something none of whose words a cited source holds, in
// any form: a clause stating a finding ("likely from alcohol withdrawal", "although Robin takes
// it before exams") must share a word with the records it cites, however ordinary its words
// are. A clause ends at a comma, a semicolon or a turn ("but", "although"). A clause only of
// function words, names, figures, or who said it, holds nothing to check.
template <class Held, class HeldPair>
std::optional<std::string> unanchored_clause(const std::vector<TermWord>& sentence, const std::vector<bool>& absent,
                                             const std::vector<bool>& spelled, const Held& held,
                                             const HeldPair& held_pair,
                                             const std::vector<std::vector<std::string>>& client_words) {
  // A second verb joined by "and" ("feels tense and grinds her teeth", "and they argued", "and is
  // looking to move") tells a deed of its own.
  const auto second_verb = [&](std::size_t i) {
    if (sentence[i].lower != "and" || i + 1 >= sentence.size()) return false;
    const std::string& next = sentence[i + 1].lower;
    if (subject_pronoun(next) || one_of(next, {"is", "was", "has", "had", "will"})) return true;
    return next.size() > 3 && next.ends_with('s') && !next.ends_with("ss") && !next.ends_with("us") &&
           !next.ends_with("is") && !is_stop_word(next) && !figure_word(next);
  };
  const auto breaks = [&](std::size_t i) {
    return sentence[i].comma_before || sentence[i].semicolon_before ||
           one_of(sentence[i].lower, {"but", "though", "although", "however", "yet", "whereas", "while"}) ||
           second_verb(i);
  };
  // Within a clause, a phrase of cause, time or a place along the way ("after she had been drinking",
  // "along the canal") is a claim of its own. "At", "in" and "on" often only set the scene.
  const auto phrase_starts = [&](std::size_t i) { return phrase_starts_word(sentence[i].lower); };
  // Words that carry no claim to check: function words, who said it, figures, names; in a phrase
  // also people and empty nouns ("with her sister", "in things").
  const auto told_only = [&](const TermWord& word) {
    return word.lower.size() < 3 || is_stop_word(word.lower) || telling_word(word.lower) || figure_word(word.lower) ||
           is_client_word(client_words, word.lower) || phrase_starts_word(word.lower);
  };
  const auto phrase_told_only = [&](const TermWord& word) {
    return told_only(word) || names_other_person(word.lower) ||
           one_of(word.lower, {"thing", "things", "something", "anything", "everything", "stuff"});
  };
  // The first word of sentence[from, to) no source holds, unless one of its words is held, is
  // what the records lack or is a term a source abbreviates.
  const auto first_unheld = [&](std::size_t from, std::size_t to, const auto& skip) -> std::optional<std::string> {
    std::optional<std::string> first;
    for (std::size_t i = from; i < to; ++i) {
      if (absent[i] || spelled[i]) return std::nullopt;
      // A word of time or place a record shares ("since") is enough; one it lacks says no more.
      if (phrase_starts_word(sentence[i].lower) && !is_stop_word(sentence[i].lower) && held(sentence[i].lower))
        return std::nullopt;
      if (skip(sentence[i])) continue;
      // "Has not done so" says again what the sentence told before it.
      if (sentence[i].lower == "done" && i + 1 < to && sentence[i + 1].lower == "so") continue;
      if (held(sentence[i].lower)) return std::nullopt;
      if (i + 1 < to && held_pair(sentence[i].lower, sentence[i + 1].lower)) return std::nullopt;
      if (!first) first = sentence[i].lower;
    }
    return first;
  };
  // In a clause that states a figure in digits, a verb that changes an amount says no more than
  // the figures, which the anchors check has found in the records ("rising to 8 out of 10 at
  // night"). A number word may count what no anchor keeps ("two brothers").
  const auto states_figure = [&](std::size_t from, std::size_t to) {
    return std::any_of(sentence.begin() + static_cast<std::ptrdiff_t>(from),
                       sentence.begin() + static_cast<std::ptrdiff_t>(to),
                       [](const TermWord& w) { return w.figure_after; });
  };
  const auto told_or_change = [&](const TermWord& word) {
    return told_only(word) || changes_magnitude(word.lower) || one_of(word.lower, {"loss", "difference"});
  };
  for (std::size_t start = 0; start < sentence.size();) {
    std::size_t end = start + 1;
    while (end < sentence.size() && !breaks(end)) ++end;
    if (auto word =
            states_figure(start, end) ? first_unheld(start, end, told_or_change) : first_unheld(start, end, told_only))
      return word;
    for (std::size_t from = start + 1; from < end; ++from) {
      if (!phrase_starts(from)) continue;
      std::size_t to = from + 1;
      while (to < end && !phrase_starts(to)) ++to;
      if (auto word = first_unheld(from + 1, to, phrase_told_only)) return word;
    }
    start = end;
  }
  return std::nullopt;
}

// Who does what, where a sentence says so plainly: a person just before a word of what they did
// ("Robin suggested", "her GP recommended", "Robin and her mother argued"), past a helping word
// ("Robin's GP has started"); a passive ("was referred") names no doer there.
struct Deed {
  std::string who;
  std::string what;  // the family key of the word
  bool done_to = false;  // told in the passive: what was done to them ("her brother was assaulted")
  bool with_object = false;  // done to someone or something named after it ("turned down the promotion")
};

// "client-N" for a word of a client's name (or, in a record, "client" and "patient" for its own
// client), "person-<word>" for a relative or friend, "role-<word>" for a clinician or someone at
// work, "name-<word>" for another name; none for a pronoun or any other word.
std::optional<std::string> person_of(const std::vector<TermWord>& sentence, std::size_t k,
                                     const std::vector<std::vector<std::string>>& client_words,
                                     std::optional<std::size_t> own_client) {
  const TermWord& word = sentence[k];
  // "The 17 June note" names a month, not a client of that name.
  if (month_name(word.lower) &&
      ((k > 0 && sentence[k - 1].figure_after) || (k + 1 < sentence.size() && record_word(sentence[k + 1].lower))))
    return std::nullopt;
  // A common word names a client only as a name is written ("The notes" names no one; "Robin"
  // starting a sentence, a name in SCOWL, does).
  const bool as_name = word.capitalised && (!word.sentence_start || is_proper_name(word.lower));
  for (std::size_t c = 0; c < client_words.size(); ++c)
    if (std::ranges::find(client_words[c], word.lower) != client_words[c].end() &&
        (as_name || !is_common_word(word.lower)))
      return "client-" + std::to_string(c);
  if (one_of(word.lower, {"client", "patient"})) {
    if (own_client) return "client-" + std::to_string(*own_client);
    return std::nullopt;
  }
  // A record's capital initial of its own client's first name ("R took offence") is the client.
  if (own_client && word.capitalised && word.lower.size() == 1 && !client_words[*own_client].empty() &&
      client_words[*own_client].front().starts_with(word.lower))
    return "client-" + std::to_string(*own_client);
  // In either spelling ("neighbour", "neighbor").
  if (names_other_person(word.lower)) return "person-" + family_key(word.lower);
  if (care_role(word.lower)) return "role-" + term_stem(word.lower);
  if (word.capitalised && !word.sentence_start && is_proper_name(word.lower)) return "name-" + word.lower;
  return std::nullopt;
}

std::vector<Deed> deeds_of(const std::vector<TermWord>& sentence,
                           const std::vector<std::vector<std::string>>& client_words,
                           std::optional<std::size_t> own_client) {
  std::vector<Deed> out;
  // The person named at `at`, and one joined before them by "and" ("Robin and her mother argued":
  // both did).
  const auto told_of = [&](std::size_t at, const std::string& key, bool done_to, bool with_object = false) {
    const auto who = person_of(sentence, at, client_words, own_client);
    if (!who) return;
    out.push_back({*who, key, done_to, with_object});
    std::size_t j = at;
    while (j > 0 && one_of(sentence[j - 1].lower, {"her", "his", "their", "the", "a"})) --j;
    if (j >= 2 && sentence[j - 1].lower == "and" && !sentence[j - 1].comma_before)
      if (auto other = person_of(sentence, j - 2, client_words, own_client)) out.push_back({*other, key, done_to});
  };
  for (std::size_t i = 1; i < sentence.size(); ++i) {
    const std::string& what = sentence[i].lower;
    if (what.size() < 3 || sentence[i].comma_before || is_stop_word(what)) continue;
    std::size_t k = i;
    while (k > 0 && !sentence[k].comma_before && !sentence[k].semicolon_before &&
           one_of(sentence[k - 1].lower, {"has", "had", "have", "then", "also", "later", "did", "does", "again",
                                          "often", "always", "just", "recently", "first"}))
      --k;
    // A doer is named in the same clause ("as a child; first disclosure today" names none).
    if (k == 0 || sentence[k].comma_before || sentence[k].semicolon_before) continue;
    // A passive, or how someone felt at what another did ("felt humiliated by her manager").
    const bool felt_by = one_of(sentence[k - 1].lower, {"felt", "feels", "feel", "feeling"}) &&
                         i + 1 < sentence.size() && sentence[i + 1].lower == "by";
    if (felt_by || one_of(sentence[k - 1].lower, {"was", "were", "been", "being", "is", "are", "got", "get"})) {
      // Whom a passive tells it was done to: the one before its helping words.
      std::size_t j = k - 1;
      if (j > 0 && sentence[j].lower == "been" && one_of(sentence[j - 1].lower, {"has", "had", "have"})) --j;
      // "Is taking", "has been intimidating her": the one before does it.
      if (j > 0 && !figure_word(what))
        told_of(j - 1, family_key(what), !what.ends_with("ing"),
                what.ends_with("ing") && !felt_by && i + 1 < sentence.size() &&
                    one_of(sentence[i + 1].lower, {"her", "his", "the", "their", "him", "them"}));
      continue;
    }
    // A verb and its particle before what it is done to ("turned down the promotion") is plainly
    // active; a note's "Robin offered a flat" or "Father diagnosed with …" may be a passive
    // without its helping verb.
    const std::size_t next = i + 1;
    const bool with_object = next + 1 < sentence.size() &&
                             one_of(sentence[next].lower, {"down", "up", "off", "out", "over", "away"}) &&
                             !sentence[next + 1].comma_before &&
                             one_of(sentence[next + 1].lower,
                                    {"the", "a", "an", "her", "his", "their", "him", "them", "it", "this", "that"});
    if (figure_word(what)) continue;
    // A note's passive without its helping verb, told by the doer after "by" ("Daughter cared for
    // by R's parents", "Robin seen by the crisis team"): done to the one before, by the one after.
    const std::size_t by = next < sentence.size() && sentence[next].lower == "by" ? next
                           : next + 1 < sentence.size() && one_of(sentence[next].lower, {"for", "after", "up", "on"}) &&
                                   sentence[next + 1].lower == "by"
                               ? next + 1
                               : 0;
    if (by != 0 && !sentence[by].comma_before && (what.ends_with("ed") || what.ends_with("en"))) {
      told_of(k - 1, family_key(what), true);
      std::size_t doer = by + 1;
      while (doer + 1 < sentence.size() &&
             (one_of(sentence[doer].lower, {"her", "his", "their", "the", "a"}) || sentence[doer + 1].lower == "s"))
        doer += sentence[doer + 1].lower == "s" ? 2 : 1;
      if (doer < sentence.size() && !sentence[doer].comma_before) told_of(doer, family_key(what), false);
      continue;
    }
    told_of(k - 1, family_key(what), false, with_object);
  }
  return out;
}

// The deeds the cited records tell, read once per answer block.
std::vector<Deed> deeds_told(std::span<const TermSource> sources, std::span<const ClientRecords> clients,
                             const std::vector<std::vector<std::string>>& client_words) {
  std::vector<Deed> told;
  for (const auto& source : sources) {
    const auto own = client_of_session(clients, source.session_id);
    for (const auto& s : sentences_of(source.text))
      std::ranges::move(deeds_of(s, client_words, own), std::back_inserter(told));
  }
  return told;
}

// The first word of what the prose says someone did where the cited records give that deed only to
// someone else ("Robin suggested a worry diary" where the therapist suggested it).
template <class Told>
std::optional<std::string> deed_of_another(const std::vector<TermWord>& sentence,
                                           const std::vector<std::vector<std::string>>& client_words,
                                           Told&& told_deeds) {
  const auto claimed = deeds_of(sentence, client_words, std::nullopt);
  if (claimed.empty()) return std::nullopt;
  const std::vector<Deed>& told = told_deeds();
  for (const auto& deed : claimed) {
    bool told_of_anyone = false;
    bool told_of_them = false;
    bool told_the_other_way = false;  // of them, but done to them where the prose has them do it, or back
    bool told_this_way = false;
    for (const auto& t : told) {
      if (!same_family(t.what, deed.what)) continue;
      if (t.done_to != deed.done_to) {
        told_the_other_way = told_the_other_way || (t.who == deed.who && (t.done_to || t.with_object));
        continue;
      }
      told_this_way = told_this_way || t.who == deed.who;
      const bool roles = deed.who.starts_with("role-") && t.who.starts_with("role-");
      // Someone of the client's family or household is not the one in a role ("the psychiatrist
      // asked her mother" is not "her mother asked the psychiatrist").
      const bool family_and_role = (deed.who.starts_with("role-") && t.who.starts_with("person-")) ||
                                   (deed.who.starts_with("person-") && t.who.starts_with("role-"));
      if (family_and_role) {
        told_of_anyone = true;
        continue;
      }
      // Two professions of care are told apart ("the pharmacist advised" is not "her GP advised");
      // other roles are named in many words ("her boss", "her manager"): two of them, or a role and
      // someone else, are not told apart; the client and anyone else are.
      if (roles && care_roles_apart(deed.who.substr(5), t.who.substr(5))) {
        told_of_anyone = true;
        continue;
      }
      if (!deed.who.starts_with("client-") && !t.who.starts_with("client-") &&
          (deed.who.starts_with("role-") || t.who.starts_with("role-"))) {
        told_of_them = told_of_them || roles;
        continue;
      }
      told_of_anyone = true;
      told_of_them = told_of_them || t.who == deed.who;
    }
    if (told_of_anyone && !told_of_them) return deed.what;
    // "Robin was turned down for the promotion" where she turned it down.
    if (told_the_other_way && !told_this_way) return deed.what;
  }
  return std::nullopt;
}

// "After work" where every record that tells of it says "before work", or the other way round.
std::optional<std::string> turned_time(const std::vector<TermWord>& sentence, std::span<const TermSource> sources) {
  const auto object_after = [](const std::vector<TermWord>& words, std::size_t i) -> std::string {
    std::size_t k = i + 1;
    while (k < words.size() && one_of(words[k].lower, {"her", "his", "their", "the", "a", "an", "each", "every"})) ++k;
    return k < words.size() && !words[k].comma_before ? term_stem(words[k].lower) : std::string();
  };
  std::optional<std::vector<std::vector<TermWord>>> told;  // the sources' sentences, read once
  for (std::size_t i = 0; i + 1 < sentence.size(); ++i) {
    const std::string& w = sentence[i].lower;
    if (w != "before" && w != "after") continue;
    const std::string object = object_after(sentence, i);
    if (object.empty() || is_stop_word(object)) continue;
    if (!told) {
      told.emplace();
      for (const auto& source : sources) std::ranges::move(sentences_of(source.text), std::back_inserter(*told));
    }
    bool same = false;
    bool opposite = false;
    for (const auto& s : *told)
      for (std::size_t k = 0; k + 1 < s.size(); ++k)
        if ((s[k].lower == "before" || s[k].lower == "after") && object_after(s, k) == object)
          (s[k].lower == w ? same : opposite) = true;
    if (opposite && !same) return w;
  }
  return std::nullopt;
}

// A medicine by another of its names that a source holds ("Prozac" where the note says
// "fluoxetine").
bool drug_held(std::string_view lower_word, std::span<const SourceWords> held) {
  return std::ranges::any_of(other_drug_names(lower_word), [&](std::string_view name) {
    return std::ranges::any_of(held, [&](const SourceWords& s) { return s.holds(name, true); });
  });
}

// The first word of what a sentence says the records lack, where a cited record holds every word of
// it ("Neither note records a GAD-7 score" where one does), past who and where it is told.
template <class Held>
std::optional<std::string> lack_of_held(const std::vector<TermWord>& sentence, const std::vector<bool>& absent,
                                        const std::vector<std::vector<std::string>>& client_words, const Held& held) {
  std::optional<std::string> lacking;
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    if (!absent[i]) continue;
    const std::string& w = sentence[i].lower;
    if (w.size() < 3 || is_stop_word(w) || telling_word(w) || record_word(w) || figure_word(w) ||
        is_client_word(client_words, w) || names_other_person(w) || care_role(w) ||
        one_of(w, {"whether", "any", "anything", "score", "scores", "result", "results"}))
      continue;
    if (!held(w)) return std::nullopt;
    if (!lacking) lacking = w;
  }
  return lacking;
}

std::optional<std::size_t> client_of_session(std::span<const ClientRecords> clients, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  for (std::size_t c = 0; c < clients.size(); ++c)
    if (std::ranges::find(clients[c].session_ids, session_id) != clients[c].session_ids.end()) return c;
  return std::nullopt;
}

TermCheck terms_supported(std::string_view prose, std::span<const TermSource> sources,
                          std::span<const ClientRecords> clients) {
  TermContext context;
  return terms_supported(prose, sources, clients, context);
}

TermCheck terms_supported(std::string_view prose, std::span<const TermSource> sources,
                          std::span<const ClientRecords> clients, TermContext& context) {
  std::vector<SourceWords> held;
  held.reserve(sources.size());
  for (const auto& source : sources) held.push_back(source_words(source.text));
  const auto client_words = client_name_words(clients);
  std::optional<SourceWords> question;
  std::optional<std::vector<std::string>> question_stems;
  std::optional<std::set<std::string>> question_keys;
  // The question asked about the word, or about the term it abbreviates or spells out.
  const auto asked = [&](const std::vector<TermWord>& sentence, std::size_t i) {
    if (context.question.empty()) return false;
    if (!question) question = source_words(context.question);
    const std::string& word = sentence[i].lower;
    if (question->holds(word, true)) return true;
    // Or in another word of its sense or family ("hurt" where it asked "injured").
    if (!question_keys) {
      question_keys.emplace();
      for (const auto& w : question->words) question_keys->insert(family_key(w));
    }
    const std::string key = family_key(word);
    const auto in_question = [&](std::string_view k) { return question_keys->contains(std::string(k)); };
    if (std::ranges::any_of(synonym_links(key), in_question) || std::ranges::any_of(family_links(key), in_question))
      return true;
    if (const auto* forms = abbreviations().of(word)) {
      if (!question_stems) question_stems = stems_of(context.question);
      if (std::ranges::any_of(*forms, [&](const auto& form) { return holds_phrase(*question_stems, form); }))
        return true;
    }
    return static_cast<bool>(spelled_abbreviations(sentence, std::span<const SourceWords>(&*question, 1))[i]);
  };
  // A rare word a source writes as an abbreviation, or the abbreviation a source spells out.
  std::vector<std::optional<std::vector<std::string>>> source_stems(sources.size());
  const auto abbreviation_held = [&](std::string_view word) {
    const auto* forms = abbreviations().of(word);
    if (!forms) return false;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (!source_stems[s]) source_stems[s] = stems_of(sources[s].text);
      for (const auto& form : *forms)
        if (holds_phrase(*source_stems[s], form)) return true;
    }
    return false;
  };

  SourceKeys source_keys(sources);
  if (auto word = unheld_clinical_phrase(prose, held, source_keys)) return {TermVerdict::UnheldTerm, *word};
  const auto prose_words = source_words(prose);
  std::optional<std::vector<Deed>> told_deeds;
  const auto told = [&]() -> const std::vector<Deed>& {
    if (!told_deeds) told_deeds = deeds_told(sources, clients, client_words);
    return *told_deeds;
  };
  // A word some cited source holds in any form or sense: enough for a clause, not for a term.
  const auto held_word = [&](const std::string& word) {
    return std::ranges::any_of(held, [&](const SourceWords& s) { return s.holds(word, false); }) ||
           abbreviation_held(word) || source_keys.family_held(word) || source_keys.synonym_held(word);
  };
  const auto lookalike_of_held = [&](const std::string& word) {
    if (word.size() < 6) return false;
    // Spelled nearly alike: the same last three letters or the same first two, and one letter
    // apart, or two where both words are long ("injection", "inspection"; not "keeping",
    // "sleeping").
    const auto near = [&](const std::string& other) {
      return other.size() >= 6 && other != word &&
             (other.compare(other.size() - 3, 3, word, word.size() - 3, 3) == 0 ||
              other.compare(0, 2, word, 0, 2) == 0) &&
             !prose_words.words.contains(other) &&
             within_edits(word, other, std::min(word.size(), other.size()) >= 8 ? 2 : 1);
    };
    if (std::ranges::none_of(held, [&](const SourceWords& s) { return std::ranges::any_of(s.words, near); }))
      return false;
    return !is_stop_word(word) && !figure_word(word) && !held_word(word);
  };

  for (const auto& sentence : sentences_of(prose)) {
    const std::vector<bool> absent = said_absent(sentence);
    const std::vector<bool> spelled = spelled_abbreviations(sentence, held);
    if (auto word = lack_of_held(sentence, absent, client_words, [&](const std::string& w) {
          return std::ranges::any_of(held, [&](const SourceWords& s) { return s.holds(w, false); }) ||
                 abbreviation_held(w);
        }))
      return {TermVerdict::UnheldTerm, *word};
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      const TermWord& word = sentence[i];
      const bool after_title = i > 0 && is_title(sentence[i - 1].lower) && !is_title(word.lower);
      // A capitalised word inside a sentence is a name unless it is a common word exactly as written.
      const bool inner_capital = word.capitalised && !word.sentence_start;
      // A client's name, or a capitalised word that starts the sentence and is a name in SCOWL,
      // is a name however ordinary the word.
      const bool client_word =
          is_client_word(client_words, word.lower) || (word.capitalised && is_proper_name(word.lower));
      const bool common = inner_capital ? common_words().exact.contains(word.lower) || word.lower.size() <= 1
                          : client_word ? listed_common(word.lower)
                                        : is_common_word(word.lower);
      // An ordinary word no record holds, where a record holds a word spelled nearly alike, is a
      // misreading ("rejected" of "dejected", "injection" of "inspection").
      if (!after_title && common && lookalike_of_held(word.lower)) return {TermVerdict::UnheldTerm, word.lower};
      // One no record holds whose opposite a record holds contradicts it ("lost" where the note
      // says "gained", "inhibited" where it says "disinhibited"), however well the rest of its
      // clause is held.
      if (!after_title && common && !absent[i] && !is_stop_word(word.lower) && !figure_word(word.lower) &&
          !negated_at(sentence, i) && !held_word(word.lower) &&
          (source_keys.antonym_stated(word.lower) || source_keys.prefixed_opposite_stated(word.lower)))
        return {TermVerdict::UnheldTerm, word.lower};
      if (!after_title && common) continue;
      if (spelled[i]) continue;
      // A name is held only as itself; a rare word also by a record word of its root.
      const bool exact = inner_capital || after_title;
      if (std::ranges::any_of(held, [&](const SourceWords& s) { return s.holds(word.lower, exact); })) continue;
      if (abbreviation_held(word.lower)) continue;
      if (drug_held(word.lower, held)) continue;
      if (!exact && source_keys.family_held(word.lower)) continue;
      if (absent[i] && asked(sentence, i)) continue;
      return {TermVerdict::UnheldTerm, word.lower};
    }

    if (auto word = unanchored_clause(
            sentence, absent, spelled, held_word,
            [&](std::string_view verb, std::string_view particle) {
              return source_keys.phrasal_synonym_held(verb, particle) ||
                     ((stopping_pair(verb, particle) || stopping_word(verb)) && source_keys.stopping_held());
            },
            client_words)) {
      return {TermVerdict::UnheldTerm, *word};
    }
    if (auto word = unheld_doer(sentence, absent, held_word)) return {TermVerdict::UnheldTerm, *word};
    if (auto word = turned_time(sentence, sources)) return {TermVerdict::UnheldTerm, *word};
    if (auto word = deed_of_another(sentence, client_words, told)) return {TermVerdict::UnheldTerm, *word};

    const auto named = sentence_subject(sentence, client_words, context.subject);
    if (named.empty()) continue;
    const auto backs = [&](std::size_t source, const TermContext::Subject& subject) {
      if (client_of_session(clients, sources[source].session_id) == subject.client) return true;
      // A record that names the client by the name as the sentence wrote it; a common word as a
      // name only capitalised.
      return std::ranges::any_of(subject.words, [&](const std::string& w) {
        return listed_common(w) ? held[source].capitals.contains(w) : held[source].words.contains(w);
      });
    };
    for (std::size_t s = 0; s < sources.size(); ++s)
      if (std::ranges::none_of(named, [&](const TermContext::Subject& subject) { return backs(s, subject); }))
        return {TermVerdict::OtherClient, client_words[named.front().client].front()};
    for (const auto& subject : named) {
      bool backed = false;
      for (std::size_t s = 0; s < sources.size() && !backed; ++s) backed = backs(s, subject);
      if (!backed) return {TermVerdict::OtherClient, client_words[subject.client].front()};
    }
  }
  return {};
}

std::string without_absent_words(std::string_view prose) {
  std::string folded = fold_text(prose);
  for (const auto& sentence : sentences_of(folded)) {
    const auto absent = said_absent(sentence);
    for (std::size_t i = 0; i < sentence.size(); ++i)
      if (absent[i])
        std::fill(folded.begin() + static_cast<std::ptrdiff_t>(sentence[i].start),
                  folded.begin() + static_cast<std::ptrdiff_t>(sentence[i].end), ' ');
  }
  return folded;
}

std::string without_asked_absent_figures(std::string_view prose, std::string_view question) {
  std::string out(prose);
  if (question.empty() || std::ranges::none_of(sentences_of(prose), [](const auto& s) {
        return std::ranges::any_of(said_absent(s), std::identity{});
      }))
    return out;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  const auto trimmed = [](std::string_view token) {
    while (!token.empty() && std::string_view(".,;:?!()\"'").find(token.back()) != std::string_view::npos)
      token.remove_suffix(1);
    while (!token.empty() && std::string_view("(\"'").find(token.front()) != std::string_view::npos)
      token.remove_prefix(1);
    return token;
  };
  for (std::size_t i = 0; i < question.size();) {
    while (i < question.size() && is_space(question[i])) ++i;
    std::size_t end = i;
    while (end < question.size() && !is_space(question[end])) ++end;
    const std::string_view token = trimmed(question.substr(i, end - i));
    i = end;
    if (token.empty() || std::ranges::none_of(token, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string wanted = domain::to_lower(token);
    // Whole tokens only, in any case: "GAD-7" and "gad-7", not the "7" of "GAD-7".
    for (std::size_t at = 0; at < out.size();) {
      std::size_t stop = at;
      while (stop < out.size() && !is_space(out[stop])) ++stop;
      const std::string_view word = trimmed(std::string_view(out).substr(at, stop - at));
      if (!word.empty() && domain::to_lower(word) == wanted) {
        const std::size_t from = static_cast<std::size_t>(word.data() - out.data());
        out.replace(from, word.size(), std::string(word.size(), ' '));
      }
      at = stop;
      while (at < out.size() && is_space(out[at])) ++at;
    }
  }
  return out;
}

std::optional<std::string> uncited_client_figure(std::string_view text, std::span<const ClientRecords> clients) {
  if (clients.empty()) return std::nullopt;
  const auto client_words = client_name_words(clients);
  std::vector<TermContext::Subject> carried;
  // Sentences of the text as written, so each one's figures are read from its own words; a full
  // stop inside a number ("2.5") ends none.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size() ||
                     ((text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == '\n') &&
                      (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\t'));
    if (!end) continue;
    const std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    const auto words = term_words(piece);
    const auto named = sentence_subject(words, client_words, carried);
    if (!named.empty() && !anchors(piece, false).empty()) return client_words[named.front().client].front();
  }
  return std::nullopt;
}

}  // namespace talvorin::domain::assistant::grounding
