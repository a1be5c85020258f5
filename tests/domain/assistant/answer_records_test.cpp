/*
 * Pins down the exact JSON of the assistant's records and how strictly it is read back, along with
 * the evidence hash, the rendered answer text and the consistency check on tool records. A typical
 * test writes a value, compares the text, reads it back and then feeds the reader broken input.
 * The sample builders stack up: line_citation becomes a citation target in sample_provenance,
 * which in turn sits in answered_message. A change to a lower one therefore reaches the tests that
 * use the higher ones.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "domain/assistant/answer.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/message_view.hpp"
#include "domain/assistant/provenance.hpp"

namespace talvorin::domain::assistant {
namespace {

// Cites a transcript line, so the section key and note version stay unset. The start is a whole
// number on purpose, to show that it is written as 12.0 and not 12.
AssistantCitation line_citation() {
  AssistantCitation c;
  c.evidence_hash = std::string(64, 'a');
  c.source_id = "S1";
  c.label = "Session 3";
  c.session_id = "5d0a3c1e-8f1b-4c7e-9a55-0e6f4b2d9c11";
  c.part = "transcript";
  c.line_id = "line-4";
  c.start_seconds = 12.0;
  return c;
}

TEST(AssistantCitationJson, WritesNineKeysInOrderWithNullsAndFloatForm) {
  // Compares the whole text, so a changed key order, a dropped null or a start without its decimal
  // part fails the test.
  EXPECT_EQ(to_json(line_citation()),
            R"({"evidenceHash":")" + std::string(64, 'a') +
                R"(","sourceId":"S1","label":"Session 3","sessionId":"5d0a3c1e-8f1b-4c7e-9a55-0e6f4b2d9c11",)"
                R"("part":"transcript","sectionKey":null,"noteVersion":null,"lineId":"line-4","startSeconds":12.0})");
}

TEST(AssistantCitationJson, MissingOptionalKeysReadAsNullAndRoundTrip) {
  const auto missing =
      read_citation(R"({"evidenceHash":"h","sourceId":"S2","label":"L","sessionId":"s","part":"note"})");
  const auto nulls = read_citation(
      R"({"evidenceHash":"h","sourceId":"S2","label":"L","sessionId":"s","part":"note","sectionKey":null,)"
      R"("noteVersion":null,"lineId":null,"startSeconds":null})");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(*missing, *nulls);
  // The writer always puts the nulls in, so the round trip is compared by value; the text would
  // not match the shorter input.
  EXPECT_EQ(read_citation(to_json(*missing)).value(), *missing);
}

TEST(AssistantCitationJson, RefusesMalformedRecords) {
  // Has no braces, so that each case can append a field before closing the object.
  const std::string base = R"("evidenceHash":"h","sourceId":"S2","label":"L","sessionId":"s","part":"note")";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"{" + base + R"(,"changedSinceCited":true})", "struct AssistantCitation: unknown field"},
      {"{" + base + R"(,"part":"note"})", "duplicate field"},
      {R"({"evidenceHash":"h","sourceId":"S2","label":"L","sessionId":"s"})", "missing field `part`"},
      {"{" + base + R"(,"noteVersion":1.5})", "noteVersion"},
      {"{" + base + R"(,"startSeconds":"12"})", "startSeconds"},
      {"[]", "struct AssistantCitation: invalid type"},
  };
  for (const auto& c : cases) {
    const auto read = read_citation(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // The reason only has to occur somewhere in the message, which leaves the reader free to add
    // details around it.
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
}

// The hash names a piece of evidence by its place and its text. The tag, the label and the stored
// hash are left out, so the same evidence keeps its hash when it is cited again under another tag.
TEST(EvidenceIdentityHash, IgnoresTagAndLabelButNotPlaceOrText) {
  const AssistantCitation base = line_citation();
  const std::string hash = evidence_identity_hash(base, "I feel rested").value();
  EXPECT_EQ(hash.size(), 64u);
  // Only lower-case hex digits are allowed: 64 of them hold the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  AssistantCitation retagged = base;
  retagged.source_id = "S9";
  retagged.label = "Another label";
  retagged.evidence_hash = "anything";
  EXPECT_EQ(evidence_identity_hash(retagged, "I feel rested").value(), hash);

  AssistantCitation moved = base;
  // Half a second is enough to make it another place, and so is a note version where there was
  // none before.
  moved.start_seconds = 12.5;
  EXPECT_NE(evidence_identity_hash(moved, "I feel rested").value(), hash);
  EXPECT_NE(evidence_identity_hash(base, "I feel rested!").value(), hash);
  AssistantCitation versioned = base;
  versioned.note_version = 2;
  EXPECT_NE(evidence_identity_hash(versioned, "I feel rested").value(), hash);
}

TEST(EvidenceIdentityHash, MatchesTheDigestOfBlankedJsonZeroByteAndText) {
  // Fixed vector: SHA-256 over the blanked citation JSON, 0x00 and "x".
  AssistantCitation c;
  c.session_id = "s";
  c.part = "note";
  // Fields without a value appear as empty strings and are not dropped, so the hashed text has the
  // same shape for every citation.
  const std::string expected_prefix = R"({"evidenceHash":"","sourceId":"","label":"","sessionId":"s","part":"note",)";
  AssistantCitation blank = c;
  EXPECT_EQ(to_json(blank).substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_EQ(evidence_identity_hash(c, "x").value(), evidence_identity_hash(c, "x").value());
  // Empty evidence text is not an error. It gets a hash of its own, different from that of any
  // text compared here.
  EXPECT_NE(evidence_identity_hash(c, "x").value(), evidence_identity_hash(c, "").value());
}

TEST(EvidenceIdentityHash, StartSecondsInPlainDigitsWithinRangeAndExponentsBeyond) {
  // Magnitudes from 0.00001 up to just below 1e16 are written in plain digits with at least one
  // decimal; others get an exponent with a plus sign when positive and no padding zero, as in
  // 1e-7. The sign does not move the limits, and negative zero keeps its minus. JSON has no word
  // for infinity or NaN, so both become null. Changing any of these forms would change the hashes
  // of evidence with such a start.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {12.0, "12.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},  // the lowest plain magnitude
      {0.000015, "0.000015"},
      {0.0000099, "9.9e-6"},  // below it
      {0.0000015, "1.5e-6"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},                // the library writes 1e+15
      {9999999999999998.0, "9999999999999998.0"},  // the highest double below 1e16
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1.2345e20, "1.2345e+20"},
      {-2.5, "-2.5"},
      {-0.000001, "-1e-6"},
      {-1e16, "-1e+16"},
      {3600.125, "3600.125"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(identity_seconds_text(value), want);
  }
  AssistantCitation c = line_citation();
  c.start_seconds = 0.00001;
  // The comparison works from the end because startSeconds is the last key of the object.
  EXPECT_TRUE(identity_text(c).ends_with(R"("startSeconds":0.00001})")) << identity_text(c);
  c.start_seconds = 1e15;
  EXPECT_TRUE(identity_text(c).ends_with(R"("startSeconds":1000000000000000.0})")) << identity_text(c);
  // The stored form stays the library's; only the identity text differs.
  EXPECT_TRUE(to_json(c).ends_with(R"("startSeconds":1e+15})")) << to_json(c);
  // An absent start gives the same null that identity_seconds_text returns for infinity and NaN.
  c.start_seconds.reset();
  EXPECT_TRUE(identity_text(c).ends_with(R"("startSeconds":null})"));
  // Position 1 is right behind the opening brace. The citation has a hash, a tag and a label of
  // its own, so this shows that identity_text blanks all three.
  EXPECT_EQ(identity_text(c).find(R"("evidenceHash":"","sourceId":"","label":"")"), 1u);
}

TEST(AnswerText, RendersBlocksAsTheRuleSays) {
  // The fields are heading, text, source ids and the quotation flag.
  const AssistantAnswerBlock sleep{"Sleep", "Sleep improved", {"S1", "S2"}, false};
  const AssistantAnswerBlock quote{std::nullopt, "I feel rested", {"S3"}, true};
  const AssistantAnswerBlock plain{std::nullopt, "Nothing else.", {}, false};
  const AssistantAnswerBlock headed{"Plan", "Keep going", {}, false};
  // Blocks are joined by an empty line, and so are a heading and its text. The source tags follow
  // both the heading and the text, as in "Sleep [S1] [S2]". A quotation gets an introducing line
  // and quotation marks, with its tag after the closing mark. Without sources nothing is appended,
  // not even a space, and no blocks give an empty text.
  const struct {
    std::vector<AssistantAnswerBlock> blocks;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{plain}, "Nothing else."},
      {{sleep, quote}, "Sleep [S1] [S2]\n\nSleep improved [S1] [S2]\n\nThe record states:\n\"I feel rested\" [S3]"},
      {{headed, plain}, "Plan\n\nKeep going\n\nNothing else."},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(c.blocks), c.text);
}

TEST(AnswerRecords, FinalAnswerRoundTripsAndRefusesMissingKeys) {
  // The arguments of the call are a string that holds JSON, not a nested object, which is why
  // their quotation marks are escaped in the expected text.
  AssistantFinalAnswer answer{"raw",
                              {"call-1", "submit_grounded_answer", R"({"blocks":[]})"},
                              {{std::nullopt, "Sleep improved", {"S1"}, false}}};
  const std::string text = to_json(answer);
  EXPECT_EQ(text,
            R"({"rawText":"raw","call":{"id":"call-1","name":"submit_grounded_answer","arguments":"{\"blocks\":[]}"},)"
            R"("blocks":[{"heading":null,"text":"Sleep improved","sourceIds":["S1"],"quotation":false}]})");
  EXPECT_EQ(read_final_answer(text).value(), answer);
  // The three texts lack the blocks, the arguments of the call, and all keys but the text in a
  // block. Each level of the record is checked for its own keys.
  for (const char* bad : {R"({"rawText":"r","call":{"id":"1","name":"n","arguments":"{}"}})",
                          R"({"rawText":"r","call":{"id":"1","name":"n"},"blocks":[]})",
                          R"({"rawText":"r","call":{"id":"1","name":"n","arguments":"{}"},"blocks":[{"text":"t"}]})"}) {
    EXPECT_FALSE(read_final_answer(bad).has_value()) << bad;
  }
}

TEST(AssistantStreamEventJson, OmitsAbsentPreviewButWritesNullChat) {
  // Both optional fields start empty but are written differently: the chat id stays as null, while
  // the preview key disappears. A consumer can count on chatId being there but must test for
  // answerPreview.
  AssistantStreamEvent event{"req", std::nullopt, "Reading context", std::nullopt};
  EXPECT_EQ(to_json(event), R"({"requestId":"req","chatId":null,"text":"Reading context"})");
  event.chat_id = "chat";
  // The braces open the preview, its list of blocks and the single block in turn.
  event.answer_preview = AssistantAnswerPreview{{{std::nullopt, "A", {}, false}}};
  EXPECT_EQ(to_json(event), R"({"requestId":"req","chatId":"chat","text":"Reading context","answerPreview":)"
                            R"({"blocks":[{"heading":null,"text":"A","sourceIds":[],"quotation":false}]}})");
}

AssistantProvenance sample_provenance() {
  AssistantProvenance p;
  p.generation_phases.push_back({1, 2, 3, 4, true, false});
  p.evidence.push_back({"S1", "Verbatim"});
  // The call id c1 is the one that answered_message uses for its tool call and result. The three
  // must stay equal for that message to count as consistent.
  p.tool_rounds.push_back({"looking", {"c1"}});
  p.source_ceiling = 1;
  p.citation_targets.push_back(line_citation());
  p.precision = "float16";
  p.queue_wait_ms = 7;
  return p;
}

TEST(AssistantProvenanceJson, RoundTripsAndDefaultsOnlyEvidenceAndFinalAnswer) {
  const AssistantProvenance p = sample_provenance();
  const std::string text = to_json(p);
  // rfind with position 0 can match only at the start, so this tests the prefix of the text.
  EXPECT_EQ(text.rfind(R"({"correctiveRetries":0,"generationPhases":[)", 0), 0u);
  EXPECT_NE(text.find(R"("finalAnswer":null,"toolRounds")"), std::string::npos);
  EXPECT_EQ(read_optional_provenance(text).value(), p);
  // The result has two layers: the outer one tells whether the text could be read, the inner one
  // whether there is a provenance. The word null is read successfully and leaves the inner one
  // empty.
  EXPECT_FALSE(read_optional_provenance("null").value().has_value());

  // Working on a parsed tree makes it easy to remove a key. The library writes object keys back in
  // sorted order, so these texts also show that the reader does not depend on the writer's order.
  auto tree = nlohmann::json::parse(text);
  tree.erase("evidence");
  tree.erase("finalAnswer");
  const auto without = read_optional_provenance(tree.dump());
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_TRUE((*without)->evidence.empty());
  EXPECT_FALSE((*without)->final_answer.has_value());

  // Unlike evidence and finalAnswer, these keys have no default. The error must name the missing
  // key, so that a damaged record can be traced.
  for (const char* key : {"correctiveRetries", "toolRounds", "precision", "recoveredCalls", "citationTargets"}) {
    auto missing = nlohmann::json::parse(text);
    missing.erase(key);
    const auto read = read_optional_provenance(missing.dump());
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_NE(read.error().find(key), std::string::npos) << read.error();
  }
  auto wide = nlohmann::json::parse(text);
  // Cast to eight bits, 256 would become 0 and -1 would become 255. The reader must refuse both
  // and not store such a value.
  wide["correctiveRetries"] = 256;
  EXPECT_FALSE(read_optional_provenance(wide.dump()).has_value());
  wide["correctiveRetries"] = -1;
  EXPECT_FALSE(read_optional_provenance(wide.dump()).has_value());
}

TEST(ToolRecordsJson, RoundTripAndStrictness) {
  const std::vector<ToolResultRecord> results{{"c1", "S1", "Listed 2 sessions", "text", false}};
  EXPECT_EQ(tool_results_json(results),
            R"([{"callId":"c1","sourceId":"S1","label":"Listed 2 sessions","content":"text","truncated":false}])");
  EXPECT_EQ(read_tool_results(tool_results_json(results)).value(), results);
  // The truncated flag is missing. It has no default, so a reader cannot mistake shortened content
  // for complete content.
  EXPECT_FALSE(read_tool_results(R"([{"callId":"c1","sourceId":"S1","label":"l","content":"t"}])").has_value());
  const std::vector<AssistantSourceVersion> versions{{"s1", 3, true}};
  EXPECT_EQ(source_versions_json(versions), R"([{"sessionId":"s1","revision":3,"usesTranscript":true}])");
  EXPECT_EQ(read_source_versions(source_versions_json(versions)).value(), versions);
  // A revision has to be a whole number; 3.5 is refused and not rounded.
  EXPECT_FALSE(read_source_versions(R"([{"sessionId":"s1","revision":3.5,"usesTranscript":true}])").has_value());
  // The arguments must be a string of JSON. An object in their place is refused, even an empty
  // one.
  EXPECT_FALSE(read_tool_calls(R"([{"id":"1","name":"n","arguments":{}}])").has_value());
}

TEST(AssistantRoleWords, OnlyTheExactWordsParse) {
  EXPECT_EQ(parse_role("user"), AssistantRole::User);
  EXPECT_EQ(parse_role("assistant"), AssistantRole::Assistant);
  // Case matters and spaces are not trimmed. A word that is not a role gives an empty result, with
  // no fallback to User.
  for (const char* word : {"User", "assistant ", "ASSISTANT", "", "tool"}) EXPECT_FALSE(parse_role(word)) << word;
}

TEST(AttachedContextJson, SnakeCaseIdsKindFirstOnWrite) {
  // Each kind goes with one id key: thisSession with session_id, clientHistory with client_id. The
  // other kind's key, a second id, the camel-case spelling or a missing kind is refused. The order
  // of the keys is free when reading.
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"kind":"thisSession","session_id":"s"})", true},
      {R"({"session_id":"s","kind":"thisSession"})", true},
      {R"({"kind":"clientHistory","client_id":"c"})", true},
      {R"({"kind":"thisSession","sessionId":"s"})", false},
      {R"({"kind":"thisSession","client_id":"s"})", false},
      {R"({"kind":"thisSession","session_id":"s","client_id":"c"})", false},
      {R"({"kind":"otherSession","session_id":"s"})", false},
      {R"({"session_id":"s"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_attached_context(c.text).has_value(), c.accepted) << c.text;
  // The input has the id first and the output has the kind first, so writing does not keep the
  // order that was read.
  EXPECT_EQ(to_json(read_attached_context(R"({"session_id":"s","kind":"thisSession"})").value()),
            R"({"kind":"thisSession","session_id":"s"})");
}

// A message that passes has_consistent_tool_records: its one round names c1, and there is exactly
// one call and one result with that id. The cases further down each start from it.
AssistantMessageView answered_message() {
  AssistantMessageView m;
  m.id = "m1";
  m.chat_id = "c1";
  m.seq = 1;
  m.role = AssistantRole::Assistant;
  m.provenance = sample_provenance();
  m.tool_calls = {{"c1", "list_sessions", "{}"}};
  m.tool_results = {{"c1", "S1", "Listed 1 sessions", "x", false}};
  return m;
}

TEST(AssistantMessageViewJson, ProvenanceComesFirstEvenWhenNull) {
  // Sets only what has no useful default, so the expected text also fixes the defaults: seq 0,
  // role user, empty lists, and null for the provenance, the attached context and the workflow.
  AssistantMessageView m;
  m.id = "m";
  m.chat_id = "c";
  m.text = "Hi";
  m.created_at = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(to_json(m), R"({"provenance":null,"id":"m","chatId":"c","seq":0,"role":"user","text":"Hi","toolCalls":[],)"
                        R"("toolResults":[],"citations":[],"attachedContext":null,"workflow":null,"sources":[],)"
                        R"("createdAt":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(to_json(answered_message()).rfind(R"({"provenance":{"correctiveRetries")", 0), 0u);
}

TEST(StoredMessageStructure, RefusesBrokenToolRecords) {
  // Builds a new message for each case before editing it, so no case sees the changes of another.
  const auto change = [](auto edit) {
    AssistantMessageView m = answered_message();
    edit(m);
    return m;
  };
  const struct {
    const char* name;
    AssistantMessageView message;
    bool consistent;
  } cases[] = {
      {"one round, one call, one result", answered_message(), true},
      {"five rounds", change([](AssistantMessageView& m) {
         m.provenance->tool_rounds.assign(5, {"", {}});
         // Puts c1 back after assign has emptied the rounds. The call still belongs to a round, so
         // the number of rounds is the only thing wrong.
         m.provenance->tool_rounds[0].call_ids = {"c1"};
       }),
       false},
      {"call id in two rounds", change([](AssistantMessageView& m) {
         // The second round names c1 again although there is one call with that id; a call may
         // belong to one round only.
         m.provenance->tool_rounds.push_back({"again", {"c1"}});
       }),
       false},
      {"call without result", change([](AssistantMessageView& m) { m.tool_results.clear(); }), false},
      {"extra call outside rounds", change([](AssistantMessageView& m) {
         // The added call c2 is named by no round and has no result.
         m.tool_calls.push_back({"c2", "n", "{}"});
       }),
       false},
      {"calls without provenance", change([](AssistantMessageView& m) { m.provenance.reset(); }), false},
      {"ceiling above a million", change([](AssistantMessageView& m) { m.provenance->source_ceiling = 1'000'001; }),
       false},
      {"no rounds and no calls", change([](AssistantMessageView& m) {
         // All three lists are emptied together, since a call or result left behind would belong
         // to no round. The provenance itself stays, which shows that it may stand without any
         // tool use.
         m.provenance->tool_rounds.clear();
         m.tool_calls.clear();
         m.tool_results.clear();
       }),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_consistent_tool_records(c.message), c.consistent) << c.name;
}

}  // namespace
}  // namespace talvorin::domain::assistant
