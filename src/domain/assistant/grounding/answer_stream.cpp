/*
 * Turns the growing text of the final-answer call into preview blocks that can be shown before the
 * call is complete. Each observe parses the whole text so far again, collects the parts already
 * decided, holds back a tail whose meaning the next words could change, and compares the result
 * with the last preview, because shown text may only grow. The first failure is kept and repeated
 * until reset. Once the answer is complete, finish checks that it still continues what was shown.
 */
#include "domain/assistant/grounding/answer_stream.hpp"

#include <algorithm>

#include "domain/assistant/grounding/figure_words.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"
#include "domain/assistant/grounding/rejection.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

constexpr std::size_t kStreamedParts = 20;
constexpr std::string_view kCallMembers[] = {"name", "arguments"};
constexpr std::string_view kAnswerMembers[] = {"kind", "parts"};
constexpr std::string_view kStreamProseMembers[] = {"kind", "source_ids", "text"};
constexpr std::string_view kStreamQuoteMembers[] = {"kind", "source_id"};
constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};

using Blocks = std::vector<da::AssistantAnswerBlock>;
using NoPreview = std::optional<Blocks>;

std::unexpected<WorkspaceError> stream_rejection(RejectionDetail detail) {
  return std::unexpected(unsupported_because(detail));
}

struct Token {
  std::size_t start;
  std::size_t end;
};

bool is_alnum(char32_t c) { return domain::is_alphabetic(c) || domain::is_numeric(c); }

bool has_ascii_digit(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when `word` has between `low` and `high` characters and begins `whole`.
bool short_prefix(std::string_view word, std::string_view whole, std::size_t low, std::size_t high) {
  return word.size() >= low && word.size() <= high && whole.starts_with(word);
}

bool prefix_of_any(std::string_view word, std::initializer_list<std::string_view> wholes) {
  return !word.empty() &&
         std::any_of(wholes.begin(), wholes.end(), [&](std::string_view whole) { return whole.starts_with(word); });
}

// The text cut right after its last character that is not alphabetic.
std::string_view without_open_word(std::string_view text) {
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = domain::decode_at(text, i);
    // decode_at has moved i past the character, so `keep` lands after it: "see the rev" gives "see
    // the ", and a text of letters alone gives nothing.
    if (!domain::is_alphabetic(c)) keep = i;
  }
  return text.substr(0, keep);
}

}  // namespace

// Rejects unknown and repeated names but not missing ones, which may still arrive.
Status check_fields(const PartialValue& value, std::span<const std::string_view> allowed) {
  if (!value.is_object()) return stream_rejection(RejectionDetail::ObjectShape);
  std::vector<std::string_view> seen;
  for (const auto& [name, member] : value.members) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() ||
        std::find(seen.begin(), seen.end(), name) != seen.end())
      return stream_rejection(RejectionDetail::ObjectFields);
    seen.push_back(name);
  }
  return {};
}

// Whether `next` can follow `previous` without taking anything back: blocks may be added, and only
// the last earlier block may gain text, unless it is a quotation. From "A", "B" to "A", "B c", "D"
// passes; any change to "A" fails.
bool extends(const Blocks& next, const Blocks& previous) {
  if (next.size() < previous.size()) return false;
  for (std::size_t k = 0; k < previous.size(); ++k) {
    const auto& before = previous[k];
    const auto& now = next[k];
    if (now.source_ids != before.source_ids || now.quotation != before.quotation) return false;
    if (now.text == before.text) continue;
    const bool last = k + 1 == previous.size();
    if (!last || before.quotation || !now.text.starts_with(before.text)) return false;
  }
  return true;
}

// Strips what surrounds the letters and digits and lowers the case: "(Weeks)," gives "weeks",
// while inner marks stay. Without any letter or digit, `first` stays at the size and `last` at 0,
// so the result is empty.
std::string normalized_word(std::string_view token) {
  std::size_t first = token.size();
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < token.size()) {
    const std::size_t at = i;
    if (is_alnum(domain::decode_at(token, i))) {
      first = std::min(first, at);
      last = i;
    }
  }
  if (first >= last) return {};
  return domain::to_lower(token.substr(first, last - first));
}

// Returns a prefix of `text`, as a view into it, that ends before a phrase which may still be
// forming. The rules look at no more than the last four words and the first match decides, so
// their order counts.
std::string_view stable_preview_text(std::string_view text) {
  std::size_t end = text.size();
  {
    std::size_t i = 0;
    std::size_t content_end = 0;
    while (i < text.size()) {
      const char32_t c = domain::decode_at(text, i);
      if (!domain::is_white_space(c)) content_end = i;
    }
    end = content_end;
  }
  const std::string_view trimmed = text.substr(0, end);
  std::vector<Token> tokens;
  {
    std::size_t i = 0;
    std::optional<std::size_t> start;
    while (i < trimmed.size()) {
      const std::size_t at = i;
      const bool space = domain::is_white_space(domain::decode_at(trimmed, i));
      if (!space && !start) start = at;
      if (space && start) {
        tokens.push_back({*start, at});
        start.reset();
      }
    }
    if (start) tokens.push_back({*start, trimmed.size()});
  }
  if (tokens.empty()) return trimmed;
  const std::size_t n = tokens.size();
  auto token = [&](std::size_t k) { return trimmed.substr(tokens[k].start, tokens[k].end - tokens[k].start); };
  // Cuts before the token's first letter or digit, so the space and any opening mark ahead of it
  // stay: "take (5" gives "take (".
  auto cut = [&](std::size_t k) {
    std::size_t i = tokens[k].start;
    while (i < tokens[k].end) {
      const std::size_t at = i;
      if (is_alnum(domain::decode_at(trimmed, i))) return trimmed.substr(0, at);
    }
    return trimmed.substr(0, tokens[k].end);
  };
  // The number may go on: "at 10" can become "at 10:30", so only "at " is returned.
  if (has_ascii_digit(token(n - 1))) return cut(n - 1);
  const std::string w = normalized_word(token(n - 1));
  if (w.empty()) return trimmed;
  if (w == "f" || w == "fo" || w == "for") return cut(n - 1);
  if (n == 1) return trimmed;
  const std::string p = normalized_word(token(n - 2));
  if (has_ascii_digit(token(n - 2))) {
    // "10 a" may become "10 am", so number and unit are held together, even a finished "10 am",
    // until another word follows.
    const bool unit = (w.size() <= 2 && prefix_of_any(w, {"am", "pm", "mg", "mcg", "ml"})) || w == "g" || w == "mcg";
    if (unit) return cut(n - 2);
    // After a number, three to nine letters that begin a month are held while the number stays:
    // "10 Janu" gives "10 ". Nine is the length of "september".
    if (w.size() >= 3 && w.size() <= 9 &&
        std::any_of(std::begin(kMonths), std::end(kMonths), [&](std::string_view m) { return m.starts_with(w); }))
      return cut(n - 1);
  }
  if (p == "for" && short_prefix(w, "your", 1, 4)) return cut(n - 2);
  const bool period = short_prefix(w, "day", 1, 3) || short_prefix(w, "week", 1, 4) || short_prefix(w, "month", 1, 5) ||
                      short_prefix(w, "year", 1, 4);
  // "twice a we" gives "twice a "; the period is released once a further word follows.
  if (period && (p == "a" || p == "per" || p == "time" || p == "times")) return cut(n - 1);
  // Here and in the next rule the cut goes back to "for", so no half of the phrase is shown:
  // "Notes for your rev" gives "Notes ".
  if (n >= 3 && normalized_word(token(n - 3)) == "for" && p == "your" &&
      prefix_of_any(w, {"review", "records", "reference", "attention", "next", "upcoming"}))
    return cut(n - 3);
  if (n >= 4 && normalized_word(token(n - 4)) == "for" && normalized_word(token(n - 3)) == "your" &&
      (p == "next" || p == "upcoming") && prefix_of_any(w, {"session", "appointment"}))
    return cut(n - 4);
  return trimmed;
}

// Keeps the first error and drops the preview, but leaves published_ alone so that reset can still
// report that something was shown.
WorkspaceError AnswerStream::fail(WorkspaceError error) {
  if (!failure_) failure_ = error;
  preview_.reset();
  return error;
}

// Three outcomes: blocks to show, an empty optional when nothing can be shown yet, or an error,
// which observe keeps until reset. The raw view serves to reject bad shapes early and to read text
// in progress; the settled view supplies the values that decisions rest on.
Result<std::optional<Blocks>> AnswerStream::blocks_of(std::string_view text,
                                                      std::span<const da::AssistantEvidence> evidence,
                                                      std::span<const da::AssistantCitation> citations) const {
  if (text.size() > kStreamedTextBytes) return stream_rejection(RejectionDetail::PrefixLimit);
  const auto raw = parse_partial(text, PartialView::Raw);
  if (!raw) return NoPreview();
  TRY_VOID(check_fields(*raw, kCallMembers));
  const auto settled = parse_partial(text, PartialView::Settled);
  if (!settled || !settled->is_object()) return NoPreview();
  const PartialValue* name = settled->field("name");
  if (!name || !name->is_complete_string() || name->text != kFinalAnswerTool || !raw->field("arguments"))
    return NoPreview();
  const PartialValue& raw_arguments = *raw->field("arguments");
  // The positional form is a valid answer: it is left to the final check, unpreviewed.
  if (raw_arguments.is_array()) return NoPreview();
  TRY_VOID(check_fields(raw_arguments, kAnswerMembers));
  const PartialValue* arguments = settled->field("arguments");
  const PartialValue* kind = arguments ? arguments->field("kind") : nullptr;
  if (!kind || !kind->is_complete_string()) return NoPreview();
  const auto answer_kind = answer_kind_from(kind->text);
  if (!answer_kind) return stream_rejection(RejectionDetail::AnswerKind);
  if (*answer_kind != AnswerKind::Sourced) {
    if (raw_arguments.field("parts")) return stream_rejection(RejectionDetail::FixedAnswerParts);
    return std::optional(
        Blocks{{std::nullopt, std::string(*fixed_reply(*answer_kind, flags_.ready_acknowledgement)), {}, false}});
  }
  const PartialValue* raw_parts = raw_arguments.field("parts");
  if (!raw_parts || !raw_parts->is_array()) return NoPreview();
  // Counted in the raw view, so a 21st part is rejected as soon as it appears there.
  if (raw_parts->elements.size() > kStreamedParts) return stream_rejection(RejectionDetail::PartLimit);
  const PartialValue* settled_parts = arguments->field("parts");
  std::vector<AnswerBlock> collected;
  const std::size_t count = settled_parts && settled_parts->is_array() ? settled_parts->elements.size() : 0;
  // Both views are walked by the same index. The first part that cannot be shown yet ends the
  // loop, so no later block appears ahead of it.
  for (std::size_t i = 0; i < count && i < raw_parts->elements.size(); ++i) {
    const PartialValue& part = settled_parts->elements[i];
    const PartialValue& raw_part = raw_parts->elements[i];
    if (raw_part.is_array()) break;
    const PartialValue* part_kind = part.field("kind");
    if (!part_kind || !part_kind->is_complete_string()) break;
    if (part_kind->text == "quote") {
      TRY_VOID(check_fields(raw_part, kStreamQuoteMembers));
      const PartialValue* source = part.field("source_id");
      // An open tag could still grow, "S1" into "S12", and name another source.
      if (!source || !source->is_complete_string()) break;
      collected.emplace_back(QuoteBlock{source->text});
      continue;
    }
    if (part_kind->text != "paragraph" && part_kind->text != "bullet")
      return stream_rejection(RejectionDetail::PartKind);
    TRY_VOID(check_fields(raw_part, kStreamProseMembers));
    const PartialValue* ids = part.field("source_ids");
    const PartialValue* raw_text = raw_part.field("text");
    if (!ids || !ids->is_array() || !raw_text || !raw_text->is_string()) break;
    const PartialValue* whole = part.field("text");
    const bool complete = whole && whole->is_complete_string();
    std::string block_text;
    if (complete) {
      block_text = whole->text;
    } else {
      std::string_view stable = stable_preview_text(raw_text->text);
      // With the audience check on, a last word of letters is dropped even if a space follows it,
      // because stable_preview_text has trimmed the end; addresses_reader then sees no half word.
      if (!flags_.skip_audience_check) stable = without_open_word(stable);
      // The words still to come may change what a figure near the end counts.
      stable = stable.substr(0, settled_figures(stable));
      block_text = std::string(stable);
    }
    if (domain::trim(block_text).empty()) break;
    std::vector<std::string> source_ids;
    for (const auto& id : ids->elements) {
      if (!id.is_string()) return stream_rejection(RejectionDetail::SourceIdType);
      source_ids.push_back(id.text);
    }
    if (!flags_.skip_audience_check) {
      // Comes before addresses_reader so that a copy of a source is withheld, not rejected. If the
      // source is "You slept well", the open text "You slept" may still become the copy and ends
      // the loop; "You slept badly" goes on to the check. The raw text is compared because
      // block_text may have lost its tail.
      if (auto copy = literal_reader_copy_source(source_ids, evidence, citations)) {
        const std::string_view written = domain::trim(raw_text->text);
        const std::string_view source = domain::trim(copy->text);
        if (complete ? written == source : source.starts_with(written)) break;
      }
      if (addresses_reader(block_text)) return stream_rejection(RejectionDetail::ProseAudience);
    }
    collected.emplace_back(
        ProseBlock{std::move(block_text), std::move(source_ids), part_kind->text == "bullet", !complete});
  }
  auto blocks = TRY(materialize(collected, evidence, citations, flags_.skip_audience_check, flags_.clients,
                                flags_.question, flags_.date_order));
  if (blocks.empty()) return NoPreview();
  return std::optional(std::move(blocks));
}

Result<std::optional<da::AssistantAnswerPreview>> AnswerStream::observe(
    std::string_view text, std::span<const da::AssistantEvidence> evidence,
    std::span<const da::AssistantCitation> citations) {
  if (failure_) return std::unexpected(*failure_);
  auto blocks = blocks_of(text, evidence, citations);
  if (!blocks) return std::unexpected(fail(std::move(blocks).error()));
  if (!*blocks) return std::optional<da::AssistantAnswerPreview>();
  Blocks next = std::move(**blocks);
  // A preview that does not extend the last one is a failure, and an equal one returns nothing, so
  // the caller hears only of growth. When blocks_of had nothing to show, preview_ was left as it
  // was.
  if (preview_) {
    if (!extends(next, *preview_)) return std::unexpected(fail(unsupported_because(RejectionDetail::PreviewChanged)));
    if (next == *preview_) return std::optional<da::AssistantAnswerPreview>();
  }
  preview_ = next;
  published_ = true;
  return std::optional(da::AssistantAnswerPreview{std::move(next)});
}

// Passes when there is no preview to contradict. It changes no state, so a mismatch found here is
// not kept as a failure.
Status AnswerStream::finish(const da::AssistantFinalAnswer& answer) const {
  if (failure_) return std::unexpected(*failure_);
  if (!preview_ || extends(answer.blocks, *preview_)) return {};
  return std::unexpected(unsupported_because(RejectionDetail::FinalChanged));
}

// Tells the caller whether any preview went out since the last reset, including one that a failure
// has dropped; the flag is therefore read before it is cleared.
bool AnswerStream::reset() {
  const bool was = published_;
  preview_.reset();
  failure_.reset();
  published_ = false;
  return was;
}

}  // namespace talvorin::domain::assistant::grounding
