#include "domain/assistant/grounding/text_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "domain/assistant/grounding/fixed_pattern.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// What a character of another script reads as, from the confusables the Unicode standard lists
// (ICU's spoof checker skeletons): a character whose skeleton is that of a printable ASCII
// character reads as it ("Ѕ", "а", "Ο", "𝐒"); one of several ASCII characters that share a
// skeleton ("l", "I", "1") is chosen by the character's case. Opening and closing brackets of
// every script read as "[" and "]", and the small capitals the data leaves out ("ɴ", "ᴇ") as
// their letters, by their names. The checker is opened once and only read after.
class Confusables {
 public:
  Confusables() {
    UErrorCode status = U_ZERO_ERROR;
    checker_ = uspoof_open(&status);
    if (U_FAILURE(status)) {
      checker_ = nullptr;
      return;
    }
    for (char c = 0x20; c < 0x7F; ++c) {
      const std::string key = skeleton(std::string(1, c));
      auto it = std::ranges::find(ascii_, key, &Entry::skeleton);
      if (it == ascii_.end()) it = ascii_.insert(ascii_.end(), Entry{key, {}});
      it->chars.push_back(c);
      if (key == std::string(1, c)) prototypes_ += c;
    }
    // Pairs for the characters drawn as two ("‖", "㎎"); a pair whose skeleton one character
    // already has ("rn" for "m") reads as that character.
    for (char a = 0x21; a < 0x7F; ++a)
      for (char b = 0x21; b < 0x7F; ++b) {
        const std::string pair{a, b};
        const std::string key = skeleton(pair);
        if (std::ranges::find(ascii_, key, &Entry::skeleton) == ascii_.end()) pairs_.emplace(key, pair);
      }
  }
  ~Confusables() {
    if (checker_) uspoof_close(checker_);
  }
  Confusables(const Confusables&) = delete;
  Confusables& operator=(const Confusables&) = delete;

  // The ASCII text `c` reads as, or nothing when it reads as itself.
  std::optional<std::string> read_as(char32_t c) const {
    const auto code = static_cast<UChar32>(c);
    const auto type = u_charType(code);
    const bool quotation = u_hasBinaryProperty(code, UCHAR_QUOTATION_MARK);
    const auto bracket = u_getIntPropertyValue(code, UCHAR_BIDI_PAIRED_BRACKET_TYPE);
    if (bracket == U_BPT_OPEN || (type == U_START_PUNCTUATION && !quotation)) return "[";
    if (bracket == U_BPT_CLOSE || (type == U_END_PUNCTUATION && !quotation)) return "]";
    if (checker_) {
      const std::string key = skeleton(c);
      const bool ascii =
          !key.empty() && std::ranges::all_of(key, [](char k) { return static_cast<unsigned char>(k) < 0x80; });
      if (ascii) {
        if (const auto it = std::ranges::find(ascii_, key, &Entry::skeleton); it != ascii_.end())
          return std::string(1, by_case(it->chars, type));
        if (const auto it = pairs_.find(key); it != pairs_.end()) return it->second;
        // Drawn as three or more ("⋘", "🄪"): the skeleton's own characters read the same.
        if (std::ranges::all_of(key, [&](char k) { return prototypes_.find(k) != std::string::npos; })) return key;
      }
    }
    if (type == U_LOWERCASE_LETTER) {
      char name[128];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t length = u_charName(code, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
      constexpr std::string_view kSmallCapital = "LATIN LETTER SMALL CAPITAL ";
      const std::string_view named(name, U_SUCCESS(status) && length > 0 ? static_cast<std::size_t>(length) : 0);
      if (named.size() == kSmallCapital.size() + 1 && named.starts_with(kSmallCapital) && named.back() >= 'A' &&
          named.back() <= 'Z')
        return std::string(1, static_cast<char>(named.back() - 'A' + 'a'));
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string skeleton;
    std::vector<char> chars;
  };

  std::string skeleton(char32_t c) const {
    std::string text;
    append_utf8(text, c);
    return skeleton(text);
  }
  std::string skeleton(const std::string& text) const {
    char out[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uspoof_getSkeletonUTF8(checker_, 0, text.data(), static_cast<int32_t>(text.size()), out, sizeof out, &status);
    if (U_FAILURE(status) || length <= 0) return {};
    return std::string(out, static_cast<std::size_t>(length));
  }

  // An upper-case letter reads as an upper-case one, a letter as a lower-case one, anything else
  // as what is neither ("|" before "l").
  static char by_case(const std::vector<char>& chars, std::int8_t type) {
    const auto pick = [&](auto&& fits) -> std::optional<char> {
      for (const char c : chars)
        if (fits(c)) return c;
      return std::nullopt;
    };
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::optional<char> chosen;
    if (type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER) chosen = pick(upper);
    if (!chosen && (type == U_LOWERCASE_LETTER || type == U_MODIFIER_LETTER || type == U_OTHER_LETTER ||
                    type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER))
      chosen = pick(lower);
    if (!chosen && (type == U_DECIMAL_DIGIT_NUMBER || type == U_OTHER_NUMBER || type == U_LETTER_NUMBER))
      chosen = pick(digit);
    if (!chosen) chosen = pick([&](char c) { return !upper(c) && !lower(c) && !digit(c); });
    return chosen.value_or(chars.front());
  }

  USpoofChecker* checker_ = nullptr;
  std::vector<Entry> ascii_;
  std::unordered_map<std::string, std::string> pairs_;
  std::string prototypes_;  // the ASCII characters that are their own skeleton
};

const Confusables& confusables() {
  static const Confusables table;
  return table;
}

// The reading of each character met so far, per thread: records repeat the same few, and a
// record in another script meets each of its letters thousands of times. The basic plane's are
// found by index (0 not yet read, 1 reads as itself, else a reading's place plus 2), allocated
// only on a thread that folds such text.
class Readings {
 public:
  const std::optional<std::string>& of(char32_t c) {
    if (c > 0xFFFF) {
      auto it = others_.find(c);
      if (it == others_.end()) it = others_.emplace(c, confusables().read_as(c)).first;
      return it->second;
    }
    if (!plane_) plane_ = std::make_unique<std::array<std::uint16_t, 0x10000>>();
    std::uint16_t& slot = (*plane_)[c];
    if (slot == 0) {
      auto reading = confusables().read_as(c);
      if (!reading) {
        slot = 1;
      } else {
        readings_.push_back(std::move(reading));
        slot = static_cast<std::uint16_t>(readings_.size() + 1);
      }
    }
    return slot == 1 ? kNone : readings_[slot - 2];
  }

 private:
  static inline const std::optional<std::string> kNone;
  std::unique_ptr<std::array<std::uint16_t, 0x10000>> plane_;
  std::vector<std::optional<std::string>> readings_;
  std::unordered_map<char32_t, std::optional<std::string>> others_;
};

const std::optional<std::string>& read_as(char32_t c) {
  thread_local Readings readings;
  return readings.of(c);
}

// ½ after a digit continues its number ("9½" is 9.5); alone it is 0.5.
const char* fraction(char32_t c) {
  switch (c) {
    case 0x00BD:
      return ".5";
    case 0x00BC:
      return ".25";
    case 0x00BE:
      return ".75";
    default:
      return nullptr;
  }
}

}  // namespace

std::string fold_text(std::string_view text) {
  // ASCII is its own folded form; most record text is, and the streamed checks fold it often.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(text);
  const std::string valid = valid_utf8_text(text);
  std::string visible;
  visible.reserve(valid.size());
  for_each_code_point(valid, [&](char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return;
    if (const char* decimal = fraction(c)) {
      if (visible.empty() || !ascii_digit(visible.back())) visible.push_back('0');
      visible += decimal;
      return;
    }
    // Number characters ("Ⅸ", "ⅻ", "⑨") are their value; normalisation would spell a Roman
    // numeral in Latin letters.
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      const double value = u_getNumericValue(static_cast<UChar32>(c));
      if (value >= 0 && value < 1e9 && value == static_cast<double>(static_cast<long>(value))) {
        visible += std::to_string(static_cast<long>(value));
        return;
      }
    }
    // A look-alike reads as what it is drawn like before normalisation reads it otherwise (the
    // long s is drawn like an f, the acute accent like an apostrophe); digits by their value.
    if (c >= 0x80) {
      if (type == U_DECIMAL_DIGIT_NUMBER) {
        visible.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
        return;
      }
      if (const auto& reads = read_as(c)) {
        visible += *reads;
        return;
      }
    }
    append_utf8(visible, c);
  });
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string normal;
  if (U_SUCCESS(status)) {
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(visible.data(), static_cast<int32_t>(visible.size())));
    const icu::UnicodeString folded = nfkc->normalize(source, status);
    if (U_SUCCESS(status)) folded.toUTF8String(normal);
  }
  if (!U_SUCCESS(status)) normal = visible;
  std::string out;
  out.reserve(normal.size());
  for_each_code_point(normal, [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      return;
    }
    // Normalisation may compose an ignorable again (none today); drop it all the same.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return;
    if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
      return;
    }
    if (c == 0x2044 || c == 0x2215) {
      out.push_back('/');
      return;
    }
    if (const auto& reads = read_as(c)) {
      out += *reads;
      return;
    }
    append_utf8(out, c);
  });
  return out;
}

bool holds_inline_tag(std::string_view text) {
  const std::string folded = fold_text(text);
  const auto space = [&](std::size_t i) { return i < folded.size() && (folded[i] == ' ' || folded[i] == '\t'); };
  for (std::size_t at = folded.find('['); at != std::string::npos; at = folded.find('[', at + 1)) {
    std::size_t i = at + 1;
    const bool spaced = space(i);
    while (space(i)) ++i;
    const char letter = i < folded.size() ? folded[i] : '\0';
    if (letter == 'S' && !spaced) return true;
    if (letter != 'S' && letter != 's') continue;
    ++i;
    while (space(i)) ++i;
    // "[s1]", "[ S1]", "[S 1]": a reader takes each for the citation it imitates.
    if (i < folded.size() && ascii_digit(folded[i])) return true;
  }
  return false;
}

}  // namespace talvorin::domain::assistant::grounding
