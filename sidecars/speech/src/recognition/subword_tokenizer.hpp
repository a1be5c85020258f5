// Text to SentencePiece ids for the vocabulary model: whitespace runs become one U+2581 word mark,
// with one in front of the text, then the characters are merged pairwise, always the adjacent pair
// whose joined piece scores highest (leftmost on a tie), until no joined pair is a piece. This is
// SentencePiece's own encoding for BPE models, whose scores rank the merges. Text with a character
// no piece holds cannot be spelled, and gives no ids.
//
// Thread safety: immutable after construction; any number of threads may tokenize.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recognition/ctc_model_file.hpp"

namespace speech::recognition::ctc {

class SubwordTokenizer {
 public:
  explicit SubwordTokenizer(const std::vector<Piece>& pieces);
  std::vector<std::int32_t> tokenize(std::string_view text) const;

 private:
  struct Entry {
    std::int32_t id = 0;
    float score = 0;
  };
  std::unordered_map<std::string, Entry> pieces_;
};

}  // namespace speech::recognition::ctc
