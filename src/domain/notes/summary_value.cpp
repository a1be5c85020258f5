/*
 * Both entry points read one shape, an object that opens with "kind" and then holds an array of
 * text-and-cite elements for each section, and turn it into a heading and a body for each section
 * of the format. The finished path is strict: read_section checks and cleans the elements while
 * the evidence counts and the citation total run on from section to section, and section_body then
 * builds the nodes. The preview path skips what is not yet complete, takes no citations and stops
 * only for repeated members or a broken limit. Both pass the built document through
 * validate_document before handing it out.
 */
#include "domain/notes/summary_value.hpp"

#include "domain/notes/document_checks.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::summary {

using notes::EvidenceSource;
using notes::NoteFormat;
using notes::SectionKind;
using notes::SectionSpec;

namespace {

constexpr std::size_t kProseElements = 80;
constexpr std::size_t kListElements = 12;
constexpr std::size_t kProseChars = 4000;
constexpr std::size_t kListChars = 512;
// Equal to the limit for one prose statement, so a single statement may use up the whole section's
// allowance.
constexpr std::size_t kProseTotal = 4000;
constexpr std::size_t kSourcesPerStatement = 2;
// Counted over the whole draft, not per section: 40 statements with two sources each use it up,
// and later statements keep their text but get no sources.
constexpr std::size_t kSourcesPerDraft = 80;

std::size_t element_limit(SectionKind kind) { return kind == SectionKind::List ? kListElements : kProseElements; }
std::size_t statement_limit(SectionKind kind) { return kind == SectionKind::List ? kListChars : kProseChars; }

struct Statement {
  std::string text;
  std::vector<EvidenceSource> sources;
};

// Takes the statements by value because their text and sources are moved into the nodes. A section
// with no statements becomes an empty paragraph, so its heading still has a body.
EditorNode section_body(SectionKind kind, std::vector<Statement> statements) {
  if (statements.empty()) return EditorNode::paragraph();
  const auto node = [](Statement& s) {
    return EditorNode::text_node(std::move(s.text),
                                 std::vector<EditorMark>{EditorMark::evidence(std::move(s.sources))});
  };
  if (kind == SectionKind::Prose) {
    std::vector<EditorNode> content;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      // The joining space is a node of its own without an evidence mark, so a mark covers just its
      // statement's text. Three statements give five nodes.
      if (i > 0) content.push_back(EditorNode::text_node(" "));
      content.push_back(node(statements[i]));
    }
    return EditorNode::paragraph(std::move(content));
  }
  std::vector<EditorNode> items;
  for (Statement& s : statements) {
    // Each list statement is wrapped as a paragraph inside a list item, and the items together
    // form one bullet list.
    std::vector<EditorNode> paragraph_content{node(s)};
    items.push_back(EditorNode::container(
        NodeKind::ListItem, std::vector<EditorNode>{EditorNode::paragraph(std::move(paragraph_content))}));
  }
  return EditorNode::container(NodeKind::BulletList, std::move(items));
}

// One section of a finished draft; adds the statements' citations to the counts.
std::expected<std::vector<Statement>, SummaryOutputError> read_section(const ModelValue& array,
                                                                       const SectionSpec& section,
                                                                       const notes::SourceLabels& labels,
                                                                       notes::EvidenceCounts& counts,
                                                                       std::size_t& draft_sources) {
  if (!array.is_array()) return std::unexpected(SummaryOutputError::Schema);
  if (array.items.size() > element_limit(section.kind)) return std::unexpected(SummaryOutputError::Bounds);
  std::vector<Statement> kept;
  // Length of the section as it would read when joined, spaces included: statements of 10 and 5
  // characters give 10, then 10 + 5 + 1 = 16.
  std::size_t running = 0;
  for (const ModelValue& element : array.items) {
    // Exactly two members, one "text" and one "cite" in either order. A doubled name fails the
    // name test too, which is why both lookups below can be dereferenced without a null check.
    if (!element.is_object() || element.members.size() != 2) return std::unexpected(SummaryOutputError::Schema);
    const bool names_ok = (element.members[0].first == "text" && element.members[1].first == "cite") ||
                          (element.members[0].first == "cite" && element.members[1].first == "text");
    if (!names_ok) return std::unexpected(SummaryOutputError::Schema);
    const ModelValue& text = *element.find("text");
    const ModelValue& cite = *element.find("cite");
    if (!text.is_string() || !cite.is_array()) return std::unexpected(SummaryOutputError::Schema);
    const std::string_view trimmed = domain::trim(text.text);
    // A blank element without citations is dropped and not counted, but its raw text must still
    // pass the limit, so a huge run of spaces is refused. A blank element that does cite something
    // falls through and is refused.
    if (trimmed.empty() && cite.items.empty()) {
      if (!safe_text(text.text, statement_limit(section.kind))) return std::unexpected(SummaryOutputError::Bounds);
      continue;
    }
    if (trimmed.empty() || !safe_text(trimmed, statement_limit(section.kind))) {
      return std::unexpected(SummaryOutputError::Bounds);
    }
    running += domain::char_count(trimmed) + (running != 0 ? 1 : 0);
    // Just prose has a limit on the total; a list is held by its element count and the limit per
    // statement.
    if (section.kind == SectionKind::Prose && running > kProseTotal) return std::unexpected(SummaryOutputError::Bounds);
    Statement statement{std::string(trimmed), {}};
    for (const ModelValue& label : cite.items) {
      // A label that is not a string is handled like one that names no source. Bad citations never
      // refuse the draft: they are left out and counted, and the statement stays.
      const EvidenceSource* source = label.is_string() ? labels.find(label.text) : nullptr;
      if (source == nullptr || !source->is_well_formed()) {
        ++counts.unknown_citations;
        // Unknown citations go into both counters, so the dropped count includes them.
        ++counts.dropped_citations;
        continue;
      }
      // Compares the sources, not the labels, so two labels that lead to equal sources are kept
      // once.
      bool repeated = false;
      for (const EvidenceSource& s : statement.sources) repeated = repeated || s == *source;
      // With three different sources cited, the first two are kept and the third is counted as
      // dropped.
      if (statement.sources.size() >= kSourcesPerStatement || draft_sources >= kSourcesPerDraft || repeated) {
        ++counts.dropped_citations;
        continue;
      }
      statement.sources.push_back(*source);
      ++draft_sources;
    }
    ++counts.statements;
    if (!statement.sources.empty()) ++counts.cited_statements;
    kept.push_back(std::move(statement));
  }
  return kept;
}

}  // namespace

std::expected<ValidatedSummary, SummaryOutputError> validate_summary_value(std::string_view output,
                                                                           const ModelValue& value,
                                                                           const notes::SourceLabels& labels,
                                                                           const NoteFormat& format) {
  // This comes before the positional checks below, which take each member by its place.
  if (!value.is_object() || value.has_repeated_member()) return std::unexpected(SummaryOutputError::Schema);
  const auto& members = value.members;
  // This answer must consist of "kind" alone; extra members make it fail the draft check below. It
  // yields no document and empty counts.
  if (members.size() == 1 && members[0].first == "kind" && members[0].second.is_string() &&
      members[0].second.text == "noRelevantInformation") {
    return ValidatedSummary{std::string(output), format, std::nullopt, {}};
  }
  // A format with two sections needs exactly three members: "kind" first, then the two arrays. The
  // size test comes first, so members[0] exists when it is read.
  if (members.size() != format.sections.size() + 1 || members[0].first != "kind" || !members[0].second.is_string() ||
      members[0].second.text != "draft") {
    return std::unexpected(SummaryOutputError::Schema);
  }
  notes::EvidenceCounts counts;
  std::size_t draft_sources = 0;
  std::vector<EditorNode> content;
  for (std::size_t s = 0; s < format.sections.size(); ++s) {
    const SectionSpec& section = format.sections[s];
    // Sections are matched by position, offset by one for "kind", so the right keys in the wrong
    // order are refused.
    const auto& [name, array] = members[s + 1];
    if (name != section.key) return std::unexpected(SummaryOutputError::Schema);
    auto statements = read_section(array, section, labels, counts, draft_sources);
    if (!statements) return std::unexpected(statements.error());
    content.push_back(heading(section.title));
    content.push_back(section_body(section.kind, std::move(*statements)));
  }
  // Single sections may be empty, but a draft in which no section kept a statement is refused.
  if (counts.statements == 0) return std::unexpected(SummaryOutputError::Empty);
  EditorNode document = EditorNode::doc(std::move(content));
  if (!validate_document(document)) return std::unexpected(SummaryOutputError::Schema);
  return ValidatedSummary{std::string(output), format, std::move(document), counts};
}

// An answer whose first member is not yet a complete "draft" kind gives nothing to show, not an
// error. That includes the "nothing relevant" answer, which has no preview.
StreamedDocument stream_document_value(const ModelValue& value, const NoteFormat& format) {
  if (!value.is_object()) return std::monostate{};
  if (value.has_repeated_member()) return SummaryOutputError::Schema;
  const auto& members = value.members;
  if (members.empty() || members[0].first != "kind" || !members[0].second.is_string() ||
      members[0].second.text != "draft") {
    return std::monostate{};
  }
  std::vector<EditorNode> content;
  bool any_entry = false;
  for (const SectionSpec& section : format.sections) {
    // Looked up by name, so the preview follows the format's order and a section that has not
    // arrived yet gets no heading.
    const ModelValue* array = value.find(section.key);
    if (array == nullptr || !array->is_array()) continue;
    if (array->items.size() > element_limit(section.kind)) return SummaryOutputError::Bounds;
    std::vector<std::string> entries;
    std::size_t running = 0;
    for (const ModelValue& element : array->items) {
      // Elements without a usable text are skipped, since the last one may still be in the middle
      // of being written.
      if (!element.is_object() || element.members.empty()) continue;
      const ModelValue* text = element.find("text");
      if (text == nullptr || !text->is_string()) continue;
      const std::string_view trimmed = domain::trim(text->text);
      if (trimmed.empty()) continue;
      // Text over a limit ends the preview with an error right away, because more output cannot
      // make it shorter.
      if (!safe_text(trimmed, statement_limit(section.kind))) return SummaryOutputError::Bounds;
      // Counts the joining space as the finished path does, so both apply the prose total to the
      // same length.
      running += domain::char_count(trimmed) + (entries.empty() ? 0 : 1);
      if (section.kind == SectionKind::Prose && running > kProseTotal) return SummaryOutputError::Bounds;
      entries.emplace_back(trimmed);
    }
    any_entry = any_entry || !entries.empty();
    content.push_back(heading(section.title));
    // The array has started but holds no text yet, so the heading is shown above an empty
    // paragraph.
    if (entries.empty()) {
      content.push_back(paragraph(""));
    } else if (section.kind == SectionKind::List) {
      content.push_back(EditorNode::container(NodeKind::BulletList, bullets(entries)));
    } else {
      std::string joined;
      // With no citations to mark, prose can be one plain string here instead of a node per
      // statement.
      for (const std::string& entry : entries) joined += (joined.empty() ? "" : " ") + entry;
      content.push_back(paragraph(std::move(joined)));
    }
  }
  // Headings alone are not worth showing; at least one section must have text.
  if (!any_entry) return std::monostate{};
  EditorNode document = EditorNode::doc(std::move(content));
  // A preview that fails the document check counts as nothing to show, while the finished path
  // reports a schema error for it.
  if (!validate_document(document)) return std::monostate{};
  return document;
}

}  // namespace talvorin::domain::notes::summary
