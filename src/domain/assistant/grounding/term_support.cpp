#include "domain/assistant/grounding/term_support.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

struct TermWord {
  std::string lower;
  bool capitalised = false;
  bool sentence_start = false;
};

constexpr std::string_view kTitles[] = {"dr", "mr", "mrs", "ms", "mx", "prof", "professor", "doctor"};

bool is_title(std::string_view lower) { return std::ranges::find(kTitles, lower) != std::end(kTitles); }

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U'\n'; }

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
  auto flush = [&] {
    if (current.empty()) return;
    words.push_back({current, current_cap, current_start});
    current.clear();
  };
  for_each_code_point(folded, [&](char32_t c) {
    const bool ascii = c < 0x80;
    const bool upper_ascii = ascii && c >= U'A' && c <= U'Z';
    if (ascii ? (upper_ascii || (c >= U'a' && c <= U'z')) : is_alphabetic(c)) {
      if (current.empty()) {
        current_cap = ascii ? upper_ascii : is_uppercase(c);
        current_start = at_start;
        at_start = false;
      }
      if (ascii) {
        current.push_back(static_cast<char>(upper_ascii ? c - U'A' + U'a' : c));
      } else {
        current += lower_char(c);
      }
      return;
    }
    const bool was_word = !current.empty();
    const std::string last = current;
    flush();
    if (c == U'.' && was_word && (last.size() == 1 || is_title(last))) return;
    if (ends_sentence(c) || opens_quote(c)) at_start = true;
  });
  flush();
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

// Two lower-case words are one term when their stems agree; a rare word also matches a record
// word of the same root ("ruminating", "rumination"): a shared beginning of six letters or more
// that is at least seven tenths of the shorter word.
bool same_term(std::string_view a, std::string_view b, bool exact) {
  if (a == b || term_stem(a) == term_stem(b)) return true;
  if (exact) return false;
  std::size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  const std::size_t shorter = std::min(a.size(), b.size());
  return shared >= 6 && shared * 10 >= shorter * 7;
}

struct SourceWords {
  std::set<std::string> words;
  std::set<std::string> stems;
  bool holds(std::string_view word, bool exact) const {
    if (words.contains(std::string(word)) || stems.contains(term_stem(word))) return true;
    if (exact) return false;
    return std::ranges::any_of(words, [&](const std::string& held) { return same_term(word, held, false); });
  }
};

SourceWords source_words(std::string_view text) {
  SourceWords out;
  for (auto& word : letter_words(text)) {
    out.stems.insert(term_stem(word));
    out.words.insert(std::move(word));
  }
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
      if (w.size() >= 3 && w[w.size() - 1] == w[w.size() - 2] && w.back() != 'l' && w.back() != 's' && w.back() != 'z')
        w.pop_back();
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

bool is_common_word(std::string_view lower_word) {
  if (lower_word.size() <= 1) return true;
  const auto& words = common_words();
  return words.exact.contains(std::string(lower_word)) || words.stems.contains(term_stem(lower_word));
}

TermCheck terms_supported(std::string_view prose, std::span<const TermSource> sources,
                          std::span<const ClientRecords> clients) {
  std::vector<SourceWords> held;
  held.reserve(sources.size());
  for (const auto& source : sources) held.push_back(source_words(source.text));
  std::vector<std::vector<std::string>> client_words;
  client_words.reserve(clients.size());
  for (const auto& client : clients) {
    std::vector<std::string> words;
    for (auto& word : letter_words(client.name))
      if (word.size() >= 2) words.push_back(std::move(word));
    client_words.push_back(std::move(words));
  }

  for (const auto& sentence : sentences_of(prose)) {
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      const TermWord& word = sentence[i];
      const bool after_title = i > 0 && is_title(sentence[i - 1].lower) && !is_title(word.lower);
      // A capitalised word inside a sentence is a name unless it is a common word exactly as written.
      const bool inner_capital = word.capitalised && !word.sentence_start;
      const bool common = inner_capital ? common_words().exact.contains(word.lower) || word.lower.size() <= 1
                                        : is_common_word(word.lower);
      if (!after_title && common) continue;
      // A name is held only as itself; a rare word also by a record word of its root.
      const bool exact = word.capitalised || after_title;
      if (std::ranges::none_of(held, [&](const SourceWords& s) { return s.holds(word.lower, exact); }))
        return {TermVerdict::UnheldTerm, word.lower};
    }

    // The clients this sentence names: a word of a client's name that is no common word, in any
    // case, or one that is ("Hope") written capitalised inside the sentence.
    const auto names_word = [&](const TermWord& word) {
      return !is_common_word(word.lower) || (word.capitalised && !word.sentence_start);
    };
    std::vector<std::size_t> named;
    for (std::size_t c = 0; c < clients.size(); ++c) {
      const bool names = std::ranges::any_of(sentence, [&](const TermWord& word) {
        return names_word(word) && std::ranges::find(client_words[c], word.lower) != client_words[c].end();
      });
      if (names) named.push_back(c);
    }
    if (named.empty()) continue;
    const auto backs = [&](std::size_t source, std::size_t c) {
      if (std::ranges::find(clients[c].session_ids, sources[source].session_id) != clients[c].session_ids.end() &&
          !sources[source].session_id.empty())
        return true;
      // A record that names the client by the whole of the name as the sentence wrote it.
      return std::ranges::any_of(client_words[c], [&](const std::string& w) {
        return held[source].words.contains(w) &&
               std::ranges::any_of(sentence, [&](const TermWord& word) { return word.lower == w && names_word(word); });
      });
    };
    for (std::size_t s = 0; s < sources.size(); ++s)
      if (std::ranges::none_of(named, [&](std::size_t c) { return backs(s, c); }))
        return {TermVerdict::OtherClient, client_words[named.front()].front()};
    for (const std::size_t c : named) {
      bool backed = false;
      for (std::size_t s = 0; s < sources.size() && !backed; ++s) backed = backs(s, c);
      if (!backed) return {TermVerdict::OtherClient, client_words[c].front()};
    }
  }
  return {};
}

}  // namespace talvorin::domain::assistant::grounding
