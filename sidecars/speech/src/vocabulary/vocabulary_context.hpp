// The clinician's approved vocabulary as the desktop sends it with setVocabulary: decoded and
// checked whole, or refused whole. A plain value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frames/result.hpp"

namespace speech::vocabulary {

struct VocabularyTerm {
  std::string term;
  std::vector<std::string> aliases;
  bool operator==(const VocabularyTerm&) const = default;
};

struct VocabularyContext {
  std::int64_t revision = 0;
  std::string language;
  std::vector<VocabularyTerm> terms;
  bool operator==(const VocabularyContext&) const = default;
};

// "The approved vocabulary snapshot is invalid." for any defect.
frames::Result<VocabularyContext> decode_vocabulary(std::span<const std::uint8_t> payload);

}  // namespace speech::vocabulary
