// The text side of record search: the full-text expressions of a query's free text, the
// excerpt shown for a hit with its matched words marked, and reciprocal rank fusion of the
// full-text and semantic rankings. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/uuid.hpp"

namespace talvorin::domain::search {

struct HighlightRange {
  std::uint32_t start = 0;  // UTF-16 code units
  std::uint32_t end = 0;    // exclusive
  friend bool operator==(const HighlightRange&, const HighlightRange&) = default;
};

struct MatchedExcerpt {
  std::string text;
  std::vector<HighlightRange> highlights;
};
nlohmann::ordered_json to_json(const MatchedExcerpt& excerpt);

struct RankedChunk {
  Uuid id;
  double score = 0.0;
};

struct FtsExpressions {
  std::string strict;
  std::string broad;
};

bool stop_word(std::string_view word);
// Byte ranges of the maximal runs of alphanumeric characters.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view text);
std::vector<std::string> literal_terms(std::string_view text);
std::vector<std::string> query_terms(std::string_view free_text);
std::optional<FtsExpressions> fts_expressions(std::string_view free_text);
std::optional<std::string> fts_expression(std::string_view free_text);
MatchedExcerpt matched_excerpt(std::string_view text, std::string_view free_text);
std::vector<RankedChunk> reciprocal_rank_fusion(const std::vector<Uuid>& lexical, const std::vector<Uuid>& semantic);

}  // namespace talvorin::domain::search
