// Scripted final-answer calls through the whole-answer checks; quotation headings and the
// citations an accepted answer uses; the final-answer tool's definition and reading.
#include <gtest/gtest.h>

#include "tests/domain/assistant/grounding/answer_fixture.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

using testing::Verdict;

// Puts a result into the same shape as the fixture's expected verdicts, so that accepted and
// rejected answers compare field by field. Success fills only the text, rendered by answer_text;
// failure leaves the text empty and fills the message and the correction, which may itself be
// empty.
Verdict verdict_of(const Result<da::AssistantFinalAnswer>& result) {
  if (result) return {da::answer_text(result->blocks), std::nullopt, std::nullopt};
  return {std::nullopt, result.error().message(), result.error().assistant_correction()};
}

TEST(AnswerValidation, ScriptedModelOutputs) {
  const auto turn = testing::fixture_turn();
  // One loop serves accepted and refused rows alike. The trace carries the row's name, since a
  // failed expectation would otherwise show only the values that differ.
  for (const auto& c : testing::scripted_outputs()) {
    SCOPED_TRACE(c.name);
    const da::ToolCallRecord call{"call-1", c.tool, c.arguments};
    auto result = validate_response(c.raw_text, call, turn.evidence, turn.citations, c.flags);
    const Verdict got = verdict_of(result);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.correction, c.want.correction);
    if (result) {
      // An accepted answer keeps the text beside the call exactly as it came: the row with " \n"
      // must give back that white space untrimmed, and the row with "Sure." must keep its word.
      EXPECT_EQ(result->raw_text, c.raw_text);
      EXPECT_EQ(result->call, call);
    } else {
      // The refusals in the table share one error code, whatever their message or correction, so a
      // caller can't tell them apart by code.
      EXPECT_EQ(result.error().code(), WorkspaceErrorCode::ModelUnavailable);
    }
  }
}

TEST(AnswerValidation, EnvelopeBounds) {
  const auto turn = testing::fixture_turn();
  std::string arguments = testing::sourced(testing::paragraph("Sleep improved.", R"("S1")"));
  // Pads the call with trailing spaces to exactly kAnswerArgumentBytes. JSON ignores white space
  // after the value, so only the size changes, not the answer. The subtraction is unsigned, so the
  // unpadded arguments must be shorter than the limit or the count would wrap round.
  arguments += std::string(kAnswerArgumentBytes - arguments.size(), ' ');
  EXPECT_TRUE(validate_response("", {"c", std::string(kFinalAnswerTool), arguments}, turn.evidence, turn.citations, {})
                  .has_value());
  // One byte more must be refused, which fixes the limit as inclusive.
  arguments += ' ';
  EXPECT_FALSE(validate_response("", {"c", std::string(kFinalAnswerTool), arguments}, turn.evidence, turn.citations, {})
                   .has_value());
}

TEST(AnswerValidation, PermissionsFollowCitationsAndRoles) {
  const auto turn = testing::fixture_turn();
  auto evidence = turn.evidence;
  auto citations = turn.citations;
  // S6 has the transcript heading and a citation, but its body can't be read as an excerpt, so it
  // may be neither quoted nor paraphrased.
  evidence.push_back({"S6", "Verbatim transcript excerpt: {broken"});
  citations.push_back(testing::citation("S6", "x", "transcript"));
  const auto permissions = source_permissions(evidence, citations);
  // S3 may be quoted but not paraphrased, because its speaker has no role. S5 is in neither list,
  // because no citation names it. The vectors are compared whole, so order counts too.
  EXPECT_EQ(permissions.quote_ids, (std::vector<std::string>{"S1", "S2", "S3", "S4"}));
  EXPECT_EQ(permissions.prose_ids, (std::vector<std::string>{"S1", "S2", "S4"}));
}

TEST(AnswerValidation, ReaderAddressTable) {
  struct Case {
    const char* text;
    bool addresses;
  };
  // Words inside quotation marks, straight or curly, don't count, and an unclosed mark hides what
  // follows it. Matching ignores case but takes whole words: "YOU" counts and "Youth" doesn't.
  // Some set phrases such as "for your review" are let through, while "to your next appointment"
  // is not.
  const Case cases[] = {
      {"She said you should rest.", true},
      {"The client's plan is ready for your review.", false},
      {"Bring it to your next appointment.", true},
      {"Noted for your next session.", false},
      {"As discussed with you last week.", false},
      {"You're doing well.", true},
      {"She said \"you should rest\".", false},
      {"She said \u201Cyou should rest\u201D.", false},
      {"Unclosed \"quote you", false},
      {"Thank YOU.", true},
      {"Yourself first.", true},
      {"Youth services.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(addresses_reader(c.text), c.addresses);
  }
}

TEST(AnswerValidation, QuotationHeadingsAndUsedCitations) {
  const auto turn = testing::fixture_turn();
  // The quotation of S2 is put before the paragraph on S1, so that block order and citation order
  // differ for the checks below.
  const std::string arguments =
      testing::sourced(R"({"kind":"quote","source_id":"S2"},)" + testing::paragraph("Sleep improved.", R"("S1")"));
  auto answer =
      validate_response("", {"c", std::string(kFinalAnswerTool), arguments}, turn.evidence, turn.citations, {});
  ASSERT_TRUE(answer.has_value());
  // Works on the answer in place: a quotation block gets its citation's label as heading, and the
  // paragraph stays without one.
  ASSERT_TRUE(label_quotations(*answer, turn.citations).has_value());
  EXPECT_EQ(answer->blocks[0].heading, turn.citations[1].label);
  EXPECT_EQ(answer->blocks[1].heading, std::nullopt);
  EXPECT_TRUE(da::answer_text(answer->blocks).starts_with(turn.citations[1].label + " [S2]\n\nThe record states:"));
  const auto used = answer_citations(*answer, turn.citations);
  // The used citations come in the order of the turn's list, not of the blocks: S1 is first
  // although S2 is quoted first. S3 and S4 are left out because no block names them.
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].source_id, "S1");
  EXPECT_EQ(used[1].source_id, "S2");
  // Labelling again without citations still succeeds, and it clears the heading set by the first
  // pass instead of leaving it stale.
  ASSERT_TRUE(label_quotations(*answer, {}).has_value());
  EXPECT_EQ(answer->blocks[0].heading, std::nullopt);
}

TEST(FinalAnswerTool, DefinitionAndReading) {
  auto first = definition();
  auto second = definition();
  ASSERT_TRUE(first.has_value());
  // Two separate builds must give the same bytes, so the definition can't depend on anything that
  // changes between calls.
  EXPECT_EQ(first->dump(), second->dump());
  const auto& function = (*first)["function"];
  EXPECT_EQ(function["name"], "submit_grounded_answer");
  const std::string text = first->dump();
  EXPECT_EQ(text.find("title"), std::string::npos);
  EXPECT_EQ(text.find("$schema"), std::string::npos);
  const auto& variants = function["parameters"]["oneOf"];
  // A fatal check, because the lines below index into the variants by position.
  ASSERT_EQ(variants.size(), 4u);
  // The schema's bound agrees with the checks: the scripted table refuses an answer of 21 blocks.
  EXPECT_EQ(variants[0]["properties"]["parts"]["maxItems"].dump(), "20");
  EXPECT_EQ(variants[0]["required"].dump(), R"(["kind","parts"])");
  EXPECT_EQ(
      variants[1].dump(),
      R"({"additionalProperties":false,"properties":{"kind":{"enum":["acknowledged"],"type":"string"}},"required":["kind"],"type":"object"})");
  const auto& paragraph = variants[0]["properties"]["parts"]["items"]["oneOf"][1];
  // The same holds for prose: the table's text of 2001 characters is one over this maximum.
  EXPECT_EQ(paragraph["properties"]["text"].dump(), R"({"maxLength":2000,"minLength":1,"type":"string"})");
  EXPECT_EQ(paragraph["required"].dump(), R"(["kind","source_ids","text"])");

  // Members may come in any order. A repeated member is refused even when both values are equal,
  // and after the closing brace only white space may follow.
  EXPECT_TRUE(read_answer(R"({"parts":[{"source_id":"S1","kind":"quote"}],"kind":"sourced"})").has_value());
  EXPECT_FALSE(read_answer(R"({"kind":"sourced","kind":"sourced","parts":[]})").has_value());
  EXPECT_TRUE(read_answer(R"({"kind":"not_established"} )").has_value());
  EXPECT_FALSE(read_answer(R"({"kind":"not_established"} x)").has_value());
  // An excerpt's speaker needs a role but may lack a name, and the role must be one of the known
  // words: "client" is read, "patient" is not.
  EXPECT_TRUE(read_transcript_excerpt(R"({"speaker":{"role":"client"},"words":"w"})").has_value());
  EXPECT_FALSE(read_transcript_excerpt(R"({"speaker":{"name":"A"},"words":"w"})").has_value());
  EXPECT_FALSE(read_transcript_excerpt(R"({"speaker":{"name":"A","role":"patient"},"words":"w"})").has_value());
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
