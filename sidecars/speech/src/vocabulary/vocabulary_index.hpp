// The cheap first stage of vocabulary checking: built once per approved snapshot from the terms
// and their aliases, it names the word spans of a transcript that are, or could be, a spelling
// of a term (up to 30 % of the characters edited). An immutable value once built; `hits` keeps
// its scratch per call, so one index may serve several threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vocabulary/vocabulary_context.hpp"

namespace speech::vocabulary {

// A term index and the half-open range of word positions that may spell it.
struct VocabularyHit {
  std::size_t term = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  auto operator<=>(const VocabularyHit& other) const {
    if (auto c = begin <=> other.begin; c != 0) return c;
    if (auto c = end <=> other.end; c != 0) return c;
    return term <=> other.term;
  }
  bool operator==(const VocabularyHit&) const = default;
};

// Edits a text of `length` characters tolerates while keeping a similarity of at least 0.7.
int maximum_edits(int length);

class VocabularyIndex {
 public:
  VocabularyIndex() = default;
  explicit VocabularyIndex(std::span<const VocabularyTerm> terms);

  bool empty() const { return forms_.empty(); }

  // Sorted by span start, span end, then term; no duplicates.
  std::vector<VocabularyHit> hits(std::span<const std::string> words) const;

  // The terms (ascending) whose spellings lie within reach of one already normalised text.
  std::vector<std::size_t> candidates(const std::string& query) const;

 private:
  using Grams = std::vector<std::pair<std::uint64_t, int>>;
  struct Form {
    std::string text;
    std::size_t term = 0;
    int length = 0;
    bool complex = false;
    int minimum_query_length = 0;
    int minimum_shared_grams = 0;
    Grams grams;
  };
  struct LengthPostings {
    int length = 0;
    int minimum_query_length = 0;
    std::vector<std::size_t> forms;
  };
  struct GramPostings {
    std::size_t count = 0;
    std::vector<LengthPostings> lengths;
  };
  struct ExactNode {
    std::map<char32_t, std::size_t> edges;
    std::vector<std::size_t> terms;
  };
  struct Scratch {
    std::vector<std::uint8_t> collected;
    std::vector<std::size_t> list;
  };

  static Grams grams_of(std::u32string_view scalars);
  void add_exact(std::size_t term, const std::string& spelling);
  void collect(std::size_t form, Scratch& scratch) const;
  bool shares_enough(const Form& form, const Grams& query, int query_length, int need) const;
  std::vector<std::size_t> candidates(const std::string& query, Scratch& scratch) const;
  void exact_hits(std::span<const std::string> keys, std::vector<VocabularyHit>& out) const;

  std::vector<ExactNode> exact_nodes_{ExactNode{}};
  std::vector<Form> forms_;
  std::unordered_map<std::uint64_t, GramPostings> postings_;
  std::vector<int> minimum_shared_by_length_{0};
  std::vector<std::size_t> complex_forms_;
};

// For each term's canonical spelling, the distinct word positions (ascending) where one of its
// hits begins. Every hit's term must index `term_names`.
std::map<std::string, std::vector<std::size_t>> candidate_starts(std::span<const VocabularyHit> hits,
                                                                 std::span<const std::string> term_names);

}  // namespace speech::vocabulary
