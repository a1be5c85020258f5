#include "domain/notes/learning/terminology.hpp"

#include <algorithm>
#include <array>

#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::learning::terminology {

using notes::summary::EditorMark;
using notes::summary::EditorNode;
using notes::summary::MarkKind;
using notes::summary::NodeKind;

namespace {

constexpr std::size_t kDetectByteLimit = 262144;
constexpr std::size_t kSpanWords = 6;
constexpr std::size_t kPairLimit = 256;
constexpr std::array<std::string_view, 5> kSuffixes{"s", "'s", "\xe2\x80\x99s", "s'", "s\xe2\x80\x99"};
constexpr std::array<std::string_view, 24> kStopWords{
    "a",   "an",  "to",   "in",   "of",   "on",   "at",   "by",    "up",    "no",    "and",     "the",
    "for", "not", "with", "from", "into", "over", "none", "about", "after", "never", "without", "unlikely"};

bool is_word_char(char32_t c) { return c == U'\'' || domain::is_alphabetic(c) || domain::is_numeric(c); }

char32_t first_char(std::string_view text, std::size_t& length) {
  std::size_t at = 0;
  const char32_t c = domain::decode_at(text, at);
  length = at;
  return c;
}

// Split at runs of White_Space, drop empty pieces, join with one space, lowercase.
std::string normalise(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const bool space = domain::is_white_space(domain::decode_at(text, next));
    if (space) {
      if (!joined.empty() && joined.back() != ' ') joined.push_back(' ');
    } else {
      joined.append(text.substr(i, next - i));
    }
    i = next;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return domain::to_lower(joined);
}

std::vector<std::string_view> tokens(std::string_view text) {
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
  if (in_token) out.push_back(text.substr(start));
  return out;
}

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

std::string stripped_lower(std::string_view token) {
  while (!token.empty() && is_ascii_punctuation(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_ascii_punctuation(token.back())) token.remove_suffix(1);
  return domain::to_lower(token);
}

bool has_numeric(std::string_view word) {
  bool numeric = false;
  domain::for_each_code_point(word, [&](char32_t c) { numeric = numeric || domain::is_numeric(c); });
  return numeric;
}

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Matched index pairs of a shortest edit script between two token lists, by bisection.
class Matcher {
 public:
  Matcher(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) : a_(a), b_(b) {}

  std::vector<std::pair<std::size_t, std::size_t>> run() {
    diff(0, a_.size(), 0, b_.size());
    return std::move(matches_);
  }

 private:
  void diff(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    std::vector<std::pair<std::size_t, std::size_t>> suffix;
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) matches_.emplace_back(a0++, b0++);
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) suffix.emplace_back(--a1, --b1);
    if (a0 < a1 && b0 < b1) bisect(a0, a1, b0, b1);
    matches_.insert(matches_.end(), suffix.rbegin(), suffix.rend());
  }

  void bisect(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const long n = static_cast<long>(a1 - a0), m = static_cast<long>(b1 - b0);
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d, length = 2 * max_d + 2;
    std::vector<long> v1(static_cast<std::size_t>(length), -1), v2(static_cast<std::size_t>(length), -1);
    v1[static_cast<std::size_t>(offset + 1)] = 0;
    v2[static_cast<std::size_t>(offset + 1)] = 0;
    const long delta = n - m;
    const bool front = delta % 2 != 0;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    const auto at = [](std::vector<long>& v, long i) -> long& { return v[static_cast<std::size_t>(i)]; };
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const long k1o = offset + k1;
        long x1 = (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1))) ? at(v1, k1o + 1) : at(v1, k1o - 1) + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && a_[a0 + x1] == b_[b0 + y1]) ++x1, ++y1;
        at(v1, k1o) = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const long k2o = offset + delta - k1;
          if (k2o >= 0 && k2o < length && at(v2, k2o) != -1 && x1 >= n - at(v2, k2o)) {
            return split(a0, a1, b0, b1, x1, y1);
          }
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const long k2o = offset + k2;
        long x2 = (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1))) ? at(v2, k2o + 1) : at(v2, k2o - 1) + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && a_[a0 + n - x2 - 1] == b_[b0 + m - y2 - 1]) ++x2, ++y2;
        at(v2, k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const long k1o = offset + delta - k2;
          if (k1o >= 0 && k1o < length && at(v1, k1o) != -1) {
            const long x1 = at(v1, k1o);
            const long y1 = offset + x1 - k1o;
            if (x1 >= n - x2) return split(a0, a1, b0, b1, x1, y1);
          }
        }
      }
    }
    // No common token: everything is replaced.
  }

  void split(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, long x, long y) {
    diff(a0, a0 + static_cast<std::size_t>(x), b0, b0 + static_cast<std::size_t>(y));
    diff(a0 + static_cast<std::size_t>(x), a1, b0 + static_cast<std::size_t>(y), b1);
  }

  const std::vector<std::string_view>& a_;
  const std::vector<std::string_view>& b_;
  std::vector<std::pair<std::size_t, std::size_t>> matches_;
};

std::optional<TermReplacement> difference_search(std::string_view generated, std::string_view edited) {
  const auto old_tokens = tokens(generated);
  const auto new_tokens = tokens(edited);
  auto matches = Matcher(old_tokens, new_tokens).run();
  matches.emplace_back(old_tokens.size(), new_tokens.size());
  std::vector<TermReplacement> pairs;
  std::size_t i = 0, j = 0;
  for (const auto& [mi, mj] : matches) {
    const std::size_t m = mi - i, n = mj - j;
    if (m >= 1 && n >= 1 && m <= 3 && n <= 3 && (m == 1 || n == 1)) {
      std::vector<std::string> old_words, new_words;
      for (std::size_t k = i; k < mi; ++k) {
        if (auto w = stripped_lower(old_tokens[k]); !w.empty()) old_words.push_back(std::move(w));
      }
      for (std::size_t k = j; k < mj; ++k) {
        if (auto w = stripped_lower(new_tokens[k]); !w.empty()) new_words.push_back(std::move(w));
      }
      bool usable = !old_words.empty() && !new_words.empty() && old_words != new_words;
      for (const auto* list : {&old_words, &new_words}) {
        for (const std::string& w : *list) usable = usable && !has_numeric(w) && !is_stop_word(w);
      }
      if (usable) {
        TermReplacement pair{join(new_words), join(old_words)};
        const auto sized = [](const std::string& s) { return s.size() >= 2 && s.size() <= 128; };
        if (sized(pair.preferred) && sized(pair.unwanted)) pairs.push_back(std::move(pair));
      }
    }
    i = mi + 1;
    j = mj + 1;
  }
  std::sort(pairs.begin(), pairs.end(), [](const TermReplacement& x, const TermReplacement& y) {
    return std::tie(x.unwanted, x.preferred) < std::tie(y.unwanted, y.preferred);
  });
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  if (pairs.size() == 1) return pairs.front();
  return std::nullopt;
}

bool is_hyphen(char32_t c) { return c == U'-' || c == 0x2010 || c == 0x2011; }

char32_t char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return domain::decode_at(text, start);
}

char32_t char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  return domain::decode_at(text, pos);
}

bool is_person_term(std::string_view lower) {
  return lower == "client" || lower == "patient" || lower == "service user";
}

std::vector<EditorMark> without_reviews(const std::vector<EditorMark>& marks) {
  std::vector<EditorMark> out;
  for (const EditorMark& m : marks) {
    if (m.kind != MarkKind::TerminologyReview) out.push_back(m);
  }
  return out;
}

std::optional<std::vector<EditorMark>> kept_marks(const std::optional<std::vector<EditorMark>>& marks) {
  if (!marks) return std::nullopt;
  auto out = without_reviews(*marks);
  if (out.empty()) return std::nullopt;
  return out;
}

void check_paragraph(EditorNode& paragraph, const std::vector<TermReplacement>& pairs);

void visit(EditorNode& node, const std::vector<TermReplacement>& pairs) {
  switch (node.kind) {
    case NodeKind::Heading:
    case NodeKind::HardBreak:
      return;
    case NodeKind::Paragraph:
      check_paragraph(node, pairs);
      return;
    case NodeKind::Text: {
      const TerminologyCheck result = check_detailed(node.text, pairs);
      node.text = result.corrected;
      if (node.marks) *node.marks = without_reviews(*node.marks);
      if (!result.reviews.empty()) {
        if (!node.marks) node.marks.emplace();
        const TermReplacement& pair = result.reviews.front().second;
        node.marks->push_back(EditorMark::terminology_review(pair.unwanted, pair.preferred));
      }
      return;
    }
    default:
      if (node.content) {
        for (EditorNode& child : *node.content) visit(child, pairs);
      }
  }
}

void check_paragraph(EditorNode& paragraph, const std::vector<TermReplacement>& pairs) {
  if (!paragraph.content) return;
  std::vector<EditorNode> rebuilt;
  for (EditorNode& child : *paragraph.content) {
    if (child.kind != NodeKind::Text) {
      visit(child, pairs);
      rebuilt.push_back(std::move(child));
      continue;
    }
    const std::string_view text = child.text;
    const auto kept = kept_marks(child.marks);
    const TerminologyCheck result = check_detailed(text, pairs);
    if (result.reviews.empty()) {
      rebuilt.push_back(EditorNode::text_node(result.corrected, kept));
      continue;
    }
    std::size_t cursor = 0;
    for (const auto& [range, pair] : result.reviews) {
      if (range.start < cursor) continue;
      if (cursor < range.start) {
        rebuilt.push_back(
            EditorNode::text_node(check_detailed(text.substr(cursor, range.start - cursor), pairs).corrected, kept));
      }
      std::vector<EditorMark> marks = child.marks ? without_reviews(*child.marks) : std::vector<EditorMark>{};
      marks.push_back(EditorMark::terminology_review(pair.unwanted, pair.preferred));
      rebuilt.push_back(EditorNode::text_node(std::string(text.substr(range.start, range.end - range.start)), marks));
      cursor = range.end;
    }
    if (cursor < text.size()) {
      rebuilt.push_back(EditorNode::text_node(check_detailed(text.substr(cursor), pairs).corrected, kept));
    }
  }
  paragraph.content = std::move(rebuilt);
}

}  // namespace

std::vector<Word> words(std::string_view text) {
  std::vector<Word> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t next = i;
    const bool word_char = is_word_char(domain::decode_at(text, next));
    if (word_char && !in_word) start = i;
    if (!word_char && in_word) {
      out.push_back({{start, i}, domain::to_lower(text.substr(start, i - start))});
    }
    in_word = word_char;
    i = next;
  }
  if (in_word) out.push_back({{start, text.size()}, domain::to_lower(text.substr(start))});
  return out;
}

std::vector<Range> matching_ranges(std::string_view text, std::string_view term) {
  const auto t = words(text);
  const auto w = words(term);
  std::vector<Range> out;
  if (w.empty() || t.size() < w.size()) return out;
  const std::string pattern = normalise(term);
  for (std::size_t i = 0; i + w.size() <= t.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < w.size() && same; ++k) same = t[i + k].lower == w[k].lower;
    if (!same) continue;
    const Range range{t[i].range.start, t[i + w.size() - 1].range.end};
    if (normalise(text.substr(range.start, range.end - range.start)) == pattern) out.push_back(range);
  }
  return out;
}

std::string apply_case(std::string_view source, std::string_view replacement) {
  if (replacement.empty()) return {};
  std::size_t source_length = 0, length = 0;
  const bool upper = !source.empty() && domain::is_uppercase(first_char(source, source_length));
  const char32_t first = first_char(replacement, length);
  return (upper ? domain::upper_char(first) : domain::lower_char(first)) + std::string(replacement.substr(length));
}

std::optional<TermReplacement> detect(std::string_view generated, std::string_view edited) {
  if (generated == edited || generated.size() > kDetectByteLimit || edited.size() > kDetectByteLimit) {
    return std::nullopt;
  }
  const auto g = words(generated);
  const auto e = words(edited);
  std::size_t k = 0;
  while (k < g.size() && k < e.size() && g[k].lower == e[k].lower) ++k;
  if (k == g.size() || k == e.size()) return std::nullopt;

  std::vector<TermReplacement> candidates;
  for (std::size_t a = 1; a <= std::min(g.size() - k, kSpanWords); ++a) {
    for (std::size_t b = 1; b <= std::min(e.size() - k, kSpanWords); ++b) {
      if (a != 1 && b != 1) continue;
      const std::string unwanted =
          domain::to_lower(generated.substr(g[k].range.start, g[k + a - 1].range.end - g[k].range.start));
      const std::string preferred =
          domain::to_lower(edited.substr(e[k].range.start, e[k + b - 1].range.end - e[k].range.start));
      const auto sized = [](const std::string& s) {
        const std::size_t n = domain::char_count(s);
        return n >= 2 && n <= 128;
      };
      if (!sized(unwanted) || !sized(preferred) || unwanted == preferred) continue;
      std::string rebuilt;
      std::size_t copied = 0;
      for (const Range& r : matching_ranges(generated, unwanted)) {
        if (r.start < copied) continue;
        rebuilt.append(generated.substr(copied, r.start - copied));
        rebuilt += apply_case(generated.substr(r.start, r.end - r.start), preferred);
        copied = r.end;
      }
      rebuilt.append(generated.substr(copied));
      if (rebuilt == edited) candidates.push_back({preferred, unwanted});
    }
  }
  if (!candidates.empty()) {
    const auto size = [](const TermReplacement& c) { return c.preferred.size() + c.unwanted.size(); };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const TermReplacement& x, const TermReplacement& y) { return size(x) < size(y); });
    if (candidates.size() == 1 || size(candidates[0]) < size(candidates[1])) return candidates.front();
  }
  return difference_search(generated, edited);
}

TerminologyCheck check_detailed(std::string_view text, const std::vector<TermReplacement>& pairs) {
  struct Candidate {
    Range range;
    const TermReplacement* pair;
    bool suffixed;
  };
  std::vector<Candidate> candidates;
  const std::size_t examined = std::min(pairs.size(), kPairLimit);
  for (std::size_t p = 0; p < examined; ++p) {
    const TermReplacement& pair = pairs[p];
    if (pair.preferred.empty() || pair.unwanted.empty()) continue;
    for (const Range& r : matching_ranges(text, pair.unwanted)) candidates.push_back({r, &pair, false});
    for (std::string_view suffix : kSuffixes) {
      for (const Range& r : matching_ranges(text, pair.unwanted + std::string(suffix))) {
        candidates.push_back({r, &pair, true});
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.range.start, a.range.end) < std::tie(b.range.start, b.range.end);
  });
  std::vector<Candidate> distinct;
  for (const Candidate& c : candidates) {
    if (!distinct.empty() && distinct.back().range == c.range && distinct.back().pair->preferred == c.pair->preferred &&
        distinct.back().suffixed == c.suffixed) {
      continue;
    }
    distinct.push_back(c);
  }
  TerminologyCheck result;
  std::vector<const Candidate*> replacements;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const Candidate& c = distinct[i];
    bool overlaps = false;
    for (std::size_t j = 0; j < distinct.size() && !overlaps; ++j) {
      overlaps = j != i && distinct[j].range.start < c.range.end && c.range.start < distinct[j].range.end;
    }
    const std::string preferred = domain::to_lower(c.pair->preferred);
    const std::string unwanted = domain::to_lower(c.pair->unwanted);
    const bool replace = !overlaps && !c.suffixed && !is_hyphen(char_before(text, c.range.start)) &&
                         !is_hyphen(char_at(text, c.range.end)) && is_person_term(preferred) &&
                         (unwanted == "client" || unwanted == "service user");
    if (replace) {
      replacements.push_back(&c);
    } else {
      result.reviews.emplace_back(c.range, *c.pair);
    }
  }
  std::stable_sort(result.reviews.begin(), result.reviews.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.start, a.first.end) < std::tie(b.first.start, b.first.end);
  });
  std::vector<std::pair<Range, TermReplacement>> unique_reviews;
  for (auto& review : result.reviews) {
    if (!unique_reviews.empty() && unique_reviews.back().first == review.first) continue;
    unique_reviews.push_back(std::move(review));
  }
  result.reviews = std::move(unique_reviews);
  std::size_t copied = 0;
  for (const Candidate* c : replacements) {
    result.corrected.append(text.substr(copied, c->range.start - copied));
    result.corrected += apply_case(text.substr(c->range.start, c->range.end - c->range.start), c->pair->preferred);
    copied = c->range.end;
  }
  result.corrected.append(text.substr(copied));
  return result;
}

void check_document(EditorNode& document, const std::vector<TermReplacement>& pairs) { visit(document, pairs); }

}  // namespace talvorin::domain::notes::learning::terminology
