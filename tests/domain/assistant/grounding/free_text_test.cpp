// Free-text output: source tags kept only for the turn's citations, and general answers.
#include <gtest/gtest.h>

#include "domain/assistant/grounding/free_text.hpp"
#include "domain/assistant/grounding/rejection.hpp"
#include "tests/domain/assistant/grounding/answer_fixture.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

TEST(CitationCleaning, Table) {
  // Only S1 and S2 are known, so "[S9]" stands for a well-formed tag that cites nothing in the
  // turn.
  const std::vector<da::AssistantCitation> known{testing::citation("S1", "a", "note"),
                                                 testing::citation("S2", "b", "note")};
  // When with_known is false the same text is cleaned against an empty list. The cited ids are
  // expected in order of first use and without repeats: "[S2] then [S1]" gives S2, S1, and a
  // second "[S2]" adds nothing.
  struct Case {
    const char* text;
    bool with_known;
    const char* want;
    std::vector<std::string> cited;
    std::uint64_t removed;
  };
  // A removed tag takes only its own characters, so "as noted [S9] here" keeps both spaces around
  // the gap. "[S1, S2]" counts as one removal, and "[S01]" goes although S1 is known. Brackets
  // that do not form a tag, such as "[Session 2]" or an unclosed "[S1", stay and are not counted.
  const Case cases[] = {
      {"no tags here", true, "no tags here", {}, 0},
      {"as noted [S2].", true, "as noted [S2].", {"S2"}, 0},
      {"[S2] and again [S2]", true, "[S2] and again [S2]", {"S2"}, 0},
      {"[S2] then [S1]", true, "[S2] then [S1]", {"S2", "S1"}, 0},
      {"as noted [S9] here", true, "as noted  here", {}, 1},
      {"[S1, S2]", true, "", {}, 1},
      {"[S] [s1] [ S1] [Session 2] [1] []", true, "[S] [s1] [ S1] [Session 2] [1] []", {}, 0},
      {"[S01]", true, "", {}, 1},
      {"[S1] known", false, " known", {}, 1},
      {"tail [S1", true, "tail [S1", {}, 0},
      {"[[S1]]", true, "[[S1]]", {}, 0},
      // Look-alikes of a tag go, even of a known one: they are no citation.
      {"as noted \uFF3BS2\uFF3D.", true, "as noted .", {}, 1},
      {"as noted [\u04052] and [S2].", true, "as noted  and [S2].", {"S2"}, 1},
      {"as noted [S\u200B2].", true, "as noted .", {}, 1},
      {"as noted \u3010S2\u3011 here", true, "as noted  here", {}, 1},
      {"caf\u00E9 [\u00E9] \uFF3Bnote\uFF3D", true, "caf\u00E9 [\u00E9] \uFF3Bnote\uFF3D", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cleaned =
        verify_and_clean_citations(c.text, c.with_known ? known : std::vector<da::AssistantCitation>{});
    EXPECT_EQ(cleaned.text, c.want);
    std::vector<std::string> cited;
    // Only the ids are compared, but as a sequence, so a change of order fails the row.
    for (const auto& citation : cleaned.cited) cited.push_back(citation.source_id);
    EXPECT_EQ(cited, c.cited);
    EXPECT_EQ(cleaned.removed, c.removed);
  }
}

// The same text is judged twice, as a finished answer and as a preview of one still growing, and
// the two may differ. "Hello <|im" is invalid when finished, while its preview shows "Hello " and
// holds back the ending that could become a marker.
TEST(GeneralText, ValidateAndPreviewTable) {
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::string> preview;  // nothing: refused
  };
  // The first two rows fix the limit: 48'000 characters pass and one more is refused by both
  // functions. "a < 5" and "x <= y" are accepted as comparisons, but "a < b" is refused. Blank
  // text is invalid as an answer, yet its preview is merely empty and not an error.
  const Case cases[] = {
      {std::string(48'000, 'a'), true, std::string(48'000, 'a')},
      {std::string(48'001, 'a'), false, std::nullopt},
      {"Sleep hygiene helps. <", true, "Sleep hygiene helps. "},
      {"Use <str", true, "Use "},
      {"x <= y", true, "x <= y"},
      {"a < b", false, std::nullopt},
      {"a < b and c", false, std::nullopt},
      {"a < 5", true, "a < 5"},
      {"See [S", true, "See "},
      {"See [S1", false, "See "},
      {"See [S1] now", false, std::nullopt},
      {"See [S1]", false, std::nullopt},
      {"see [x]", true, "see [x]"},
      // Look-alike tags read as tags.
      {"See \uFF3BS1\uFF3D now", false, std::nullopt},
      {"See [\u04051] now", false, std::nullopt},
      {"See [\uFF33"
       "1] now",
       false, std::nullopt},
      {"<think>plan</think>", false, std::nullopt},
      {"Hello <|im", false, "Hello "},
      {"a <| b", false, "a "},
      {"a <|im_end|> b", false, std::nullopt},
      {"line\rbreak", false, std::nullopt},
      {"form\ffeed", false, std::nullopt},
      {"tab\tand\nline", true, "tab\tand\nline"},
      {"   ", false, ""},
      {"<div class=x>", false, std::nullopt},
      {"<br/>", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters because the two longest rows would otherwise flood the
    // output.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(validate_general_text(c.text).has_value(), c.valid);
    auto preview = preview_general_text(c.text);
    if (!c.preview) {
      ASSERT_FALSE(preview.has_value());
      EXPECT_EQ(preview.error().message(), kInvalidResponse);
      EXPECT_EQ(preview.error().code(), WorkspaceErrorCode::ModelUnavailable);
    } else {
      // Stops before the value is read, since a refused preview has none to compare.
      ASSERT_TRUE(preview.has_value());
      EXPECT_EQ(std::string(*preview), *c.preview);
    }
  }
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
