/*
 * Decodes the vocabulary payload from JSON and accepts it only if every part passes.
 * decode_vocabulary bounds the size and parses, then read() checks the fields, the texts and
 * finally that no spelling occurs twice. Failed checks and JSON type errors all end in the same
 * failure, so no partial vocabulary gets out.
 */
#include "vocabulary/vocabulary_context.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace speech::vocabulary {
namespace {

constexpr std::size_t kMaxPayloadBytes = 2'097'152;
constexpr std::size_t kMaxTerms = 256;
constexpr std::size_t kMaxAliases = 8;

frames::Failure invalid() { return frames::Failure::worker("The approved vocabulary snapshot is invalid."); }

// True for an empty string too, so callers check the length themselves.
bool ascii_letters(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool ascii_alphanumeric(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return ascii_letters({&c, 1}) || (c >= '0' && c <= '9'); });
}

// Splits at dashes: the first piece needs 2 to 8 letters, later ones 1 to 8 letters or digits.
// "en-GB" passes; "e", "en-" and the empty tag fail on a piece that is too short.
bool valid_language_tag(std::string_view tag) {
  if (tag.size() > 63) return false;
  bool first = true;
  for (std::size_t at = 0;;) {
    const auto dash = tag.find('-', at);
    const auto piece = tag.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at);
    const bool ok = first ? piece.size() >= 2 && piece.size() <= 8 && ascii_letters(piece)
                          : !piece.empty() && piece.size() <= 8 && ascii_alphanumeric(piece);
    if (!ok) return false;
    if (dash == std::string_view::npos) return true;
    first = false;
    at = dash + 1;
  }
}

bool is_space_or_newline(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// 2 to 128 scalars, untrimmed ends not allowed, a letter, mark or number, no control character.
bool valid_text(const std::string& text) {
  // Lengths are counted in Unicode scalars, not bytes, so accented text gets the same allowance as
  // plain ASCII.
  std::vector<UChar32> scalars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT yields a negative value for malformed UTF-8, which refuses the text.
    if (c < 0) return false;
    scalars.push_back(c);
  }
  if (scalars.size() < 2 || scalars.size() > 128) return false;
  if (is_space_or_newline(scalars.front()) || is_space_or_newline(scalars.back())) return false;
  bool meaningful = false;
  for (UChar32 c : scalars) {
    const auto mask = U_GET_GC_MASK(c);
    if (mask & U_GC_CC_MASK) return false;
    // Text made only of punctuation or symbols never sets this flag and is refused.
    if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) meaningful = true;
  }
  return meaningful;
}

// Lower-cased and composed, so spellings that differ only in how an accent is encoded collide.
std::string lower(const std::string& text) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot());
  if (U_SUCCESS(status)) lowered = nfc->normalize(lowered, status);
  lowered.toUTF8String(out);
  return out;
}

// Missing keys and wrong types throw from at() and get(); the caller must catch them.
frames::Result<VocabularyContext> read(const nlohmann::json& object) {
  VocabularyContext context;
  context.revision = object.at("revision").get<std::int64_t>();
  context.language = object.at("language").get<std::string>();
  const auto& terms = object.at("terms");
  if (context.revision < 0 || !valid_language_tag(context.language) || !terms.is_array() || terms.size() > kMaxTerms)
    return invalid();
  std::set<std::string> spellings;
  // Returns false when the lower-cased spelling was already taken.
  auto unique = [&](const std::string& text) { return spellings.insert(lower(text)).second; };
  for (const auto& item : terms) {
    VocabularyTerm term{.term = item.at("term").get<std::string>(), .aliases = {}};
    const auto& aliases = item.at("aliases");
    if (!valid_text(term.term) || !aliases.is_array() || aliases.size() > kMaxAliases) return invalid();
    for (const auto& alias : aliases) {
      term.aliases.push_back(alias.get<std::string>());
      if (!valid_text(term.aliases.back())) return invalid();
    }
    context.terms.push_back(std::move(term));
  }
  // One set covers all terms and aliases, so an alias that differs from its own term only in case
  // is refused, as is one shared by two terms. Otherwise a spelling could point to two
  // replacements.
  for (const auto& term : context.terms) {
    if (!unique(term.term)) return invalid();
    for (const auto& alias : term.aliases)
      if (!unique(alias)) return invalid();
  }
  return context;
}

}  // namespace

frames::Result<VocabularyContext> decode_vocabulary(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxPayloadBytes) return invalid();
  // With exceptions turned off, a parse error gives a discarded value, which is not an object and
  // fails the next check.
  const auto object = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!object.is_object()) return invalid();
  try {
    return read(object);
  } catch (const nlohmann::json::exception&) {
    return invalid();
  }
}

}  // namespace speech::vocabulary
