/*
 * Turns text into piece ids by merging characters upwards. `tokenize` marks the word starts,
 * splits the result into UTF-8 characters and joins neighbours for as long as the table built by
 * the constructor holds the joined text; the parts left at the end are looked up for their ids.
 */
#include "recognition/subword_tokenizer.hpp"

#include <cstddef>
#include <optional>

namespace speech::recognition::ctc {
namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string marked(std::string_view text) {
  std::string out;
  // Starts true so the first word is marked too. Trailing whitespace adds nothing: "a  b " becomes
  // two marked words, and blank text stays empty.
  bool gap = true;
  for (char c : text) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    if (gap) out += kWordMark;
    gap = false;
    out += c;
  }
  return out;
}

// Splits UTF-8 into characters; a stray continuation byte stays a character of its own.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      n = 4;
    else if (lead >= 0xE0)
      n = 3;
    else if (lead >= 0xC0)
      n = 2;
    // A character cut short at the end of the text takes only the bytes that are left.
    n = std::min(n, text.size() - i);
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

SubwordTokenizer::SubwordTokenizer(const std::vector<Piece>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].spellable || pieces[i].text.empty()) continue;
    // The id is the position in the full list, so skipped pieces still use up a number. If a text
    // occurs twice, the first entry stays.
    pieces_.try_emplace(pieces[i].text, Entry{static_cast<std::int32_t>(i), pieces[i].score});
  }
}

std::vector<std::int32_t> SubwordTokenizer::tokenize(std::string_view text) const {
  auto parts = characters(marked(text));
  if (parts.empty()) return {};
  for (;;) {
    std::optional<std::size_t> best;
    float best_score = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = pieces_.find(parts[i] + parts[i + 1]);
      if (found == pieces_.end()) continue;
      // The strict comparison keeps the leftmost pair on a tie. Each round removes one part, so
      // the loop ends.
      if (!best || found->second.score > best_score) {
        best = i;
        best_score = found->second.score;
      }
    }
    if (!best) break;
    parts[*best] += parts[*best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(*best) + 1);
  }
  std::vector<std::int32_t> ids;
  ids.reserve(parts.size());
  for (const auto& part : parts) {
    const auto found = pieces_.find(part);
    // One part without a piece voids the whole result, so callers never get a partial spelling.
    if (found == pieces_.end()) return {};
    ids.push_back(found->second.id);
  }
  return ids;
}

}  // namespace speech::recognition::ctc
