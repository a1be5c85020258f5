/*
 * Answers questions about single English words from newline-separated text tables that are parsed
 * once, on first use, into hash sets and maps. The containers hold string views into the table
 * text rather than copies, so that text must stay in place for as long as the program runs. Most
 * lookups go through family_key, which changes a word to its American spelling and then stems it;
 * the link tables are keyed by such stems, while the ordinary-word, name, spelling and drug-name
 * tables are keyed by whole lower-case words. After their first use the static tables are only
 * read.
 */
#include "domain/assistant/grounding/word_tables.hpp"

#include <libstemmer.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace talvorin::domain::assistant::grounding {
namespace {

// Blank lines are skipped, and a last line without a newline still counts: "a\n\nb" visits "a" and
// then "b".
template <class Visit>
void each_line(std::string_view table, Visit&& visit) {
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    if (end > at) visit(table.substr(at, end - at));
    at = end + 1;
  }
}

// Splits at the first space only, so "ecg heart trace" gives "ecg" and "heart trace". Without a
// space the second half is empty, which the callers take as a line to skip.
std::pair<std::string_view, std::string_view> halves(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

using Links = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// A table of pairs as links both ways.
Links links_of(std::string_view table) {
  Links out;
  each_line(table, [&](std::string_view line) {
    const auto [a, b] = halves(line);
    if (b.empty()) return;
    // Storing both directions lets a lookup start from either word. A pair that stands twice in
    // the table is also listed twice here.
    out[a].push_back(b);
    out[b].push_back(a);
  });
  return out;
}

// A table of one word a line as a set.
std::unordered_set<std::string_view> word_set(std::string_view table) {
  std::unordered_set<std::string_view> out;
  each_line(table, [&](std::string_view w) { out.insert(w); });
  return out;
}

// The span points into a vector of the map, so the map must outlive it and stay unchanged; the
// callers pass static const maps. An unknown key gives an empty span.
std::span<const std::string_view> linked(const Links& links, std::string_view key) {
  const auto it = links.find(key);
  if (it == links.end()) return {};
  return it->second;
}

struct Tables {
  std::unordered_set<std::string_view> ordinary;
  std::unordered_set<std::string_view> names;
  std::unordered_map<std::string_view, std::string_view> american;
  Links families = links_of(word_families_table());
  Tables() {
    each_line(ordinary_words_table(), [&](std::string_view w) { ordinary.insert(w); });
    each_line(proper_names_table(), [&](std::string_view w) { names.insert(w); });
    each_line(spelling_variants_table(), [&](std::string_view line) {
      const auto [british, us] = halves(line);
      // emplace keeps the first entry, so a later line for the same British word has no effect.
      if (!us.empty()) american.emplace(british, us);
    });
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

}  // namespace

std::string snowball_stem(std::string_view lower_word) {
  // A stemmer keeps state between calls, so each thread has its own.
  thread_local const std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
  // Without a stemmer the word itself serves as its stem, so callers get a usable key and no
  // error.
  if (!stemmer) return std::string(lower_word);
  const sb_symbol* out = sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(lower_word.data()),
                                         static_cast<int>(lower_word.size()));
  if (!out) return std::string(lower_word);
  // The stem lies in a buffer the stemmer owns and reuses on its next call, so it is copied out
  // here. Its length has to be asked for separately.
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
}

bool is_ordinary_word(std::string_view lower_word) {
  const auto& t = tables();
  return t.ordinary.contains(lower_word) || t.ordinary.contains(american_spelling(lower_word));
}

bool is_proper_name(std::string_view lower_word) { return tables().names.contains(lower_word); }

// The result views either the argument's own characters or the table text, so it must not be kept
// longer than the argument's storage.
std::string_view american_spelling(std::string_view lower_word) {
  const auto& t = tables();
  const auto it = t.american.find(lower_word);
  return it == t.american.end() ? lower_word : it->second;
}

// Spelling comes first because the variants table holds whole words; a stem would seldom be found
// in it.
std::string family_key(std::string_view lower_word) { return snowball_stem(american_spelling(lower_word)); }

// Follows one link and no more: if the table pairs a with b and b with c, a and c do not count as
// one family. The argument order makes no difference, since links_of stores both directions.
bool same_family(std::string_view key_a, std::string_view key_b) {
  if (key_a == key_b) return true;
  const auto& t = tables();
  const auto it = t.families.find(key_a);
  return it != t.families.end() && std::ranges::find(it->second, key_b) != it->second.end();
}

std::span<const std::string_view> family_links(std::string_view key) { return linked(tables().families, key); }

std::span<const std::string_view> synonym_links(std::string_view key) {
  // Read on first use: only the clause check asks, and only of words no record holds.
  static const Links links = links_of(synonyms_table());
  return linked(links, key);
}

// Tests the word's own key first, then the keys one link away, which catches an irregular form
// whose stem differs from its verb's.
bool changes_magnitude(std::string_view lower_word) {
  static const auto verbs = word_set(magnitude_verbs_table());
  const std::string key = family_key(lower_word);
  return verbs.contains(key) ||
         std::ranges::any_of(family_links(key), [](std::string_view k) { return verbs.contains(k); });
}

// Looked up by the word as given, without respelling or stemming, because this table holds names
// and not stems.
std::span<const std::string_view> other_drug_names(std::string_view lower_word) {
  static const Links names = links_of(drug_names_table());
  return linked(names, lower_word);
}

bool names_people(std::string_view lower_word) {
  static const auto people = word_set(person_nouns_table());
  return people.contains(family_key(lower_word));
}

std::span<const std::string_view> antonym_links(std::string_view key) {
  static const Links links = links_of(antonyms_table());
  return linked(links, key);
}

std::span<const std::vector<std::string>> clinical_phrases_from(std::string_view first_key) {
  static const auto phrases = [] {
    std::unordered_map<std::string, std::vector<std::vector<std::string>>> out;
    each_line(clinical_phrases_table(), [&](std::string_view line) {
      std::vector<std::string> keys;
      std::size_t at = 0;
      // The condition admits at == line.size(), where the word found is empty and is skipped, so
      // an empty line or a trailing space adds no key.
      while (at <= line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) keys.push_back(family_key(line.substr(at, end - at)));
        at = end + 1;
      }
      // A phrase left with one key is dropped. The first key is copied into the map before
      // push_back moves the vector; phrases that share it gather in one list, in table order.
      if (keys.size() >= 2) out[keys.front()].push_back(std::move(keys));
    });
    return out;
  }();
  const auto it = phrases.find(std::string(first_key));
  if (it == phrases.end()) return {};
  return it->second;
}

}  // namespace talvorin::domain::assistant::grounding
