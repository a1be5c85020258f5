/*
 * Prepares search words for the full-text index, cuts the excerpt shown for a hit and merges two
 * rankings into one. Text is split by word_spans throughout, and query_terms feeds both the index
 * expressions and the excerpt, so highlights start from the same words as the index query. The
 * functions keep no state between calls.
 */
#include "domain/search/search_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "domain/knowledge/knowledge_index.hpp"
#include "domain/search/search_query.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::search {
namespace {

// The fragments at the end come from word_spans, which splits at apostrophes: "don't" arrives as
// "don" and "t".
constexpr std::array<std::string_view, 117> kStopWords{
    "a",      "about",  "after",   "all",     "an",    "and",   "any",   "are",    "as",    "at",    "be",     "been",
    "before", "being",  "between", "but",     "by",    "can",   "could", "did",    "do",    "does",  "during", "for",
    "from",   "had",    "has",     "have",    "he",    "her",   "here",  "him",    "his",   "how",   "i",      "if",
    "in",     "into",   "is",      "it",      "its",   "me",    "might", "must",   "my",    "of",    "on",     "or",
    "our",    "over",   "she",     "should",  "said",  "say",   "says",  "since",  "so",    "some",  "spoke",  "talk",
    "talked", "than",   "that",    "the",     "their", "them",  "then",  "there",  "these", "they",  "this",   "those",
    "to",     "told",   "under",   "until",   "was",   "we",    "were",  "what",   "when",  "where", "which",  "who",
    "whom",   "why",    "will",    "with",    "would", "you",   "your",  "t",      "s",     "d",     "m",      "re",
    "ve",     "ll",     "don",     "doesn",   "didn",  "isn",   "aren",  "wasn",   "weren", "haven", "hasn",   "hadn",
    "won",    "wouldn", "couldn",  "shouldn", "mustn", "needn", "shan",  "mightn", "ain"};

// Lengths in characters. Up to 480 the text is shown whole; a longer one gets a window of 478,
// which makes 480 again with an ellipsis at each end.
constexpr std::size_t kWholeExcerpt = 480;
constexpr std::size_t kWindow = 478;
constexpr std::size_t kLead = 159;

// Matches in both directions: the term "sleep" finds "sleeping", and the term "sleeping" finds
// "sleep". The second needs a word of five characters that is not a stop word, so "after" is not
// marked for "afternoon".
bool word_matches(std::string_view word, const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    if (word == term) return true;
    if (domain::char_count(term) >= 3 && word.starts_with(term)) return true;
    if (domain::char_count(word) >= 5 && !stop_word(word) && std::string_view(term).starts_with(word)) return true;
  }
  return false;
}

// Maps a double to an integer that sorts the same way. Positive values already do; for negative
// ones all bits but the sign are flipped. Even NaN gets a fixed place, as std::sort needs a
// consistent order.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

bool stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Gives half-open byte ranges. Unlike tokenize it splits at hyphens and apostrophes, so
// "well-being" is two words.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t at = i;
    bool alnum = is_alphanumeric(domain::decode_at(text, i));
    if (alnum && !in_word) start = at;
    if (!alnum && in_word) spans.emplace_back(start, at);
    in_word = alnum;
  }
  if (in_word) spans.emplace_back(start, text.size());
  return spans;
}

std::vector<std::string> literal_terms(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto [from, to] : word_spans(text)) {
    std::string word = lower(text.substr(from, to - from));
    if (seen.insert(word).second) out.push_back(std::move(word));
  }
  return out;
}

// Drops stop words unless nothing else is left: "the sleep" gives "sleep", while "how are you"
// keeps all three.
std::vector<std::string> query_terms(std::string_view free_text) {
  auto all = literal_terms(free_text);
  std::vector<std::string> kept;
  for (const auto& term : all)
    if (!stop_word(term)) kept.push_back(term);
  return kept.empty() ? all : kept;
}

// For "poor sleep" the strict form is "poor" AND "sleep"*, and the broad one has OR instead. The
// last term alone may match as a prefix, from three characters up. Terms hold no quote character,
// because word_spans cuts at it.
std::optional<FtsExpressions> fts_expressions(std::string_view free_text) {
  auto terms = query_terms(free_text);
  if (terms.empty()) return std::nullopt;
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::string q = "\"" + terms[i] + "\"";
    if (i + 1 == terms.size() && domain::char_count(terms[i]) >= 3) q += "*";
    quoted.push_back(std::move(q));
  }
  FtsExpressions out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    out.strict += (i ? " AND " : "") + quoted[i];
    out.broad += (i ? " OR " : "") + quoted[i];
  }
  return out;
}

std::optional<std::string> fts_expression(std::string_view free_text) {
  auto both = fts_expressions(free_text);
  if (!both) return std::nullopt;
  return std::move(both->strict);
}

// Works in three units: bytes to cut the text, characters to size the window and UTF-16 units for
// the highlights. The tables built first convert between them.
MatchedExcerpt matched_excerpt(std::string_view text, std::string_view free_text) {
  const auto terms = query_terms(free_text);
  // Character and UTF-16 offsets of every character start, plus the end.
  std::vector<std::size_t> byte_at, units_at;
  std::unordered_map<std::size_t, std::size_t> char_of_byte;
  std::size_t i = 0, units = 0;
  while (i < text.size()) {
    char_of_byte[i] = byte_at.size();
    byte_at.push_back(i);
    units_at.push_back(units);
    char32_t c = domain::decode_at(text, i);
    // Characters above U+FFFF take a surrogate pair in UTF-16.
    units += c > 0xFFFF ? 2 : 1;
  }
  const std::size_t chars = byte_at.size();
  // The entry for the end is needed because a word that closes the text ends at text.size().
  char_of_byte[text.size()] = chars;
  byte_at.push_back(text.size());
  units_at.push_back(units);

  std::vector<std::pair<std::size_t, std::size_t>> matched;  // character ranges
  for (auto [from, to] : word_spans(text))
    if (!terms.empty() && word_matches(lower(text.substr(from, to - from)), terms))
      matched.emplace_back(char_of_byte[from], char_of_byte[to]);

  std::size_t start = 0, length = chars;
  if (chars > kWholeExcerpt) {
    length = kWindow;
    std::size_t best_count = 0;
    bool any = false;
    // Each match proposes a window starting 159 characters before it, and the one holding most
    // match starts wins. In a text of 1000 characters a match at 700 proposes 541, pulled back to
    // 522 so that the window stays full. Without a match the window starts at 0.
    for (auto [word_start, _] : matched) {
      std::size_t proposal = word_start > kLead ? word_start - kLead : 0;
      proposal = std::min(proposal, chars - kWindow);
      std::size_t count = 0;
      for (auto [s, __] : matched) count += s >= proposal && s < proposal + kWindow;
      if (!any || count > best_count || (count == best_count && proposal < start)) {
        start = proposal, best_count = count, any = true;
      }
    }
  }
  const std::size_t end = start + length;
  MatchedExcerpt out;
  const bool lead = start > 0;
  if (lead) out.text = "\u2026";
  out.text.append(text.substr(byte_at[start], byte_at[end] - byte_at[start]));
  if (end < chars) out.text += "\u2026";
  const std::size_t base = units_at[start];
  for (auto [s, e] : matched) {
    if (e <= start || s >= end) continue;
    // A word cut by the window's edge is highlighted for the part that shows. The leading ellipsis
    // is one UTF-16 unit, hence the added 1.
    std::size_t cs = std::max(s, start), ce = std::min(e, end);
    out.highlights.push_back({static_cast<std::uint32_t>(units_at[cs] - base + (lead ? 1 : 0)),
                              static_cast<std::uint32_t>(units_at[ce] - base + (lead ? 1 : 0))});
  }
  return out;
}

nlohmann::ordered_json to_json(const MatchedExcerpt& excerpt) {
  nlohmann::ordered_json out;
  out["text"] = excerpt.text;
  out["highlights"] = nlohmann::ordered_json::array();
  for (const auto& h : excerpt.highlights) out["highlights"].push_back({{"start", h.start}, {"end", h.end}});
  return out;
}

// Each list adds 1 / (60 + rank) for an id, so first place in both gives 2/61, about 0.033,
// against 0.016 for first place in one. Ranks past 100 add nothing.
std::vector<RankedChunk> reciprocal_rank_fusion(const std::vector<Uuid>& lexical, const std::vector<Uuid>& semantic) {
  std::vector<RankedChunk> out;
  std::unordered_map<Uuid, std::size_t, knowledge::UuidHash> at;
  for (const auto* list : {&lexical, &semantic}) {
    std::unordered_set<Uuid, knowledge::UuidHash> seen;
    for (std::size_t rank = 1; rank <= std::min<std::size_t>(list->size(), 100); ++rank) {
      const Uuid& id = (*list)[rank - 1];
      // A repeated id counts at its first, best rank; the ids after it keep their own ranks.
      if (!seen.insert(id).second) continue;
      auto [it, added] = at.try_emplace(id, out.size());
      if (added) out.push_back({id, 0.0});
      out[it->second].score += 1.0 / (60.0 + static_cast<double>(rank));
    }
  }
  // An id ranked 1 and 2 ties with one ranked 2 and 1, so the id bytes settle the order and equal
  // input gives equal output.
  std::sort(out.begin(), out.end(), [](const RankedChunk& a, const RankedChunk& b) {
    auto ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.id.bytes < b.id.bytes;
  });
  return out;
}

}  // namespace talvorin::domain::search
