// Builds the answer checks' English word tables from the published data the build machine has
// installed (SCOWL in /usr/share/dict/scowl, WordNet in /usr/share/wordnet) into one source file
// of string tables, so the program carries compact tables and reads no system file at run time.
//   word_tables_main SCOWL_DIR WORDNET_DIR OUTPUT.cpp
#include <libstemmer.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kOrdinaryLevel = 35;
constexpr int kCommonestLevel = 10;
constexpr int kLevels[] = {10, 20, 35, 40, 50, 55, 60, 70, 80, 95};

std::string stem(sb_stemmer* stemmer, const std::string& word) {
  const sb_symbol* out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

bool plain_lower(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) { return c >= 'a' && c <= 'z'; });
}

// word -> lowest SCOWL level it is listed at, for one list family ("english", "american", ...).
std::unordered_map<std::string, int> read_scowl(const std::string& dir, const std::string& family) {
  std::unordered_map<std::string, int> out;
  for (const int level : kLevels) {
    std::ifstream in(dir + "/" + family + "-words." + std::to_string(level), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!plain_lower(line)) continue;
      out.emplace(line, level);
    }
  }
  return out;
}

struct Pointer {
  std::string symbol;
  long offset = 0;
  char pos = 'n';
  int source = 0;
  int target = 0;
};

struct Synset {
  int lex_file = 0;
  std::vector<std::string> words;
  std::vector<std::string> written;  // the words as WordNet writes them ("ECG")
  std::vector<Pointer> pointers;
};

using Synsets = std::unordered_map<long, Synset>;

Synsets read_wordnet(const std::string& path) {
  Synsets out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ') continue;
    std::istringstream fields(line.substr(0, line.find(" | ")));
    long offset = 0;
    std::string lex_file, type, count_hex;
    fields >> offset >> lex_file >> type >> count_hex;
    Synset s;
    s.lex_file = std::stoi(lex_file);
    const int words = std::stoi(count_hex, nullptr, 16);
    for (int i = 0; i < words; ++i) {
      std::string word, lex_id;
      fields >> word >> lex_id;
      // Adjectives may carry a marker such as "(a)".
      if (const auto paren = word.find('('); paren != std::string::npos) word.resize(paren);
      s.written.push_back(word);
      std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
      s.words.push_back(word);
    }
    int pointers = 0;
    fields >> pointers;
    for (int i = 0; i < pointers; ++i) {
      Pointer p;
      std::string pos, st;
      fields >> p.symbol >> p.offset >> pos >> st;
      p.pos = pos.empty() ? 'n' : pos[0];
      p.source = std::stoi(st.substr(0, 2), nullptr, 16);
      p.target = std::stoi(st.substr(2, 2), nullptr, 16);
      s.pointers.push_back(p);
    }
    out.emplace(offset, std::move(s));
  }
  return out;
}

// Synsets below any synset holding `lemma` in `lex_file` (hyponyms of a noun, troponyms of a
// verb), at least `min_depth` levels down.
std::set<long> hyponyms_of(const Synsets& nouns, const std::string& lemma, int lex_file, int min_depth) {
  std::set<long> roots;
  for (const auto& [offset, s] : nouns)
    if (s.lex_file == lex_file && std::find(s.words.begin(), s.words.end(), lemma) != s.words.end())
      roots.insert(offset);
  std::set<long> out;
  std::vector<std::pair<long, int>> frontier;
  for (const long r : roots) frontier.push_back({r, 0});
  std::set<long> visited(roots);
  while (!frontier.empty()) {
    const auto [at, depth] = frontier.back();
    frontier.pop_back();
    if (depth >= min_depth) out.insert(at);
    const auto it = nouns.find(at);
    if (it == nouns.end()) continue;
    for (const auto& p : it->second.pointers)
      if ((p.symbol == "~" || p.symbol == "~i") && visited.insert(p.offset).second)
        frontier.push_back({p.offset, depth + 1});
  }
  return out;
}

std::vector<std::string> split_lemma(const std::string& lemma) {
  std::vector<std::string> words;
  std::string current;
  for (const char c : lemma) {
    if (c == '_' || c == '-') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

// The systematic differences of British and American spelling, British side first.
const std::vector<std::pair<std::string, std::string>> kCorrespondences = {
    {"our", "or"},  {"ise", "ize"},   {"isi", "izi"}, {"isa", "iza"},    {"yse", "yze"},
    {"ysi", "yzi"}, {"tre", "ter"},   {"ae", "e"},    {"oe", "e"},       {"ogue", "og"},
    {"ll", "l"},    {"ence", "ense"}, {"mme", "m"},   {"eable", "able"}, {"ement", "ment"},
};

void write_table(std::ostream& out, const char* name, const std::vector<std::string>& lines) {
  out << "std::string_view " << name << "() {\n  static const char text[] =\n";
  std::string chunk;
  for (const auto& line : lines) {
    chunk += line;
    chunk += "\\n";
    if (chunk.size() > 4000) {
      out << "      \"" << chunk << "\"\n";
      chunk.clear();
    }
  }
  out << "      \"" << chunk << "\";\n  return {text, sizeof text - 1};\n}\n\n";
}

// Two words of one family (or of one sense), as the pair of their stems; none when they stem alike.
void add_family(sb_stemmer* stemmer, const std::string& a, const std::string& b, std::set<std::string>& families) {
  std::string sa = stem(stemmer, a);
  std::string sb = stem(stemmer, b);
  if (sa == sb) return;
  if (sb < sa) std::swap(sa, sb);
  families.insert(sa + " " + sb);
}

// Irregular inflections, which no suffix rule reaches ("slept" of "sleep", "felt" of "feel"):
// WordNet's exception lists, as pairs of stems.
void add_irregular_inflections(sb_stemmer* stemmer, const std::string& wordnet, std::set<std::string>& families) {
  for (const char* file : {"/verb.exc", "/noun.exc", "/adj.exc"}) {
    std::ifstream in(wordnet + file, std::ios::binary);
    std::string inflected;
    std::string base;
    while (in >> inflected >> base) {
      std::string rest;
      std::getline(in, rest);
      if (plain_lower(inflected) && plain_lower(base)) add_family(stemmer, inflected, base, families);
    }
  }
}

// Words of one sense ("await" and "wait", "job" and "occupation"): the Snowball stems of the
// single-word lemmas each WordNet synset holds, by pairs, where every word of the pair is ordinary
// enough (`level_of` at most 50). Clinical senses are left out: a term of art is held only as
// itself.
template <class LevelOf>
std::set<std::string> synonym_pairs(sb_stemmer* stemmer, const Synsets& all, const std::set<long>& clinical_keys,
                                    const LevelOf& level_of) {
  constexpr int kSynonymLevel = 50;
  constexpr std::size_t kLargestSynset = 8;
  std::set<std::string> pairs;
  for (const auto& [key, s] : all) {
    if (clinical_keys.contains(key) || s.words.size() > kLargestSynset) continue;
    std::vector<std::string> words;
    for (const auto& w : s.words)
      if (plain_lower(w) && level_of(w) <= kSynonymLevel) words.push_back(w);
    for (std::size_t a = 0; a < words.size(); ++a)
      for (std::size_t b = a + 1; b < words.size(); ++b) add_family(stemmer, words[a], words[b], pairs);
    // A verb and its particle ("call_off", "put_on") of the same sense as a single word ("cancel",
    // "gain"), keyed as the verb's stem, "_" and the particle.
    static const std::set<std::string> kParticles = {"on", "off", "back", "up", "down", "out", "in", "over", "away"};
    for (const auto& w : s.words) {
      const auto bar = w.find('_');
      if (bar == std::string::npos || w.find('_', bar + 1) != std::string::npos) continue;
      const std::string verb = w.substr(0, bar);
      const std::string particle = w.substr(bar + 1);
      if (!plain_lower(verb) || !kParticles.contains(particle) || level_of(verb) > kSynonymLevel) continue;
      const std::string key = stem(stemmer, verb) + "_" + particle;
      for (const auto& single : words) {
        std::string other = stem(stemmer, single);
        pairs.insert(key < other ? key + " " + other : other + " " + key);
      }
    }
  }
  return pairs;
}

// Spelling variants: a British-only word whose American-only counterpart differs by one
// correspondence applied throughout ("behaviour behavior").
using WordLevels = std::unordered_map<std::string, int>;
std::vector<std::string> spelling_variants(const WordLevels& english, const WordLevels& american,
                                           const WordLevels& british) {
  std::vector<std::string> variants;
  for (const auto& [b, level] : british) {
    if (english.contains(b) || american.contains(b) || level > 70) continue;
    for (const auto& [from, to] : kCorrespondences) {
      std::string a = b;
      bool changed = false;
      for (std::size_t at = a.find(from); at != std::string::npos; at = a.find(from, at + to.size())) {
        a.replace(at, from.size(), to);
        changed = true;
      }
      if (!changed || a == b) continue;
      const auto it = american.find(a);
      if (it != american.end() && !english.contains(a) && !british.contains(a)) {
        variants.push_back(b + " " + a);
        break;
      }
    }
  }
  std::sort(variants.begin(), variants.end());
  return variants;
}

// Words of ordinary English: SCOWL's lists up to the ordinary level, less clinical terms; and the
// irregular past of an ordinary verb, whatever else it spells ("rose" of "rise", though a rosé is
// a wine).
std::set<std::string> ordinary_words(sb_stemmer* stemmer, const std::string& wordnet,
                                     std::initializer_list<const WordLevels*> lists,
                                     const std::set<std::string>& clinical_stems) {
  std::set<std::string> ordinary;
  for (const auto* list : lists)
    for (const auto& [w, level] : *list)
      if (level <= kOrdinaryLevel && !clinical_stems.contains(stem(stemmer, w))) ordinary.insert(w);
  std::ifstream in(wordnet + "/verb.exc", std::ios::binary);
  std::string inflected;
  std::string base;
  std::vector<std::string> pasts;
  while (in >> inflected >> base) {
    std::string rest;
    std::getline(in, rest);
    if (plain_lower(inflected) && ordinary.contains(base)) pasts.push_back(inflected);
  }
  ordinary.insert(pasts.begin(), pasts.end());
  return ordinary;
}

// Calls `take(key, pointer, a, b)` for each pointer `symbol` between two lemmas of `all` ("+" a
// derivational link, "!" an antonym), `a` the source's lemma and `b` the target's.
template <class Take>
void each_word_link(const Synsets& all, const std::function<long(long, char)>& key_of, std::string_view symbol,
                    Take take) {
  for (const auto& [key, s] : all)
    for (const auto& p : s.pointers) {
      if (p.symbol != symbol || p.source == 0 || p.target == 0) continue;
      const auto it = all.find(key_of(p.offset, p.pos));
      if (it == all.end() || p.source > static_cast<int>(s.words.size()) ||
          p.target > static_cast<int>(it->second.words.size()))
        continue;
      take(key, p, s.words[p.source - 1], it->second.words[p.target - 1]);
    }
}

// Words of opposite sense ("gain" and "lose", "increase" and "decrease"): WordNet's antonym links
// between single words, as pairs of stems, where both words are ordinary enough.
template <class LevelOf>
std::set<std::string> antonym_pairs(sb_stemmer* stemmer, const Synsets& all, const LevelOf& level_of,
                                    const std::function<long(long, char)>& key_of) {
  constexpr int kAntonymLevel = 50;
  std::set<std::string> pairs;
  each_word_link(all, key_of, "!", [&](long, const Pointer&, const std::string& a, const std::string& b) {
    if (plain_lower(a) && plain_lower(b) && level_of(a) <= kAntonymLevel && level_of(b) <= kAntonymLevel)
      add_family(stemmer, a, b, pairs);
  });
  return pairs;
}

// Abbreviations and their spelled-out forms ("ECG electrocardiogram"): a noun lemma WordNet writes
// in capitals, of three letters or more, that names one synset only and is no ordinary word
// (`level_of` above 50), with each other lemma of its synset of six letters or more or of
// several words. Two-letter ones ("ED", "MS") mean too many things in clinical use.
template <class LevelOf>
std::vector<std::string> abbreviation_lines(const Synsets& nouns, const LevelOf& level_of) {
  std::unordered_map<std::string, int> senses;
  for (const auto& [offset, s] : nouns)
    for (const auto& w : s.words) ++senses[w];
  const auto capitals = [](const std::string& w) {
    return w.size() >= 3 && std::all_of(w.begin(), w.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
  };
  std::set<std::string> lines;
  for (const auto& [offset, s] : nouns)
    for (std::size_t i = 0; i < s.written.size(); ++i) {
      if (!capitals(s.written[i]) || senses[s.words[i]] != 1 || level_of(s.words[i]) <= 50) continue;
      for (std::size_t j = 0; j < s.written.size(); ++j) {
        const std::string& form = s.words[j];
        if (j == i || capitals(s.written[j]) || (form.size() < 6 && form.find('_') == std::string::npos)) continue;
        std::string spelled = form;
        std::replace(spelled.begin(), spelled.end(), '_', ' ');
        lines.insert(s.written[i] + " " + spelled);
      }
    }
  return {lines.begin(), lines.end()};
}

// Verbs that change an amount ("rise", "drop", "gain"): the stems of the single words of WordNet's
// verbs below changing magnitude (in its file of verbs of change, 30).
std::set<std::string> magnitude_verb_stems(sb_stemmer* stemmer, const Synsets& verbs) {
  std::set<std::string> out;
  for (const long o : hyponyms_of(verbs, "change_magnitude", 30, 1))
    for (const auto& w : verbs.at(o).words)
      if (plain_lower(w)) out.insert(stem(stemmer, w));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: word_tables_main SCOWL_DIR WORDNET_DIR OUTPUT.cpp\n";
    return 2;
  }
  const std::string scowl = argv[1];
  const std::string wordnet = argv[2];
  sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
  if (!stemmer) return 1;

  const auto english = read_scowl(scowl, "english");
  const auto american = read_scowl(scowl, "american");
  const auto british = read_scowl(scowl, "british");
  if (english.empty() || american.empty() || british.empty()) {
    std::cerr << "word_tables_main: no SCOWL word lists in " << scowl << "\n";
    return 1;
  }
  const auto level_of = [&](const std::string& w) {
    int level = 1000;
    for (const auto* list : {&english, &american, &british})
      if (auto it = list->find(w); it != list->end()) level = std::min(level, it->second);
    return level;
  };

  const Synsets nouns = read_wordnet(wordnet + "/data.noun");
  // Keyed apart by part of speech: each data file numbers its synsets by its own offsets.
  const auto key_of = [](long offset, char pos) {
    return offset * 10 + (pos == 'n' ? 0 : pos == 'v' ? 1 : pos == 'r' ? 3 : 2);
  };
  const Synsets verbs = read_wordnet(wordnet + "/data.verb");
  Synsets all;
  for (const auto& [offset, s] : nouns) all.emplace(key_of(offset, 'n'), s);
  for (const auto& [offset, s] : verbs) all.emplace(key_of(offset, 'v'), s);
  for (const auto& [file, pos] : {std::pair{"/data.adj", 'a'}, {"/data.adv", 'r'}})
    for (auto& [offset, s] : read_wordnet(wordnet + file)) all.emplace(key_of(offset, pos), std::move(s));
  if (nouns.empty()) {
    std::cerr << "word_tables_main: no WordNet data in " << wordnet << "\n";
    return 1;
  }
  // Clinical senses: disorders, mental illnesses, pathological states, symptoms, therapies and
  // chemical elements ("lithium") below their root, and named medicines, below a class of them
  // ("sertraline" under "SSRI" under "antidepressant" under "medicine"; "dose" is no medicine).
  std::set<long> clinical;
  for (const auto& [lemma, lex, depth] : std::vector<std::tuple<std::string, int, int>>{{"disorder", 26, 1},
                                                                                        {"mental_illness", 26, 1},
                                                                                        {"pathological_state", 26, 1},
                                                                                        {"symptom", 26, 1},
                                                                                        {"therapy", 4, 1},
                                                                                        {"chemical_element", 27, 1},
                                                                                        {"medicine", 6, 2},
                                                                                        {"drug", 6, 3}})
    for (const long o : hyponyms_of(nouns, lemma, lex, depth)) clinical.insert(o);
  const std::set<long> drugs = hyponyms_of(nouns, "drug", 6, 1);
  // One medicine by its names: the single-word lemmas of one drug synset, a trade name beside its
  // substance ("fluoxetine prozac", "chlordiazepoxide librium"), as written in lower case.
  std::set<std::string> drug_names;
  for (const long o : drugs) {
    const auto it = nouns.find(o);
    if (it == nouns.end()) continue;
    std::vector<std::string> names;
    for (const auto& w : it->second.words)
      if (plain_lower(w) && w.size() >= 5) names.push_back(w);
    for (std::size_t a = 0; a < names.size(); ++a)
      for (std::size_t b = a + 1; b < names.size(); ++b)
        drug_names.insert(names[a] < names[b] ? names[a] + " " + names[b] : names[b] + " " + names[a]);
  }

  std::set<std::string> clinical_stems;
  std::set<std::string> clinical_phrases;
  // A synset's first three lemmas are its names; later ones are slang or rare ("dose" for a
  // venereal disease).
  constexpr std::size_t kNames = 3;
  for (const long o : clinical)
    for (std::size_t n = 0; n < nouns.at(o).words.size() && n < kNames; ++n) {
      const std::string& lemma = nouns.at(o).words[n];
      const auto words = split_lemma(lemma);
      if (words.size() == 1) {
        if (plain_lower(words[0]) && level_of(words[0]) > kCommonestLevel)
          clinical_stems.insert(stem(stemmer, words[0]));
      } else if (words.size() <= 4 && std::all_of(words.begin(), words.end(), plain_lower)) {
        std::string phrase;
        for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
        clinical_phrases.insert(phrase);
      }
    }

  const auto ordinary = ordinary_words(stemmer, wordnet, {&english, &american, &british}, clinical_stems);

  // Names of people and places SCOWL lists up to the ordinary level's neighbour, 50, lower case.
  std::set<std::string> proper_names;
  for (const int level : kLevels) {
    if (level > 50) break;
    std::ifstream in(scowl + "/english-proper-names." + std::to_string(level), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (plain_lower(lower)) proper_names.insert(lower);
    }
  }

  const auto variants = spelling_variants(english, american, british);

  // Word families: WordNet's derivational links between single words, medicines left out.
  std::set<std::string> families;
  each_word_link(all, key_of, "+", [&](long key, const Pointer& p, const std::string& a, const std::string& b) {
    if (!plain_lower(a) || !plain_lower(b)) return;
    if ((p.pos == 'n' && drugs.contains(p.offset)) || (key % 10 == 0 && drugs.contains(key / 10))) return;
    add_family(stemmer, a, b, families);
  });
  add_irregular_inflections(stemmer, wordnet, families);
  // Derivations WordNet leaves out, of words the records use every day.
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"weigh", "weight"}})
    add_family(stemmer, a, b, families);
  std::set<long> clinical_keys;
  for (const long o : clinical) clinical_keys.insert(key_of(o, 'n'));
  const auto synonyms = synonym_pairs(stemmer, all, clinical_keys, level_of);
  const auto antonyms = antonym_pairs(stemmer, all, level_of, key_of);
  const auto magnitude_verbs = magnitude_verb_stems(stemmer, verbs);
  // Ordinary nouns of people ("boy", "neighbour", "stranger"): the single words of WordNet's file
  // of nouns of persons (18) up to SCOWL's size level 50, as stems.
  std::set<std::string> people;
  for (const auto& [offset, synset] : nouns)
    if (synset.lex_file == 18)
      for (const auto& w : synset.words)
        if (plain_lower(w) && level_of(w) <= 50) people.insert(stem(stemmer, w));
  sb_stemmer_delete(stemmer);

  std::ofstream out(argv[3], std::ios::binary);
  out << "// Generated by word_tables_main from SCOWL and WordNet when the program is built.\n"
         "#include \"domain/assistant/grounding/word_tables.hpp\"\n\n"
         "namespace talvorin::domain::assistant::grounding {\n\n";
  write_table(out, "ordinary_words_table", {ordinary.begin(), ordinary.end()});
  write_table(out, "spelling_variants_table", variants);
  write_table(out, "word_families_table", {families.begin(), families.end()});
  write_table(out, "clinical_phrases_table", {clinical_phrases.begin(), clinical_phrases.end()});
  write_table(out, "proper_names_table", {proper_names.begin(), proper_names.end()});
  write_table(out, "synonyms_table", {synonyms.begin(), synonyms.end()});
  write_table(out, "antonyms_table", {antonyms.begin(), antonyms.end()});
  write_table(out, "magnitude_verbs_table", {magnitude_verbs.begin(), magnitude_verbs.end()});
  write_table(out, "person_nouns_table", {people.begin(), people.end()});
  write_table(out, "abbreviations_table", abbreviation_lines(nouns, level_of));
  write_table(out, "drug_names_table", {drug_names.begin(), drug_names.end()});
  out << "}  // namespace talvorin::domain::assistant::grounding\n";
  return out ? 0 : 1;
}
