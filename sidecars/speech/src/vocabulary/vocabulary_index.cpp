/*
 * Finds spans of transcript words that equal or resemble an approved spelling. Construction
 * normalises every term and alias into forms with their character pairs, lists simple forms by
 * pair and length, and builds a trie of exact spellings. hits() walks the trie for exact phrases
 * of any length, then sends each run of one to four words through candidates(), where cheap length
 * and pair filters cut down the forms before the costly similarity test. The filters use the same
 * 0.7 limit as that test, so the edit bounds and the limit must change together.
 */
#include "vocabulary/vocabulary_index.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <set>
#include <unordered_set>

#include "vocabulary/vocabulary_text.hpp"

namespace speech::vocabulary {
namespace {

// Bounds memory only: past this many entries, work is repeated but the results stay the same.
constexpr std::size_t kMemoLimit = 8'192;
constexpr double kMinimumSimilarity = 0.7;
// Both markers lie just above the last Unicode code point, 0x10FFFF, so they cannot be mistaken
// for a character of the text.
constexpr char32_t kGramStart = 0x110000;
constexpr char32_t kGramEnd = 0x110001;

// Up to four word ids. Real ids start at 1, so the zeros of unused places keep a one-word key
// apart from a longer one.
struct QueryKey {
  std::size_t ids[4] = {0, 0, 0, 0};
  bool operator==(const QueryKey&) const = default;
};
struct QueryKeyHash {
  std::size_t operator()(const QueryKey& k) const {
    std::size_t h = 0;
    for (std::size_t id : k.ids) h = h * 1'000'003 ^ std::hash<std::size_t>{}(id);
    return h;
  }
};

// Normalises each word once per call, remembering at most kMemoLimit distinct words.
std::vector<std::string> normalize_words(std::span<const std::string> words,
                                         std::string (*normalize)(std::string_view)) {
  std::unordered_map<std::string, std::string> memo;
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    if (auto found = memo.find(word); found != memo.end()) {
      out.push_back(found->second);
      continue;
    }
    out.push_back(normalize(word));
    if (memo.size() < kMemoLimit) memo.emplace(word, out.back());
  }
  return out;
}

std::string join(std::span<const std::string> words, std::string_view separator, bool skip_empty) {
  std::string out;
  bool first = true;
  for (const auto& word : words) {
    if (skip_empty && word.empty()) continue;
    if (!first) out += separator;
    out += word;
    first = false;
  }
  return out;
}

}  // namespace

// The largest k for which 1 - k / length stays at least 0.7. The product is a first guess, and the
// loops settle it with the float comparison itself, so rounding cannot move the limit. Length 7
// allows 2 edits (0.714), length 3 allows none (0.667 for one).
int maximum_edits(int length) {
  if (length <= 0) return 0;
  const auto n = static_cast<float>(length);
  int k = static_cast<int>(std::floor(0.3f * n));
  while (k > 0 && 1.0f - static_cast<float>(k) / n < 0.7f) --k;
  while (k < length && 1.0f - static_cast<float>(k + 1) / n >= 0.7f) ++k;
  return k;
}

// Counts neighbouring pairs, with a marker at each end, so n scalars give n + 1 pairs: "abc" gives
// start-a, ab, bc and c-end. The map returns them in ascending order, which the merge in
// shares_enough needs.
VocabularyIndex::Grams VocabularyIndex::grams_of(std::u32string_view scalars) {
  std::map<std::uint64_t, int> counts;
  char32_t previous = kGramStart;
  for (char32_t c : scalars) {
    ++counts[(static_cast<std::uint64_t>(previous) << 32) | c];
    previous = c;
  }
  ++counts[(static_cast<std::uint64_t>(previous) << 32) | kGramEnd];
  return {counts.begin(), counts.end()};
}

VocabularyIndex::VocabularyIndex(std::span<const VocabularyTerm> terms) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    // A set, so a term and alias that normalise alike produce one form.
    std::set<std::string> texts;
    texts.insert(similarity_normalize(terms[t].term));
    for (const auto& alias : terms[t].aliases) texts.insert(similarity_normalize(alias));
    for (const auto& text : texts) {
      if (text.empty()) continue;
      const std::u32string scalars = utf8_scalars(text);
      const int length = static_cast<int>(character_count(text));
      const int edits = maximum_edits(length);
      // One edit destroys at most two pairs, hence the last bound. A form of length 7 allows 2
      // edits, so a shorter query needs at least 5 characters and 4 of the 8 pairs. The form is
      // complex when its characters and scalars differ in number, because the pair bound then no
      // longer holds.
      forms_.push_back(Form{text, t, length, static_cast<std::size_t>(length) != scalars.size(), length - edits,
                            length + 1 - 2 * edits, grams_of(scalars)});
    }
    add_exact(t, terms[t].term);
    for (const auto& alias : terms[t].aliases) add_exact(t, alias);
  }

  std::map<std::pair<std::uint64_t, int>, std::vector<std::size_t>> listed;
  for (std::size_t f = 0; f < forms_.size(); ++f) {
    if (forms_[f].complex) {
      complex_forms_.push_back(f);
      continue;
    }
    // Grouping by length lets a query pass over whole lists of forms that are too long or too
    // short for it.
    for (const auto& [gram, count] : forms_[f].grams) listed[{gram, forms_[f].length}].push_back(f);
  }
  for (auto& [key, forms] : listed) {
    GramPostings& postings = postings_[key.first];
    postings.count += forms.size();
    postings.lengths.push_back(LengthPostings{key.second, key.second - maximum_edits(key.second), std::move(forms)});
  }

  int longest = 1;
  std::set<int> simple_lengths;
  for (const auto& form : forms_) {
    longest = std::max(longest, form.length);
    if (!form.complex) simple_lengths.insert(form.length);
  }
  // For each query length, the fewest pairs that a match with any simple form could require. A
  // query of length 3 allows no edits and needs 4 pairs, but a form of length 4 allows one edit
  // and needs only 3, so the entry becomes 3. Too high a value here would make candidates() stop
  // early and lose matches.
  for (int k = 1; k <= longest; ++k) {
    int least = k + 1 - 2 * maximum_edits(k);
    for (int length : simple_lengths) {
      if (length > k && k >= length - maximum_edits(length))
        least = std::min(least, length + 1 - 2 * maximum_edits(length));
    }
    minimum_shared_by_length_.push_back(least);
  }
}

void VocabularyIndex::add_exact(std::size_t term, const std::string& spelling) {
  std::size_t node = 0;
  for (char32_t c : utf8_scalars(spelling_key(spelling))) {
    auto found = exact_nodes_[node].edges.find(c);
    if (found == exact_nodes_[node].edges.end()) {
      // Adding a node can move the whole vector, so the parent is looked up again by index and no
      // reference to it is kept.
      exact_nodes_.emplace_back();
      found = exact_nodes_[node].edges.emplace(c, exact_nodes_.size() - 1).first;
    }
    node = found->second;
  }
  auto& ending = exact_nodes_[node].terms;
  // A term and its alias can share a key, and the term must be listed once at that node.
  if (std::ranges::find(ending, term) == ending.end()) ending.push_back(term);
}

void VocabularyIndex::collect(std::size_t form, Scratch& scratch) const {
  if (scratch.collected[form] != 0) return;
  scratch.collected[form] = 1;
  scratch.list.push_back(form);
}

// Merges two sorted pair lists and counts the pairs in common, repeats included. It stops as soon
// as the need is met, or when the pairs left on the shorter side could no longer meet it.
bool VocabularyIndex::shares_enough(const Form& form, const Grams& query, int query_length, int need) const {
  int shared = 0;
  int form_left = form.length + 1;
  int query_left = query_length + 1;
  auto a = form.grams.begin();
  auto b = query.begin();
  while (a != form.grams.end() && b != query.end()) {
    if (a->first == b->first) {
      shared += std::min(a->second, b->second);
      form_left -= a->second;
      query_left -= b->second;
      ++a;
      ++b;
    } else if (a->first < b->first) {
      form_left -= a->second;
      ++a;
    } else {
      query_left -= b->second;
      ++b;
    }
    if (shared >= need) return true;
    if (shared + std::min(form_left, query_left) < need) return false;
  }
  return shared >= need;
}

std::vector<std::size_t> VocabularyIndex::candidates(const std::string& query) const {
  Scratch scratch{std::vector<std::uint8_t>(forms_.size(), 0), {}};
  return candidates(query, scratch);
}

// The scratch flags must all be zero on entry; the loop over the collected forms clears them
// again, so one scratch serves many queries without a full reset. The terms come back sorted and
// without duplicates.
std::vector<std::size_t> VocabularyIndex::candidates(const std::string& query, Scratch& scratch) const {
  scratch.list.clear();
  const std::u32string scalars = utf8_scalars(query);
  const int c = static_cast<int>(character_count(query));
  if (c < 1) return {};
  const int b = maximum_edits(c);
  const bool simple = static_cast<std::size_t>(c) == scalars.size();
  Grams grams;
  if (simple) {
    grams = grams_of(scalars);
    const int required = static_cast<std::size_t>(c) < minimum_shared_by_length_.size()
                             ? minimum_shared_by_length_[static_cast<std::size_t>(c)]
                             : c + 1 - 2 * b;
    std::vector<std::tuple<std::size_t, std::uint64_t, int, const GramPostings*>> ordered;
    for (const auto& [gram, count] : grams) {
      const auto found = postings_.find(gram);
      const GramPostings* postings = found == postings_.end() ? nullptr : &found->second;
      ordered.emplace_back(postings ? postings->count : 0, gram, count, postings);
    }
    // Rarest pairs first, so the long lists of common pairs are often never read; the pair itself
    // breaks ties and keeps the order fixed.
    std::ranges::sort(ordered, [](const auto& x, const auto& y) {
      return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
    });
    int remaining = c + 1;
    for (const auto& [cost, gram, count, postings] : ordered) {
      remaining -= count;
      if (postings != nullptr) {
        for (const auto& lengths : postings->lengths) {
          if (lengths.length < c - b || c < lengths.minimum_query_length) continue;
          for (std::size_t form : lengths.forms) collect(form, scratch);
        }
      }
      // A form not collected so far can share only the pairs still to come. With 8 pairs and 4
      // required, 3 are left after the fifth, so no unseen form can qualify and the search ends.
      if (remaining < required) break;
    }
    // Complex forms have no postings and must be added by hand.
    for (std::size_t form : complex_forms_) collect(form, scratch);
  } else {
    // Pair bounds do not hold for a query with multi-scalar characters, so every form is
    // considered.
    for (std::size_t form = 0; form < forms_.size(); ++form) collect(form, scratch);
  }

  std::vector<std::size_t> kept;
  for (std::size_t f : scratch.list) {
    scratch.collected[f] = 0;
    const Form& form = forms_[f];
    // Needed again here because complex forms, and all forms for a complex query, arrive without a
    // length check.
    if (form.length < c - b || c < form.minimum_query_length) continue;
    if (simple && !form.complex) {
      // The longer of the two texts sets the number of edits allowed, and with it the pairs
      // needed.
      const int need = c < form.length ? form.minimum_shared_grams : c + 1 - 2 * b;
      if (!shares_enough(form, grams, c, need)) continue;
    }
    if (string_similarity(query, form.text) >= kMinimumSimilarity) kept.push_back(form.term);
  }
  std::ranges::sort(kept);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Starts at each word with a non-empty key and follows the trie as far as it goes, reporting every
// term that ends on the way, so a short term inside a longer one is found too. Words with empty
// keys are passed over but stay inside the span: for keys "", "foo", "", "bar" the term "foo bar"
// gives words 1 to 4, end exclusive.
void VocabularyIndex::exact_hits(std::span<const std::string> keys, std::vector<VocabularyHit>& out) const {
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].empty()) present.push_back(i);
  }
  const auto follow = [&](std::size_t node, char32_t c) -> std::optional<std::size_t> {
    const auto found = exact_nodes_[node].edges.find(c);
    if (found == exact_nodes_[node].edges.end()) return std::nullopt;
    return found->second;
  };
  for (std::size_t s = 0; s < present.size(); ++s) {
    std::size_t node = 0;
    for (std::size_t w = s; w < present.size(); ++w) {
      std::optional<std::size_t> at = node;
      if (w > s) at = follow(*at, U' ');
      for (char32_t c : utf8_scalars(keys[present[w]])) {
        if (!at) break;
        at = follow(*at, c);
      }
      // If this phrase has no path in the trie, no longer phrase from the same start has one.
      if (!at) break;
      node = *at;
      for (std::size_t term : exact_nodes_[node].terms) out.push_back({term, present[s], present[w] + 1});
    }
  }
}

std::vector<VocabularyHit> VocabularyIndex::hits(std::span<const std::string> words) const {
  // When no spelling leaves any text after normalising, exact spellings are not searched either.
  if (forms_.empty() || words.empty()) return {};
  const std::vector<std::string> normalized = normalize_words(words, &similarity_normalize);
  std::vector<VocabularyHit> found;
  exact_hits(normalize_words(words, &spelling_key), found);

  std::unordered_map<std::string, std::size_t> interned;
  std::vector<std::size_t> ids(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto known = interned.find(normalized[i]);
    if (known != interned.end()) {
      ids[i] = known->second;
    } else {
      // Equal words share the id of their first occurrence, which makes repeated phrases hit the
      // cache below. Once the memo is full, a new word gets an id of its own and merely misses the
      // cache.
      ids[i] = i + 1;
      if (interned.size() < kMemoLimit) interned.emplace(normalized[i], i + 1);
    }
  }

  Scratch scratch{std::vector<std::uint8_t>(forms_.size(), 0), {}};
  std::unordered_map<QueryKey, std::vector<std::size_t>, QueryKeyHash> cache;
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t h = 1; h <= 4 && i + h <= words.size(); ++h) {
      QueryKey key;
      for (std::size_t j = 0; j < h; ++j) key.ids[j] = ids[i + j];
      std::vector<std::size_t> terms;
      if (const auto cached = cache.find(key); cached != cache.end()) {
        terms = cached->second;
      } else {
        const auto span = std::span(normalized).subspan(i, h);
        if (h == 1) {
          terms = candidates(normalized[i], scratch);
        } else {
          terms = candidates(join(span, " ", true), scratch);
          // Runs of two or three words are also tried without spaces, so a term that was
          // recognised in pieces can still match: "foo" and "bar" are looked up as "foo bar" and
          // as "foobar".
          if (h < 4) {
            const auto joined = candidates(join(span, "", false), scratch);
            std::vector<std::size_t> both;
            // set_union requires sorted input, which candidates() provides.
            std::ranges::set_union(terms, joined, std::back_inserter(both));
            terms = std::move(both);
          }
        }
        if (cache.size() < kMemoLimit) cache.emplace(key, terms);
      }
      for (std::size_t term : terms) found.push_back({term, i, i + h});
    }
  }
  // The exact and the similarity search can report the same term over the same words, so
  // duplicates are removed after sorting.
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Groups the hits by term name and keeps each start once, since spans of different lengths often
// begin at the same word. Each hit's term must be a valid index into the names, which therefore
// have to follow the order of the indexed terms.
std::map<std::string, std::vector<std::size_t>> candidate_starts(std::span<const VocabularyHit> hits,
                                                                 std::span<const std::string> term_names) {
  std::map<std::string, std::vector<std::size_t>> out;
  for (const auto& hit : hits) out[term_names[hit.term]].push_back(hit.begin);
  for (auto& [name, starts] : out) {
    std::ranges::sort(starts);
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  }
  return out;
}

}  // namespace speech::vocabulary
