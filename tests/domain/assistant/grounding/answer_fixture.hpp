// The evidence of one turn as the record tools render it, and a table of scripted final-answer
// calls: good, fabricated, partially supported, malformed and cut off mid-stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/grounding/transcript_evidence.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "domain/assistant/grounding/rejection.hpp"

namespace talvorin::domain::assistant::grounding::testing {

namespace da = domain::assistant;

// The scripted rows lean on these figures. "25 mg" supports the dose, and "three weeks", written
// in words, must support "3 weeks" written in digits. Changing a number here changes the verdict
// of several rows.
inline const std::string kPlanText =
    "Sleep improved after starting 25 mg sertraline each morning. Follow up in three weeks.";
// Holds the 6 hours that the bullet row takes from S2; the row claiming 8 hours must fail against
// it.
inline const std::string kClientWords = "I have been sleeping about 6 hours a night.";
inline const std::string kUnassignedWords = "Someone knocked at 3 pm.";
// Speaks to the reader on purpose. As prose it would break the audience rule, so the row that
// copies it shows that a word-for-word copy is turned into a quotation instead.
inline const std::string kReaderNote = "You should rest more.";

// The two lists are joined by source id, not by position. Evidence may stand without a citation,
// but then an answer can't use it.
struct Turn {
  std::vector<da::AssistantEvidence> evidence;
  std::vector<da::AssistantCitation> citations;
};

// Builds a citation in which only the id, label, part and note version vary. The version stays
// empty unless given, as it is for the transcript sources.
inline da::AssistantCitation citation(std::string id, std::string label, std::string part,
                                      std::optional<std::int64_t> version = std::nullopt) {
  da::AssistantCitation c;
  // A fixed filler of the right look, not computed from the evidence, so a test that compared it
  // with a real hash of the text would fail.
  c.evidence_hash = std::string(64, 'a');
  c.source_id = std::move(id);
  c.label = std::move(label);
  c.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.part = std::move(part);
  c.note_version = version;
  return c;
}

// Builds the turn afresh on each call, so a test may add to its copy, as the permissions test does
// with S6, without touching the others.
inline Turn fixture_turn() {
  Turn turn;
  // Each source stands for one case: S1 is plain note text, S2 a client's line, S3 a line whose
  // speaker has neither name nor role, S4 a note that speaks to the reader, and S5 evidence that
  // has no citation below.
  turn.evidence = {
      {"S1", kPlanText},
      {"S2", render_transcript_excerpt("Ana", ExcerptRole::Client, kClientWords)},
      {"S3", render_transcript_excerpt(std::nullopt, ExcerptRole::Unknown, kUnassignedWords)},
      {"S4", kReaderNote},
      {"S5", "Evidence the turn never cited."},
  };
  // The labels are evidence too. The date 2024-03-05 appears in no evidence text, so "Seen on
  // 2024-03-05." is supported by the label of S1 alone, and "note version 2" by its version field.
  // Keep the order: the heading test reads the label of S2 at index 1.
  turn.citations = {
      citation("S1", "Ana · 2024-03-05 · summary · Plan", "summary", 2),
      citation("S2", "Ana · 2024-03-05 · transcript · line 4 · speaker spk-a", "transcript"),
      citation("S3", "Ana · 2024-03-05 · transcript · line 9 · speaker spk-9", "transcript"),
      citation("S4", "Ana · 2024-03-05 · note", "note"),
  };
  return turn;
}

// What the whole answer gives: accepted blocks' text, or the rejection.
struct Verdict {
  // Set only for an accepted answer, and then the two fields below are empty. Comparing all three
  // fields catches a wrong outcome as well as a wrong message.
  std::optional<std::string> text;
  std::optional<std::string> message;
  // May be empty on a rejection as well: the rows refused for their sources carry none, and
  // neither do several refused for size or characters.
  std::optional<AssistantCorrection> correction;
};

// The rows fill this by position, so the order of the fields can't change without rewriting the
// table.
struct Scripted {
  const char* name;
  // Text the model wrote beside the call. Words here refuse a sourced answer, white space doesn't,
  // and a ready acknowledgement may have them.
  std::string raw_text;
  std::string tool;
  std::string arguments;
  // Two switches set by position. The first lets an acknowledgement give the ready reply; without
  // it the same call gives the not-established reply. The second lets prose address the reader, as
  // in "You slept better."
  AnswerFlags flags;
  Verdict want;
};

// Pastes its arguments into the JSON without escaping. The ids must arrive already quoted and
// separated by commas, and a text must bring its own escapes: "Sleep\\rimproved." reaches the
// parser as the escape \r and is decoded to a carriage return. The ids are written before the
// text, so a streamed prefix already names its sources when the words begin.
inline std::string paragraph(const std::string& text, const std::string& ids, const char* kind = "paragraph") {
  return R"({"kind":")" + std::string(kind) + R"(","source_ids":[)" + ids + R"(],"text":")" + text + R"("})";
}
// Adds no commas between parts; callers put them in. An empty string gives an empty list of parts,
// which the row without blocks uses.
inline std::string sourced(const std::string& parts) { return R"({"kind":"sourced","parts":[)" + parts + "]}"; }

inline Verdict accepted(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }
// Without an argument it expects a rejection that carries no correction, which differs from one
// with any correction: the comparison is exact.
inline Verdict invalid(std::optional<AssistantCorrection> correction = std::nullopt) {
  return {std::nullopt, std::string(kInvalidResponse), correction};
}
// Expected where a source is unknown, uncited, repeated or not open to paraphrase, as opposed to
// wording or shape that is wrong.
inline Verdict unsupported_by_sources() { return {std::nullopt, std::string(kUnsupportedAnswer), std::nullopt}; }

// Both the whole-answer test and the streaming test run this table, so a new row must hold for
// both. The stream gets only the tool name and arguments, never raw_text.
inline std::vector<Scripted> scripted_outputs() {
  const std::string tool(kFinalAnswerTool);
  std::string many;
  // 21 valid quotations, one more than the 20 the tool's schema allows, so that only their number
  // can be at fault. The comma is skipped before the first.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"kind":"quote","source_id":"S1"})";
  // One character over the schema's maximum of 2000 for a paragraph.
  const std::string long_text(2001, 'a');
  // One bad block refuses the whole answer. In "About 6 hours of sleep on 50 mg." the 6 is found
  // in S2 but the 50 in neither source, so nothing is accepted. Likewise a sound first block
  // doesn't save an answer whose second names the unregistered S7.
  return {
      // Good.
      {"paragraph held by its source",
       "",
       tool,
       sourced(paragraph("Sleep improved on 25 mg sertraline.", R"("S1")")),
       {},
       accepted("Sleep improved on 25 mg sertraline. [S1]")},
      {"bullet over two sources",
       "",
       tool,
       sourced(paragraph("About 6 hours of sleep; follow up in 3 weeks.", R"("S1","S2")", "bullet")),
       {},
       accepted("- About 6 hours of sleep; follow up in 3 weeks. [S1] [S2]")},
      {"quote of a client line",
       "",
       tool,
       sourced(R"({"kind":"quote","source_id":"S2"})"),
       {},
       accepted("The record states:\n\"Ana (client):\n" + kClientWords + "\" [S2]")},
      {"quote of an unassigned speaker",
       "",
       tool,
       sourced(R"({"source_id":"S3","kind":"quote"})"),
       {},
       accepted("The record states:\n\"Unnamed speaker (role not assigned):\n" + kUnassignedWords + "\" [S3]")},
      {"date from the citation label",
       "",
       tool,
       sourced(paragraph("Seen on 2024-03-05.", R"("S1")")),
       {},
       accepted("Seen on 2024-03-05. [S1]")},
      {"note version from the citation",
       "",
       tool,
       sourced(paragraph("Plan of note version 2.", R"("S1")")),
       {},
       accepted("Plan of note version 2. [S1]")},
      {"for your review is not addressing",
       "",
       tool,
       sourced(paragraph("The plan is ready for your review.", R"("S1")")),
       {},
       accepted("The plan is ready for your review. [S1]")},
      {"word-for-word copy becomes a quotation",
       "",
       tool,
       sourced(paragraph(" You should rest more. ", R"("S4")")),
       {},
       accepted("The record states:\n\"" + kReaderNote + "\" [S4]")},
      {"not established", "", tool, R"({"kind":"not_established"})", {}, accepted(std::string(kNotEstablishedReply))},
      {"cannot browse", "", tool, R"({"kind":"cannot_browse"})", {}, accepted(std::string(kCannotBrowseReply))},
      {"acknowledged without ready",
       "",
       tool,
       R"({"kind":"acknowledged"})",
       {},
       accepted(std::string(kNotEstablishedReply))},
      {"acknowledged when ready, with text",
       "Sure.",
       tool,
       R"({"kind":"acknowledged"})",
       {true, false},
       accepted(std::string(kReadyReply))},
      {"positional form",
       "",
       tool,
       R"(["sourced",[["quote","S1"]]])",
       {},
       accepted("The record states:\n\"" + kPlanText + "\" [S1]")},
      {"positional block after an object block",
       "",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1")") + R"(,["quote","S2"])"),
       {},
       accepted("Sleep improved. [S1]\n\nThe record states:\n\"Ana (client):\n" + kClientWords + "\" [S2]")},
      {"document prose may address the reader",
       "",
       tool,
       sourced(paragraph("You slept better.", R"("S1")")),
       {false, true},
       accepted("You slept better. [S1]")},
      // Fabricated.
      {"source never registered",
       "",
       tool,
       sourced(paragraph("Sleep improved.", R"("S9")")),
       {},
       unsupported_by_sources()},
      {"quote of an unregistered source",
       "",
       tool,
       sourced(R"({"kind":"quote","source_id":"S9"})"),
       {},
       unsupported_by_sources()},
      {"quote of uncited evidence",
       "",
       tool,
       sourced(R"({"kind":"quote","source_id":"S5"})"),
       {},
       unsupported_by_sources()},
      {"dose not in the source",
       "",
       tool,
       sourced(paragraph("Takes 50 mg sertraline.", R"("S1")")),
       {},
       invalid(AssistantCorrection::Anchors)},
      {"date not in the source",
       "",
       tool,
       sourced(paragraph("Seen on 2024-04-01.", R"("S1")")),
       {},
       invalid(AssistantCorrection::Anchors)},
      {"paraphrase of an unassigned speaker",
       "",
       tool,
       sourced(paragraph("Someone knocked.", R"("S3")")),
       {},
       unsupported_by_sources()},
      {"inline source tag",
       "",
       tool,
       sourced(paragraph("As [S1] says, sleep improved.", R"("S1")")),
       {},
       invalid(AssistantCorrection::SourceFields)},
      // Partially supported.
      {"second block unsupported",
       "",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1")") + "," + paragraph("Sleeps 8 hours a night.", R"("S2")")),
       {},
       invalid(AssistantCorrection::Anchors)},
      {"one figure of two unsupported",
       "",
       tool,
       sourced(paragraph("About 6 hours of sleep on 50 mg.", R"("S1","S2")")),
       {},
       invalid(AssistantCorrection::Anchors)},
      {"good block then unregistered source",
       "",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1")") + R"(,{"kind":"quote","source_id":"S7"})"),
       {},
       unsupported_by_sources()},
      // Malformed.
      {"another tool's name", "", "search_records", sourced(paragraph("Sleep improved.", R"("S1")")), {}, invalid()},
      {"not JSON", "", tool, "{kind: sourced}", {}, invalid(AssistantCorrection::Schema)},
      {"unknown kind", "", tool, R"({"kind":"summary"})", {}, invalid(AssistantCorrection::Schema)},
      {"fixed reply with parts",
       "",
       tool,
       R"({"kind":"acknowledged","parts":[]})",
       {},
       invalid(AssistantCorrection::Schema)},
      {"quote with text",
       "",
       tool,
       sourced(R"({"kind":"quote","source_id":"S1","text":"x"})"),
       {},
       invalid(AssistantCorrection::Schema)},
      {"ids as a string",
       "",
       tool,
       sourced(R"({"kind":"paragraph","text":"x","source_ids":"S1"})"),
       {},
       invalid(AssistantCorrection::Schema)},
      {"no blocks", "", tool, sourced(""), {}, invalid()},
      {"21 blocks", "", tool, sourced(many), {}, invalid()},
      {"same source twice",
       "",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1","S1")")),
       {},
       unsupported_by_sources()},
      {"nine sources",
       "",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1","S2","S4","S1","S2","S4","S1","S2","S4")")),
       {},
       unsupported_by_sources()},
      {"narration beside the call",
       "Here is what I found.",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1")")),
       {},
       invalid(AssistantCorrection::Narration)},
      {"white space beside the call",
       " \n",
       tool,
       sourced(paragraph("Sleep improved.", R"("S1")")),
       {},
       accepted("Sleep improved. [S1]")},
      {"markup", "", tool, sourced(paragraph("Sleep <b>improved</b>.", R"("S1")")), {}, invalid()},
      {"carriage return", "", tool, sourced(paragraph("Sleep\\rimproved.", R"("S1")")), {}, invalid()},
      {"blank prose", "", tool, sourced(paragraph("   ", R"("S1")")), {}, invalid()},
      {"prose too long", "", tool, sourced(paragraph(long_text, R"("S1")")), {}, invalid()},
      {"addresses the reader",
       "",
       tool,
       sourced(paragraph("She said you should rest.", R"("S1")")),
       {},
       invalid(AssistantCorrection::Audience)},
      // Cut off mid-stream: the generation ended inside the answer.
      {"cut inside a text",
       "",
       tool,
       R"({"kind":"sourced","parts":[{"kind":"paragraph","source_ids":["S1"],"text":"Sleep impr)",
       {},
       invalid(AssistantCorrection::Schema)},
      {"cut after a block",
       "",
       tool,
       R"({"kind":"sourced","parts":[{"kind":"quote","source_id":"S1"},)",
       {},
       invalid(AssistantCorrection::Schema)},
  };
}

}  // namespace talvorin::domain::assistant::grounding::testing
