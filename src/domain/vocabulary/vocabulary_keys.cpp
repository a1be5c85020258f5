/*
 * Builds the keys by which vocabulary forms are compared. identity_key normalises and case-folds
 * through ICU, then walks the code points to unify punctuation and spacing. skeleton_key starts
 * from that result, so forms with equal identities have equal skeletons too.
 */
#include "domain/vocabulary/vocabulary_keys.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "domain/text_checks.hpp"

namespace talvorin::domain::vocabulary {
namespace {

icu::UnicodeString normalise(const icu::UnicodeString& text, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normaliser =
      compose ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFKDInstance(status);
  // If ICU fails, the text goes on unnormalised, so a key is still produced instead of an error.
  if (U_FAILURE(status) || normaliser == nullptr) return text;
  icu::UnicodeString out = normaliser->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

char32_t fold_punctuation(char32_t c) {
  switch (c) {
    case U'\u0060':  // grave accent
    case U'\u00B4':  // acute accent
    case U'\u02BC':  // modifier letter apostrophe
    case U'\u2018':
    case U'\u2019':
      return U'\'';
    case U'\u2212':  // minus sign
      return U'-';
    default:
      return (c >= U'\u2010' && c <= U'\u2014') ? U'-' : c;
  }
}

}  // namespace

std::string identity_key(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode = normalise(unicode, true);
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  std::string folded;
  unicode.toUTF8String(folded);

  std::u32string out;
  bool pending_space = false;
  for (char32_t c : domain::decode_utf8(folded)) {
    if (domain::is_white_space(c)) {
      // A space is only remembered here and written before the next visible character. Leading and
      // trailing space therefore vanish and runs shrink to one: "  Care   Team " becomes "care
      // team".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(fold_punctuation(c));
  }
  return domain::encode_utf8(out);
}

std::string skeleton_key(std::string_view text) {
  const std::string key = identity_key(text);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  std::string decomposed;
  // Decomposing splits an accented letter into its base and a combining mark, and the filter below
  // drops the mark: "café" gives "cafe", and "PHQ-9" gives "phq9".
  normalise(unicode, false).toUTF8String(decomposed);
  std::u32string out;
  for (char32_t c : domain::decode_utf8(decomposed)) {
    if (domain::is_letter_or_digit(c)) out.push_back(c);
  }
  return domain::encode_utf8(out);
}

}  // namespace talvorin::domain::vocabulary
