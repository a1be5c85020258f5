/*
 * Turns UTF-8 text into the forms that vocabulary matching compares, with ICU supplying the
 * Unicode rules. Bytes are decoded by utf8_scalars, then filtered by category or grouped into
 * characters, and encoded again by utf8_text. The similarity score lower-cases both texts, splits
 * them with text_characters and runs an edit distance over the characters. No function keeps state
 * between calls. When ICU reports an error, canonical_text returns its input unchanged and
 * text_characters falls back to one character per scalar.
 */
#include "vocabulary/vocabulary_text.hpp"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace speech::vocabulary {
namespace {

bool letter_mark_or_number(char32_t c) {
  // The macro gives one bit for the scalar's general category, so a single AND tests every letter,
  // mark and number subcategory.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Scalars below the combining marks never join with a neighbour into one character (apart from
// CR LF, which the texts compared here do not keep), so the grapheme segmenter can be skipped.
bool one_scalar_per_character(std::u32string_view scalars) {
  return std::ranges::all_of(scalars, [](char32_t c) { return c < 0x300 && c != U'\r'; });
}

// Keeps one row of the distance table: after pass i, row[j] is the distance from the first i
// characters of a to the first j of b. For "ab" against "b" the row goes 0 1, then 1 1, then 2 1,
// so the result is 1.
std::size_t levenshtein(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous row's value as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::u32string utf8_scalars(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i past an ill-formed sequence and makes c negative, so the loop still advances
    // and bad input shows up as U+FFFD instead of vanishing.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_text(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    std::uint8_t buffer[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    // Surrogates and values above U+10FFFF have no UTF-8 form; they set error and are left out.
    if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

std::string lower_text(std::string_view text) {
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  std::string out;
  unicode(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string canonical_text(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normalized = nfc->normalize(unicode(text), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::vector<std::u32string> text_characters(std::string_view text) {
  const std::u32string scalars = utf8_scalars(text);
  std::vector<std::u32string> out;
  if (one_scalar_per_character(scalars)) {
    out.reserve(scalars.size());
    for (char32_t c : scalars) out.emplace_back(1, c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::UnicodeString units = unicode(text);
  if (U_FAILURE(status) || !breaks) {
    for (char32_t c : scalars) out.emplace_back(1, c);
    return out;
  }
  // Boundaries are UTF-16 offsets into units, and the iterator refers to that string, so units
  // must stay alive and unchanged during the loop.
  breaks->setText(units);
  std::int32_t start = breaks->first();
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    std::string piece;
    units.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(utf8_scalars(piece));
  }
  return out;
}

std::size_t character_count(std::string_view text) { return text_characters(text).size(); }

// A separator only sets a flag; the space is written when the next kept character arrives, which
// collapses runs and leaves none at the end. "A, (b)" becomes "a b", while "a/b" becomes "ab"
// because a dropped character does not separate.
std::string similarity_normalize(std::string_view text) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : utf8_scalars(lower_text(text))) {
    if (letter_mark_or_number(c) || c == U'\'' || c == U'-') {
      if (pending_space) out.push_back(U' ');
      pending_space = false;
      out.push_back(c);
    } else if ((c == U' ' || c == U'\t' || c == U'\n') && !out.empty()) {
      pending_space = true;
    }
  }
  return utf8_text(out);
}

std::string spelling_key(std::string_view text) {
  std::u32string scalars = utf8_scalars(text);
  // Has to come before the normalisation, which would drop U+2019 as punctuation.
  std::ranges::replace(scalars, U'\u2019', U'\'');
  return similarity_normalize(utf8_text(scalars));
}

double string_similarity(std::string_view a, std::string_view b) {
  const auto left = text_characters(lower_text(a));
  const auto right = text_characters(lower_text(b));
  // The distance never exceeds this length, so the unsigned subtraction below cannot wrap.
  const std::size_t longer = std::max(left.size(), right.size());
  if (longer == 0) return 1.0;
  // (n − d) ÷ n rather than 1 − d ÷ n: the same value, and exact at the 0.7 boundary (7 of 10).
  return static_cast<double>(longer - levenshtein(left, right)) / static_cast<double>(longer);
}

std::pair<std::string, std::string> outer_punctuation(std::string_view text) {
  const std::u32string scalars = utf8_scalars(text);
  const auto first = std::ranges::find_if(scalars, letter_mark_or_number);
  if (first == scalars.end()) return {};
  // base() points one past the scalar found, which is where the trailing punctuation starts. The
  // forward search succeeded, so this one finds a scalar too.
  const auto last = std::find_if(scalars.rbegin(), scalars.rend(), letter_mark_or_number).base();
  return {utf8_text(std::u32string_view(scalars.begin(), first)), utf8_text(std::u32string_view(last, scalars.end()))};
}

namespace {
bool white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == U'\n' || c == U'\r'; }
}  // namespace

bool blank_text(std::string_view text) { return std::ranges::all_of(utf8_scalars(text), white); }

}  // namespace speech::vocabulary
