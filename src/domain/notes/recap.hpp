// The split of a clinician's recap into numbered sentences. The indices are the citation
// labels of a recap-based draft (index i is R(i+1)) and stored citations refer to them, so the
// split must give the same sentences for the same text every time. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace talvorin::domain::notes {

inline constexpr std::size_t kRecapCharLimit = 8000;

enum class RecapError { Blank, TooLong, ControlCharacters };
std::string_view message(RecapError error);

// A slice of the recap: from the sentence's first character up to the first non-white-space
// character of the next one. The slices laid end to end cover the whole text.
struct RecapSentence {
  std::string_view text;
  std::uint32_t index = 0;
};

std::expected<std::vector<RecapSentence>, RecapError> split_recap(std::string_view text);

}  // namespace talvorin::domain::notes
