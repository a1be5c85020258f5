/*
 * Turns the final-answer tool call into blocks ready to show, or rejects the whole answer at the
 * first rule it breaks. validate_response checks the call's name and sizes, parses its arguments
 * and hands the parts to materialize, which works out the permitted sources once and builds the
 * blocks in order. A quote takes its text from the evidence, while prose keeps the model's wording
 * and must pass the checks in prose_block. The term context and anchor readings live for one
 * materialize call and pass from block to block, so order matters. label_quotations and
 * answer_citations then work on the accepted answer.
 */
#include "domain/assistant/grounding/answer_validation.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "domain/assistant/grounding/anchors.hpp"
#include "domain/assistant/grounding/assertion_status.hpp"
#include "domain/assistant/grounding/source_text.hpp"
#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/assistant/grounding/transcript_evidence.hpp"
#include "domain/assistant/message_checks.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"
#include "domain/assistant/grounding/rejection.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// Applied in validate_response to sourced answers only: 20 parts pass, 21 are refused. materialize
// sets no limit on the count itself.
constexpr std::size_t kMaxBlocks = 20;
constexpr std::size_t kMaxProseSources = 8;
// Measured with char_count on the untrimmed text, before a bullet's "- " is added; exactly 2000
// still passes.
constexpr std::size_t kMaxProseChars = 2'000;

// The result points into the caller's span, or is null when no citation has the id. With repeated
// ids the first wins here, while source_permissions goes by the last.
const da::AssistantCitation* first_citation(std::span<const da::AssistantCitation> citations, std::string_view id) {
  for (const auto& citation : citations)
    if (citation.source_id == id) return &citation;
  return nullptr;
}

const da::AssistantEvidence* first_evidence(std::span<const da::AssistantEvidence> evidence, std::string_view id) {
  for (const auto& entry : evidence)
    if (entry.source_id == id) return &entry;
  return nullptr;
}

// The last evidence entry of each id counts.
std::map<std::string, const da::AssistantEvidence*> index_evidence(std::span<const da::AssistantEvidence> evidence) {
  // The map borrows the entries, so the evidence must outlive it; materialize keeps both for the
  // same call.
  std::map<std::string, const da::AssistantEvidence*> index;
  for (const auto& entry : evidence) index[entry.source_id] = &entry;
  return index;
}

// Binary search needs a sorted list. source_permissions fills its lists from std::set, which keeps
// them in order; a list built another way must be sorted first.
bool contains(const std::vector<std::string>& sorted, std::string_view id) {
  return std::binary_search(sorted.begin(), sorted.end(), id, std::less<>());
}

std::string_view role_label(ExcerptRole role) {
  return role == ExcerptRole::Unknown ? std::string_view("role not assigned") : as_str(role);
}

Result<da::AssistantAnswerBlock> quotation_block(const da::AssistantEvidence& evidence,
                                                 std::span<const da::AssistantCitation> citations) {
  // Record text shown as a quotation never reads as a tag, whatever form it was saved in.
  std::string text = neutral_record_text(evidence.text);
  for (const auto& citation : citations) {
    if (citation.source_id != evidence.source_id || citation.part != "transcript") continue;
    // A transcript that cannot be read fails the quotation instead of showing its raw stored form.
    const TranscriptExcerpt excerpt = TRY(transcript_excerpt(evidence.text));
    text = neutral_record_text(excerpt.speaker.name.value_or("Unnamed speaker")) + " (" +
           std::string(role_label(excerpt.speaker.role)) + "):\n" + neutral_record_text(excerpt.words);
    break;
  }
  // The heading stays empty here; label_quotations fills it later for blocks whose last field, the
  // quotation mark, is true.
  return da::AssistantAnswerBlock{std::nullopt, std::move(text), {evidence.source_id}, true};
}

// Looks for the start of a tag and needs no closing bracket: "<b" and "</" count, while "x < 5"
// and "<3" do not. The bound is written i + 1 < size because size - 1 would wrap around on empty
// text.
bool has_markup(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<') continue;
    const char next = text[i + 1];
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '!' || next == '/' || next == '?')
      return true;
  }
  return false;
}

// The first failing test names the rejection, so the order decides which detail is reported when
// several apply. An empty result means the form is acceptable.
std::optional<RejectionDetail> prose_form(std::string_view text) {
  if (domain::trim(text).empty()) return RejectionDetail::EmptyProse;
  if (domain::char_count(text) > kMaxProseChars) return RejectionDetail::LongProse;
  if (has_markup(text)) return RejectionDetail::ProseMarkup;
  // Look-alikes ("[Ｓ1]", "［S1］", "[Ѕ1]" with a Cyrillic letter, "[S\u200B1]") read as tags too.
  if (holds_inline_tag(text)) return RejectionDetail::InlineSourceTag;
  if (da::has_disallowed_control(text)) return RejectionDetail::ProseControl;
  return std::nullopt;
}

// Puts the label's date and the note version ahead of the text, so that prose may state them
// although the record's own words do not. A label with an ISO date on a note of version 3 gives
// the date, "note version 3" and the text on separate lines.
std::string anchor_context(const da::AssistantEvidence& evidence, std::span<const da::AssistantCitation> citations) {
  const auto* citation = first_citation(citations, evidence.source_id);
  if (!citation) return evidence.text;
  std::string prefix = first_iso_date(citation->label).value_or("");
  if (citation->note_version) {
    if (!prefix.empty()) prefix += '\n';
    prefix += "note version " + std::to_string(*citation->note_version);
  }
  return prefix.empty() ? evidence.text : prefix + "\n" + evidence.text;
}

// Runs the source checks first, then form, audience, figures, terms and assertions, and stops at
// the first failure. Trouble with ids is reported as an unknown source, trouble with the wording
// as unsupported with a detail.
Result<da::AssistantAnswerBlock> prose_block(const ProseBlock& block,
                                             const std::map<std::string, const da::AssistantEvidence*>& evidence,
                                             const da::AssistantSourcePermissions& permissions,
                                             std::span<const da::AssistantCitation> citations, bool skip_audience_check,
                                             std::span<const ClientRecords> clients, TermContext& terms,
                                             EvidenceAnchors& readings, DateOrder date_order) {
  // The set exposes repeats: ids S1, S1 give one distinct id against two listed, and the block is
  // refused.
  const std::set<std::string> distinct(block.source_ids.begin(), block.source_ids.end());
  if (block.source_ids.empty() || block.source_ids.size() > kMaxProseSources ||
      distinct.size() != block.source_ids.size())
    return std::unexpected(unknown_source());
  // Permitted ids come from the same evidence that was indexed, so an id that passes here is also
  // found in the lookups below.
  for (const auto& id : block.source_ids)
    if (!contains(permissions.prose_ids, id)) return std::unexpected(unknown_source());
  if (auto detail = prose_form(block.text)) return std::unexpected(unsupported_because(*detail));
  // Prose that speaks to the reader is accepted only as a full copy of its single source, ignoring
  // outer whitespace. It then becomes a quotation and returns early, so the figure, term and
  // assertion checks do not apply to it.
  if (!skip_audience_check && addresses_reader(block.text)) {
    if (block.source_ids.size() == 1) {
      auto it = evidence.find(block.source_ids[0]);
      if (it != evidence.end() && domain::trim(block.text) == domain::trim(it->second->text))
        return quotation_block(*it->second, citations);
    }
    return std::unexpected(unsupported_because(RejectionDetail::ProseAudience));
  }
  // These three lists run in parallel: index i in each belongs to the same source, so every pass
  // of the loop must push to all of them.
  std::vector<std::string> contexts;
  std::vector<std::optional<std::string>> dates;
  std::vector<std::string_view> about;
  for (const auto& id : block.source_ids) {
    auto it = evidence.find(id);
    if (it == evidence.end()) continue;
    contexts.push_back(anchor_context(*it->second, citations));
    const auto* citation = first_citation(citations, id);
    dates.push_back(citation ? first_iso_date(citation->label) : std::nullopt);
    const auto client = citation ? client_of_session(clients, citation->session_id) : std::nullopt;
    // A source without a citation, or whose session belongs to no listed client, gets an empty
    // name, which keeps the lists aligned.
    about.push_back(client ? std::string_view(clients[*client].name) : std::string_view());
  }
  std::vector<CitedText> cited;
  // A separate loop, run once contexts has stopped growing, because a push that reallocates would
  // invalidate views of the strings in it.
  for (std::size_t i = 0; i < contexts.size(); ++i) cited.push_back({contexts[i], dates[i], about[i]});
  // Unlike the term and assertion checks below, this one also applies to open blocks.
  if (!verify_anchors(without_asked_absent_figures(block.text, terms.question), cited, date_order, &readings))
    return std::unexpected(unsupported_because(RejectionDetail::AnchorMismatch));
  // Names and terms are anchors too: each must be held by a cited record, and a named client's
  // claims cite that client's records; the same correction round follows.
  std::vector<TermSource> sources;
  for (const auto& id : block.source_ids) {
    auto it = evidence.find(id);
    if (it == evidence.end()) continue;
    const auto* citation = first_citation(citations, id);
    // The label is joined to the text so that a term found only in the label still counts as held
    // by the source.
    sources.push_back({it->second->text + "\n" + (citation ? citation->label : std::string()),
                       citation ? citation->session_id : std::string()});
  }
  if (!block.open && terms_supported(block.text, sources, clients, terms).verdict != TermVerdict::Supported)
    return std::unexpected(unsupported_because(RejectionDetail::AnchorMismatch));
  // What the prose asserts of its findings (negated, possible, someone else's) must be what a
  // cited record asserts of them.
  std::vector<std::string_view> evidence_texts;
  for (const auto& id : block.source_ids)
    if (auto it = evidence.find(id); it != evidence.end()) evidence_texts.push_back(it->second->text);
  // Compares with the evidence text alone, without labels, dates or version lines.
  if (!block.open && !assertions_held(without_absent_words(block.text), evidence_texts))
    return std::unexpected(unsupported_because(RejectionDetail::AnchorMismatch));
  return da::AssistantAnswerBlock{std::nullopt, block.bullet ? "- " + block.text : block.text, block.source_ids, false};
}

// Lower-case words outside quotations.
std::vector<std::string> unquoted_words(std::string_view text) {
  // Straight marks toggle, while a curly quotation ends only at its curly closing mark, so a
  // straight mark inside it changes nothing. The text: He said "call your doctor" to you, yields
  // he, said, to, you.
  enum class Quote { None, Straight, Curly };
  Quote state = Quote::None;
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  domain::for_each_code_point(text, [&](char32_t c) {
    if (c == U'"' && state != Quote::Curly) {
      state = state == Quote::None ? Quote::Straight : Quote::None;
      return;
    }
    if (c == U'\u201C' && state == Quote::None) {
      state = Quote::Curly;
      return;
    }
    if (c == U'\u201D' && state == Quote::Curly) {
      state = Quote::None;
      return;
    }
    if (state != Quote::None) return;
    // Anything but a letter ends a word, apostrophes included: "you're" gives "you" and "re", so
    // the contraction is still noticed. Above ASCII, U+00AA is the first alphabetic code point,
    // which spares the table lookup below it.
    const bool letter =
        (c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) || (c >= 0xAA && domain::is_alphabetic(c));
    if (letter) {
      word += domain::lower_char(c);
    } else {
      flush();
    }
  });
  if (state == Quote::None) flush();
  return words;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), word) != options.end();
}

}  // namespace

// Text of 28 bytes or fewer, a missing prefix and an unreadable remainder all give the same
// unsupported error. The prefix is cut off before the rest is read.
Result<TranscriptExcerpt> transcript_excerpt(std::string_view evidence_text) {
  if (evidence_text.size() <= 28 || !evidence_text.starts_with(kExcerptPrefix)) return std::unexpected(unsupported());
  auto excerpt = read_transcript_excerpt(evidence_text.substr(kExcerptPrefix.size()));
  if (!excerpt) return std::unexpected(unsupported());
  return std::move(*excerpt);
}

// Evidence that no citation names, or a transcript that cannot be read, gets no permission at all.
// A transcript whose speaker has no assigned role may be quoted but may not back prose, so the
// prose ids are always a subset of the quote ids.
da::AssistantSourcePermissions source_permissions(std::span<const da::AssistantEvidence> evidence,
                                                  std::span<const da::AssistantCitation> citations) {
  std::map<std::string, const da::AssistantCitation*> cited;
  for (const auto& citation : citations) cited[citation.source_id] = &citation;
  std::set<std::string> quote;
  std::set<std::string> prose;
  for (const auto& entry : evidence) {
    auto it = cited.find(entry.source_id);
    if (it == cited.end()) continue;
    bool may_back_prose = true;
    if (it->second->part == "transcript") {
      auto excerpt = transcript_excerpt(entry.text);
      if (!excerpt) continue;
      may_back_prose = excerpt->speaker.role != ExcerptRole::Unknown;
    }
    quote.insert(entry.source_id);
    if (may_back_prose) prose.insert(entry.source_id);
  }
  return {{quote.begin(), quote.end()}, {prose.begin(), prose.end()}};
}

// Each second-person word is judged by its neighbours, and one that fits no exception settles the
// answer. "Your sleep improved" addresses the reader; "notes for your review" does not.
bool addresses_reader(std::string_view text) {
  const auto words = unquoted_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!one_of(w, {"you", "your", "yours", "yourself", "yourselves"})) continue;
    // Past the end this gives an empty word, which matches no option, so the look-ahead needs no
    // bounds checks.
    auto at = [&](std::size_t k) -> std::string_view { return k < words.size() ? std::string_view(words[k]) : ""; };
    if (w == "your" && i > 0 && words[i - 1] == "for") {
      if (one_of(at(i + 1), {"review", "records", "reference", "attention"})) continue;
      // Needs both following words: "for your next session" is let through, "for your next step"
      // is not.
      if (one_of(at(i + 1), {"next", "upcoming"}) && one_of(at(i + 2), {"appointment", "session"})) continue;
    }
    // Covers "discussed with you" and the like. It excuses this one occurrence only; a later "you"
    // is still examined.
    if (w == "you" && i >= 2 && words[i - 1] == "with" &&
        one_of(words[i - 2], {"shared", "agreed", "raised", "worked", "explored", "discussed"}))
      continue;
    return true;
  }
  return false;
}

std::optional<da::AssistantEvidence> literal_reader_copy_source(std::span<const std::string> source_ids,
                                                                std::span<const da::AssistantEvidence> evidence,
                                                                std::span<const da::AssistantCitation> citations) {
  // With several sources there is no single text to copy, so the exception in prose_block could
  // not apply.
  if (source_ids.size() != 1 || evidence.empty()) return std::nullopt;
  const auto* entry = first_evidence(evidence, source_ids[0]);
  if (!entry || !addresses_reader(entry->text)) return std::nullopt;
  if (!contains(source_permissions(evidence, citations).prose_ids, source_ids[0])) return std::nullopt;
  return *entry;
}

Result<std::vector<da::AssistantAnswerBlock>> materialize(std::span<const AnswerBlock> blocks,
                                                          std::span<const da::AssistantEvidence> evidence,
                                                          std::span<const da::AssistantCitation> citations,
                                                          bool skip_audience_check,
                                                          std::span<const ClientRecords> clients,
                                                          std::string_view question, DateOrder date_order) {
  const da::AssistantSourcePermissions permissions = source_permissions(evidence, citations);
  const auto indexed = index_evidence(evidence);
  std::vector<da::AssistantAnswerBlock> out;
  // "She" in one block goes on about the client the block before named.
  TermContext terms{std::string(question), {}};
  EvidenceAnchors readings;
  for (const auto& block : blocks) {
    if (const auto* quote = std::get_if<QuoteBlock>(&block)) {
      auto it = indexed.find(quote->source_id);
      // Quotes are checked against the wider quote list, so a transcript with an unassigned
      // speaker passes here though prose could not cite it.
      if (it == indexed.end() || !contains(permissions.quote_ids, quote->source_id))
        return std::unexpected(unknown_source());
      out.push_back(TRY(quotation_block(*it->second, citations)));
    } else {
      out.push_back(TRY(prose_block(std::get<ProseBlock>(block), indexed, permissions, citations, skip_audience_check,
                                    clients, terms, readings, date_order)));
    }
  }
  // Limits the blocks' joined text, since blocks that are acceptable one by one can be too long
  // together.
  if (da::answer_text(out).size() > da::kMessageByteLimit) return std::unexpected(unsupported());
  return out;
}

Result<da::AssistantFinalAnswer> validate_response(std::string_view raw_text, const da::ToolCallRecord& call,
                                                   std::span<const da::AssistantEvidence> evidence,
                                                   std::span<const da::AssistantCitation> citations,
                                                   AnswerFlags flags) {
  // Sizes are checked before parsing, so oversized arguments never reach read_answer.
  if (call.name != kFinalAnswerTool || raw_text.size() > da::kMessageByteLimit ||
      call.arguments.size() > kAnswerArgumentBytes)
    return std::unexpected(unsupported());
  auto answer = read_answer(call.arguments);
  if (!answer) return std::unexpected(invalid_schema());
  const auto reply = fixed_reply(answer->kind, flags.ready_acknowledgement);
  // Blank text beside the call is ignored. Other text is accepted only with ready_acknowledgement
  // set and a kind other than sourced, and must then pass the message checks.
  if (!domain::trim(raw_text).empty()) {
    if (!flags.ready_acknowledgement || answer->kind == AnswerKind::Sourced) return std::unexpected(rejected());
    if (!da::validate_message_text(raw_text)) return std::unexpected(unsupported());
  }
  if (answer->kind == AnswerKind::Sourced && (answer->parts.empty() || answer->parts.size() > kMaxBlocks))
    return std::unexpected(unsupported());
  std::vector<da::AssistantAnswerBlock> blocks;
  // The fixed reply comes first, carries no sources and is not counted against kMaxBlocks.
  if (reply) blocks.push_back(da::AssistantAnswerBlock{std::nullopt, std::string(*reply), {}, false});
  auto materialized = TRY(materialize(answer->parts, evidence, citations, flags.skip_audience_check, flags.clients,
                                      flags.question, flags.date_order));
  blocks.insert(blocks.end(), materialized.begin(), materialized.end());
  // materialize measured its blocks without the fixed reply, so the complete list is measured
  // again.
  if (da::answer_text(blocks).size() > da::kMessageByteLimit) return std::unexpected(unsupported());
  return da::AssistantFinalAnswer{std::string(raw_text), call, std::move(blocks)};
}

// Changes the answer in place. A quotation without exactly one source, or whose source has no
// citation, loses any heading it had; prose blocks are left alone. The headings are already
// written when the size check fails.
Status label_quotations(da::AssistantFinalAnswer& answer, std::span<const da::AssistantCitation> citations) {
  for (auto& block : answer.blocks) {
    if (!block.quotation) continue;
    const auto* citation = block.source_ids.size() == 1 ? first_citation(citations, block.source_ids[0]) : nullptr;
    block.heading = citation ? std::optional<std::string>(neutral_record_text(citation->label)) : std::nullopt;
  }
  // validate_response measured the answer before these headings existed, so the limit has to be
  // checked again.
  if (da::answer_text(answer.blocks).size() > da::kMessageByteLimit) return std::unexpected(unsupported());
  return {};
}

std::vector<da::AssistantCitation> answer_citations(const da::AssistantFinalAnswer& answer,
                                                    std::span<const da::AssistantCitation> citations) {
  // Collecting ids in a set means a source named by several blocks does not repeat its citation.
  // An id without a citation adds nothing and raises no error.
  std::set<std::string> used;
  for (const auto& block : answer.blocks) used.insert(block.source_ids.begin(), block.source_ids.end());
  std::vector<da::AssistantCitation> out;
  for (const auto& citation : citations)
    if (used.contains(citation.source_id)) out.push_back(citation);
  return out;
}

}  // namespace talvorin::domain::assistant::grounding
