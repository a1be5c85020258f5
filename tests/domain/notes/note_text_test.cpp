/*
 * Checks how an editor document is flattened to plain text and how that text is divided among the
 * sections of a note format. Small node trees are built by the helpers and compared with exact
 * strings, so each newline counts. The section split reuses the searchable spelling for its bodies
 * and takes the headings as boundaries, leaving their words out of the result.
 */
#include "domain/notes/note_text.hpp"

#include <gtest/gtest.h>

#include "domain/notes/summary_output.hpp"

namespace talvorin::domain::notes {
namespace {

using notes::NoteFormat;
using notes::summary::EditorMark;
using notes::summary::NodeKind;

// Keeps the strings as separate text nodes within one paragraph, which lets a case show that
// neighbouring texts are joined without a separator: "b" and "c" give "bc".
EditorNode text_paragraph(std::vector<std::string> texts) {
  std::vector<EditorNode> content;
  for (auto& t : texts) content.push_back(EditorNode::text_node(std::move(t)));
  return EditorNode::paragraph(std::move(content));
}

EditorNode list_of(std::vector<std::string> texts) {
  return EditorNode::container(NodeKind::BulletList, notes::summary::bullets(texts));
}

TEST(PlainText, WritesEachKindInBothModes) {
  struct Case {
    const char* name;
    EditorNode node;
    std::string searchable;
    std::string compact;
  };
  // A paragraph or heading ends with two newlines in searchable text and one in compact text, even
  // when it is empty. Task boxes appear only in searchable text, bullets in neither, and a hard
  // break is a single newline in both.
  const Case kCases[] = {
      {"heading and paragraph of two texts",
       EditorNode::doc({notes::summary::heading("A"), text_paragraph({"b", "c"})}), "A\n\nbc\n\n", "A\nbc\n"},
      {"bullet list", EditorNode::doc({list_of({"x", "y"})}), "x\n\ny\n\n", "x\ny\n"},
      {"task list",
       EditorNode::doc({EditorNode::container(NodeKind::TaskList,
                                              {EditorNode::task_item(true, {notes::summary::paragraph("x")}),
                                               EditorNode::task_item(false, {notes::summary::paragraph("y")})})}),
       "[x] x\n\n[ ] y\n\n", "x\ny\n"},
      {"hard break",
       EditorNode::doc({EditorNode::paragraph(
           std::vector<EditorNode>{EditorNode::text_node("a"), EditorNode::hard_break(), EditorNode::text_node("b")})}),
       "a\nb\n\n", "a\nb\n"},
      {"marks ignored, nothing trimmed",
       EditorNode::doc({EditorNode::paragraph(
           std::vector<EditorNode>{EditorNode::text_node("  a ", std::vector<EditorMark>{EditorMark::bold()})})}),
       "  a \n\n", "  a \n"},
      {"empty paragraph", EditorNode::doc({EditorNode::paragraph()}), "\n\n", "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchable_document(c.node), c.searchable);
    // Declared inside the loop so that no text carries over from the previous case.
    std::string compact;
    append(c.node, compact, TextMode::Compact);
    EXPECT_EQ(compact, c.compact);
  }
}

NoteFormat two_section_format() {
  // Works on a copy of the built-in format, so dropping the last section affects only this test.
  NoteFormat format = *notes::builtin_format("dap");
  format.sections.pop_back();  // Data, Assessment
  return format;
}

TEST(SectionSplit, FollowsTheFormatExactly) {
  const NoteFormat format = two_section_format();
  const auto h = [](std::string t) { return notes::summary::heading(std::move(t)); };
  struct Case {
    const char* name;
    EditorNode document;
    // nullopt means the document does not follow the format at all; there is no partial result, as
    // the missing section case shows.
    std::optional<std::vector<std::pair<std::string, std::string>>> texts;
  };
  // These three headings each differ from a matching "Data" heading in one property, so a refusal
  // can be traced to that property alone.
  EditorNode bold_heading = h("Data");
  bold_heading.content->front().marks = std::vector<EditorMark>{EditorMark::bold()};
  EditorNode empty_marks_heading = h("Data");
  // A mark list that is present but empty differs from an unset one in memory, yet the heading
  // must still match.
  empty_marks_heading.content->front().marks = std::vector<EditorMark>{};
  EditorNode level_two = h("Data");
  level_two.level = 2;
  // Results are keyed by section key ("data") although the document carries the title ("Data"). A
  // section without a body stays in the list with an empty string, so the entries keep lining up
  // with the format. One extra, missing or swapped heading, or text before the first heading,
  // voids the whole split.
  const Case kCases[] = {
      {"split", EditorNode::doc({h("Data"), notes::summary::paragraph("d"), h("Assessment"), list_of({"a", "b"})}),
       std::vector<std::pair<std::string, std::string>>{{"data", "d\n\n"}, {"assessment", "a\n\nb\n\n"}}},
      {"empty section between headings", EditorNode::doc({h("Data"), h("Assessment"), notes::summary::paragraph("a")}),
       std::vector<std::pair<std::string, std::string>>{{"data", ""}, {"assessment", "a\n\n"}}},
      {"empty marks count as none", EditorNode::doc({empty_marks_heading, h("Assessment")}),
       std::vector<std::pair<std::string, std::string>>{{"data", ""}, {"assessment", ""}}},
      {"paragraph before the first heading",
       EditorNode::doc({notes::summary::paragraph("x"), h("Data"), h("Assessment")}), std::nullopt},
      {"headings out of order", EditorNode::doc({h("Assessment"), h("Data")}), std::nullopt},
      {"level-2 heading", EditorNode::doc({level_two, h("Assessment")}), std::nullopt},
      {"bold heading text", EditorNode::doc({bold_heading, h("Assessment")}), std::nullopt},
      {"extra heading", EditorNode::doc({h("Data"), h("Other"), h("Assessment")}), std::nullopt},
      {"heading beyond the last section", EditorNode::doc({h("Data"), h("Assessment"), h("Plan")}), std::nullopt},
      {"missing section", EditorNode::doc({h("Data")}), std::nullopt},
      {"empty doc", EditorNode::doc(), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchable_sections(format, c.document), c.texts);
  }
}

}  // namespace
}  // namespace talvorin::domain::notes
