/*
 * Handles model output as plain text in two ways. For a grounded reply it first strips look-alike
 * source tags, then walks the real ones, keeping those that name a known citation and counting the
 * ones it drops. A general answer is refused whole when it holds a tag, markup or a refused
 * control character. Its preview cuts off a tail that may be growing into a tag or markup and puts
 * the rest through the same validation.
 */
#include "domain/assistant/grounding/free_text.hpp"

#include <algorithm>

#include "domain/assistant/grounding/fixed_pattern.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/unicode_text.hpp"
#include "domain/assistant/grounding/rejection.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

constexpr std::size_t kGeneralTextBytes = 48'000;

// The citation pattern needs no closing bracket, so "[S1" already matches. The markup pattern
// needs more than a less-than sign: "x < 5" passes, because no alternative begins with a digit.
struct GeneralPatterns {
  FixedPattern citation{R"((?i)\[s[0-9])", "fixed citation pattern"};
  FixedPattern markup{
      R"((?ix) < \s* (?: [!?|] | / \s* [a-z] | (?:tool_call|tool_response|think)\b | (?:analysis|final) \s* > |)"
      R"((?:a|abbr|address|article|aside|audio|b|base|blockquote|body|br|button|canvas|caption|code|col|data|)"
      R"(datalist|dd|del|details|dialog|div|dl|dt|em|embed|fieldset|figcaption|figure|footer|form|h[1-6]|head|)"
      R"(header|hr|html|i|iframe|img|input|label|legend|li|link|main|map|mark|math|menu|meta|nav|noscript|object|)"
      R"(ol|optgroup|option|p|picture|pre|progress|s|script|section|select|slot|small|source|span|strong|style|)"
      R"(sub|summary|sup|svg|table|tbody|td|template|textarea|th|thead|time|title|tr|track|u|ul|video))"
      R"((?:\s|/?>|$) | [a-z][^<>]*=[^<>]*> | [a-z][^<>]*/\s*> ))",
      "fixed markup pattern"};
};

const GeneralPatterns& general_patterns() {
  static const GeneralPatterns patterns;
  return patterns;
}

bool has_refused_control(std::string_view text) {
  bool found = false;
  domain::for_each_code_point(text, [&](char32_t c) {
    if (c != U'\t' && c != U'\n' && domain::is_control(c)) found = true;
  });
  return found;
}

bool folds_to(std::string_view piece, char bracket) { return fold_text(piece) == std::string_view(&bracket, 1); }

// "[S" and digits and "]", exactly.
bool plain_tag(std::string_view text) {
  // The shortest tag is "[S1]", four bytes. For "[S12]" the slice below starts at 2 and takes 5 -
  // 3 = 2 bytes, "12".
  if (text.size() < 4 || !text.starts_with("[S") || !text.ends_with("]")) return false;
  const std::string_view digits = text.substr(2, text.size() - 3);
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

// A look-alike of a source tag ("［S1］", "[Ѕ1]", "[S\u200B1]") is no citation, though a reader
// takes it for one: it goes, counted as removed. The tag itself is left to the rule below.
std::string without_look_alike_tags(std::string_view text, std::uint64_t& removed) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    domain::decode_at(text, i);
    const std::string_view opener = text.substr(start, i - start);
    if (opener == "[" || folds_to(opener, '[')) {
      std::size_t j = i;
      // The closer must come within 24 characters of the opener, which bounds the work at each
      // bracket however long the text is.
      for (int seen = 0; j < text.size() && seen < 24; ++seen) {
        const std::size_t at = j;
        domain::decode_at(text, j);
        const std::string_view piece = text.substr(at, j - at);
        if (piece == "]" || folds_to(piece, ']')) {
          const std::string_view candidate = text.substr(start, j - start);
          if (!plain_tag(candidate) && plain_tag(fold_text(candidate))) {
            ++removed;
            i = j;
          }
          break;
        }
      }
      // i has moved on only if a look-alike was dropped. Otherwise just the opener is copied and
      // the scan goes on right after it, so a second opener inside the span is still tried.
      if (i != start + opener.size()) continue;
    }
    out.append(opener);
  }
  return out;
}

}  // namespace

CleanedCitations verify_and_clean_citations(std::string_view input,
                                            std::span<const domain::assistant::AssistantCitation> known) {
  CleanedCitations out;
  const std::string unfolded = without_look_alike_tags(input, out.removed);
  const std::string_view text = unfolded;
  out.text.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) {
      out.text.append(text.substr(at));
      return out;
    }
    out.text.append(text.substr(at, open - at));
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) {
      out.text.append(text.substr(open));
      return out;
    }
    const std::string_view inner = text.substr(open + 1, close - open - 1);
    at = close + 1;
    // Brackets such as "[note]" or "[Sleep]" are ordinary text and stay; "[S1a]" counts as a tag,
    // fails the digit test and is removed.
    const bool candidate = inner.size() > 1 && inner[0] == 'S' && digit_at(inner, 1);
    if (!candidate) {
      out.text.append(text.substr(open, close - open + 1));
      continue;
    }
    bool digits = true;
    for (char c : inner.substr(1)) digits = digits && c >= '0' && c <= '9';
    const domain::assistant::AssistantCitation* found = nullptr;
    if (digits)
      for (const auto& citation : known)
        if (citation.source_id == inner) {
          found = &citation;
          break;
        }
    if (!found) {
      ++out.removed;
      continue;
    }
    out.text.append(text.substr(open, close - open + 1));
    // A source cited twice keeps both tags in the text but is listed once, in order of first use.
    bool already = false;
    for (const auto& cited : out.cited) already = already || cited.source_id == inner;
    if (!already) out.cited.push_back(*found);
  }
}

Status validate_general_text(std::string_view text) {
  // The patterns need valid UTF-8, so they search the repaired copy; comparing it with the input
  // at the end refuses text that needed repair.
  const std::string valid = valid_utf8_text(text);
  // A look-alike tag ("［S1］", "[Ѕ1]") reads as a citation as surely as the tag itself.
  if (text.size() > kGeneralTextBytes || domain::trim(text).empty() || general_patterns().citation.search(valid) ||
      general_patterns().citation.search(fold_text(valid)) || general_patterns().markup.search(valid) ||
      has_refused_control(text) || valid != text)
    return std::unexpected(unsupported());
  return {};
}

Result<std::string_view> preview_general_text(std::string_view text) {
  // Checked on the full text, so the limit holds even when the withheld tail would bring the shown
  // part under it.
  if (text.size() > kGeneralTextBytes) return std::unexpected(unsupported());
  std::size_t end = text.size();
  // The tail is held back from the last unclosed "<" when the text ends there or goes on like
  // markup; "dose <5" stays whole.
  if (const auto p = text.rfind('<'); p != std::string_view::npos && text.find('>', p) == std::string_view::npos) {
    const bool last = p + 1 == text.size();
    const char next = last ? '\0' : text[p + 1];
    if (last || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '!' || next == '/' ||
        next == '?' || next == '|')
      end = p;
  }
  // Looks only at what the cut above left. "as in [S1" is shown as "as in ", while "[Sleep" stays.
  if (const auto q = text.substr(0, end).rfind('['); q != std::string_view::npos) {
    const std::string_view rest = text.substr(q + 1, end - q - 1);
    // Only an unfinished tag is withheld; a closed one is refused below like any other.
    const bool open_tag = rest.find(']') == std::string_view::npos;
    if (open_tag &&
        (rest.empty() || rest == "s" || rest == "S" || ((rest[0] == 's' || rest[0] == 'S') && digit_at(rest, 1))))
      end = q;
  }
  const std::string_view shown = text.substr(0, end);
  // Validation refuses blank text, but an answer still growing may have only a blank start to
  // show, so this gives an empty slice instead.
  if (domain::trim(shown).empty()) return std::string_view();
  TRY_VOID(validate_general_text(shown));
  return shown;
}

}  // namespace talvorin::domain::assistant::grounding
