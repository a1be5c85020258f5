// The engine requests against the scripted stand-in worker: what each sends, how it reads
// the replies, and what is left of the worker after a failure or a cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "engine_frames.hpp"
#include "sidecar_fixture.hpp"
#include "ondevice/engine/requests/chat_request.hpp"
#include "ondevice/engine/requests/emotion_request.hpp"
#include "ondevice/engine/requests/enrollment_diarizer.hpp"
#include "ondevice/engine/requests/knowledge_reranker.hpp"
#include "ondevice/engine/requests/knowledge_request.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/engine/requests/summary_request.hpp"
#include "ondevice/engine/requests/voice_request.hpp"

namespace talvorin::ondevice::engine {
namespace {

using namespace testing;

json script(std::vector<json> steps) { return json{{"version", "0.18.3"}, {"runs", json::array({steps})}}; }

struct Rig {
  template <class... Steps>
  explicit Rig(Steps... steps) : stand_in(script(std::vector<json>{steps...})) {}
  StandIn stand_in;
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  std::shared_ptr<SidecarClient> client = stand_in.client(timer);
  // True while the client still has a process; false also when none was started.
  bool worker_kept() { return client->worker_pid().has_value(); }
  // Cancels `source` once the stand-in logged `line`.
  std::jthread cancel_after(std::stop_source source, std::string line) {
    // The copied stop source shares its state with the caller's. The thread uses the Rig, so the
    // returned jthread, which joins when destroyed, must be declared after it.
    return std::jthread([this, source, line]() mutable {
      // The stop is requested even if the line didn't appear, so the test fails with a message
      // instead of waiting on an unanswered request.
      EXPECT_TRUE(eventually([&] { return stand_in.saw(line); })) << line;
      source.request_stop();
    });
  }
};

// Fingerprints come from the manifest functions, so replies built from these paths match what the
// requests expect.
const models::KnowledgePaths kKnowledge{"/m/enc", "/m/kernels", models::embedding_fingerprint()};
const models::KnowledgePaths kReranker{"/m/rr", "/m/kernels", models::reranker_fingerprint()};

TEST(SummaryRequestTest, RelaysPreviewsAndStagesThenReturnsTheText) {
  // Two steps for two requests: loading the model, then generating.
  Rig rig(step({frame("summaryModelLoaded")}),
          step({frame("summaryPreview", {{"text", "draft"}}), frame("progress", {{"stage", "writing_draft"}}),
                summary_text(3)}));
  std::vector<std::string> previews;
  std::vector<worker_codec::EngineStage> stages;
  SummaryRequest request{"/m/summary", "prompt", std::nullopt, std::nullopt, 16, 1};
  // Equal to the count in the scripted reply, which shows that the limit itself is still allowed.
  request.token_limit = 3;
  auto result = generate_summary(
      *rig.client, request, [&](const std::string& text) { previews.push_back(text); },
      [&](worker_codec::EngineStage stage, std::uint64_t, std::uint64_t) { stages.push_back(stage); }, {});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(previews, std::vector<std::string>{"draft"});
  // The script sends just the writing stage; the loading stage is reported by the desktop's side
  // while the model loads.
  EXPECT_EQ(stages,
            (std::vector{worker_codec::EngineStage::LoadingLanguageModel, worker_codec::EngineStage::WritingDraft}));
  EXPECT_TRUE(rig.client->language_model_is_loaded());
  EXPECT_TRUE(rig.worker_kept());
}

TEST(SummaryRequestTest, FailuresKillTheWorkerWithTheCodesSentence) {
  struct Case {
    const char* name;
    json reply;
    std::uint64_t limit;
    const char* want;
  };
  // The first failure is named by the worker and gets its own sentence. The other two are replies
  // the request rejects itself, 11 tokens against a limit of 10 and a preview carrying another
  // request's id, and both get the general sentence.
  const Case cases[] = {
      {"too long", frame("summaryError", {{"code", "tooLong"}}), 10,
       "This session is too long to draft on this computer."},
      {"over the token limit", summary_text(11), 10, "Couldn't create a draft. Try again."},
      {"preview of another request", frame("summaryPreview", {{"id", "req-9"}, {"text", "x"}}), 10,
       "Couldn't create a draft. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(step({frame("summaryModelLoaded")}), step({c.reply}));
    SummaryRequest request{"/m/summary", "prompt", std::nullopt, std::nullopt, 16, 1};
    request.token_limit = c.limit;
    StderrCapture stderr_text;
    auto result = generate_summary(*rig.client, request, {}, {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.want);
    EXPECT_FALSE(rig.worker_kept());
  }
}

TEST(SummaryRequestTest, CancelledWhileTheModelLoadsSendsNoGeneration) {
  // The load request is never answered, so the cancellation reaches a request that is still
  // waiting.
  Rig rig(hang());
  std::stop_source cancel;
  auto canceller = rig.cancel_after(cancel, "0 loadSummaryModel req-2");
  auto result = generate_summary(*rig.client, SummaryRequest{"/m/summary", "p"}, {}, {}, cancel.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Summary creation cancelled.");
  // The generation would have been the next request; its absence from the log shows that the
  // cancelled load ended the sequence.
  EXPECT_FALSE(rig.stand_in.saw("0 generateSummary req-3"));
}

TEST(VoiceRequestTest, RefusesBadSpansBeforeStartingAWorker) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> spans;
  };
  std::vector<float> nan_span(32'000, 0.1F);
  // One NaN in the middle of a valid span. It compares false with both bounds, so a plain range
  // test would let it through.
  nan_span[7] = std::nanf("");
  // Lengths one sample outside 32,000 to 160,000, a value just above full scale, and one case with
  // too many spans.
  const Case cases[] = {
      {"nine spans", std::vector<std::vector<float>>(9, std::vector<float>(32'000, 0.1F))},
      {"too short", {std::vector<float>(31'999, 0.1F)}},
      {"too long", {std::vector<float>(160'001, 0.1F)}},
      {"not a number", {nan_span}},
      {"too loud", {std::vector<float>(32'000, 1.0001F)}},
  };
  // One Rig serves all cases, so the zero starts checked at the end cover each of them.
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = embed_voice(*rig.client, c.spans, models::VoicePaths{"/m/voice", models::voice_fingerprint()}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Choose valid voice samples before continuing.");
  }
  EXPECT_EQ(rig.stand_in.starts(), 0U);
}

TEST(VoiceRequestTest, FullScaleSpanIsEmbeddedAndAShortReplyKillsTheWorker) {
  const models::VoicePaths paths{"/m/voice", models::voice_fingerprint()};
  // 32,000 samples at 1.0 sit on the lower length limit and the upper level limit at once; both
  // are allowed.
  Rig good(step({voice_embedded(paths.model_fingerprint, 1, 1)}));
  auto embedded = embed_voice(*good.client, {std::vector<float>(32'000, 1.0F)}, paths, {});
  ASSERT_TRUE(embedded.has_value()) << embedded.error().message();
  EXPECT_EQ(embedded->vectors.size(), 1U);
  EXPECT_TRUE(good.worker_kept());

  // The reply is valid in itself but answers one span where two were sent.
  Rig short_reply(step({voice_embedded(paths.model_fingerprint, 1, 1)}));
  auto failed =
      embed_voice(*short_reply.client, std::vector<std::vector<float>>(2, std::vector<float>(32'000, 0.5F)), paths, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Voice recognition could not finish. Try again.");
  EXPECT_FALSE(short_reply.worker_kept());
}

TEST(VoiceRequestTest, EveryVectorOfTheReplyIsCheckedAtTheEngine) {
  const models::VoicePaths paths{"/m/voice", models::voice_fingerprint()};
  // The other values are zero, so the vector's length is exactly `value`; 0.5 gives length 0.5.
  const auto scaled = [](std::size_t size, float value) {
    auto v = unit_vector(size);
    v[0] = value;
    return v;
  };
  struct Case {
    const char* name;
    json vectors;
    bool ok;
  };
  // The first two rows bound what is accepted, 192 values and a length within 0.001 of 1. Several
  // bad rows spoil only the second vector, so checking just the first wouldn't be enough. JSON has
  // no NaN, so null stands in its place.
  const Case cases[] = {
      {"192 values of unit length", json::array({unit_vector(192), unit_vector(192, 7)}), true},
      {"length off by less than 0.001", json::array({scaled(192, 1.0009F), scaled(192, 0.9991F)}), true},
      {"191 values", json::array({unit_vector(191), unit_vector(191)}), false},
      {"193 values", json::array({unit_vector(193), unit_vector(193)}), false},
      {"the second vector 191 values", json::array({unit_vector(192), unit_vector(191)}), false},
      {"no values", json::array({json::array(), json::array()}), false},
      {"length 0.5", json::array({unit_vector(192), scaled(192, 0.5F)}), false},
      {"length 1.002", json::array({scaled(192, 1.002F), unit_vector(192)}), false},
      {"all zero", json::array({unit_vector(192), std::vector<float>(192, 0.0F)}), false},
      {"a value that is not a number", json::array({unit_vector(192), json::array({nullptr})}), false},
      {"one vector for two spans", json::array({unit_vector(192)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(step({voice_embedded_vectors(paths.model_fingerprint, c.vectors, 2)}));
    auto result =
        embed_voice(*rig.client, std::vector<std::vector<float>>(2, std::vector<float>(32'000, 0.5F)), paths, {});
    EXPECT_EQ(result.has_value(), c.ok);
    // A rejected reply also ends the worker, because its later output can't be relied on.
    EXPECT_EQ(rig.worker_kept(), c.ok);
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().message(), "Voice recognition could not finish. Try again.");
    }
  }
  // Calls the check directly to see its own message, which the request above replaces with a
  // sentence for the user.
  auto direct =
      checked_embedding_batch({paths.model_fingerprint, {unit_vector(191)}, 0, 0}, paths.model_fingerprint, 1);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "voice vectors are invalid");
}

TEST(KnowledgeRequestTest, ChecksTheEmbeddingAgainstTheInput) {
  struct Case {
    const char* name;
    json reply;
    bool ok;
  };
  const std::string fp = kKnowledge.model_fingerprint;
  // The expected reply has two vectors of 512 values. Token counts 0 and 2,049 lie outside the
  // accepted range, and the foreign fingerprint has the usual look of one but names another model.
  const Case cases[] = {
      {"valid", knowledge_embedded(fp, 2), true},
      {"one vector short", knowledge_embedded(fp, 1), false},
      {"other fingerprint", knowledge_embedded(std::string(64, 'a'), 2), false},
      {"token count 0", knowledge_embedded(fp, 2, 0), false},
      {"token count 2049", knowledge_embedded(fp, 2, 2'049), false},
      {"511 values", knowledge_embedded(fp, 2, 5, 511), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(step({c.reply}));
    worker_codec::KnowledgeEmbeddingInput input(worker_codec::KnowledgeEmbeddingRole::Document, {"one", "two"});
    auto outcome = embed_knowledge(*rig.client, kKnowledge, input, {});
    EXPECT_EQ(outcome.has_value(), c.ok);
    EXPECT_EQ(rig.worker_kept(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(outcome.error().message(), kSearchProcessingFailed);
    }
  }
  // Without the request around it the validator names the actual fault instead of the general
  // search sentence.
  auto direct = validate_knowledge_output({kKnowledge.model_fingerprint, {unit_vector(511)}, {1}, 0, 0}, kKnowledge, 1);
  EXPECT_EQ(direct.error().message(), "knowledge vector is invalid");
}

TEST(KnowledgeRequestTest, CancelledEmbeddingAsksTheWorkerToStopAndKeepsIt) {
  // The embedding gets no answer; the second step answers the cancel request, but with the
  // embedding's id, since that is the request being ended.
  Rig rig(hang(), step({frame("knowledgeError", {{"id", "req-1"}, {"code", "cancelled"}})}));
  std::stop_source cancel;
  auto canceller = rig.cancel_after(cancel, "0 knowledge.embed req-1");
  worker_codec::KnowledgeEmbeddingInput input(worker_codec::KnowledgeEmbeddingRole::Query, {"sleep"});
  auto outcome = embed_knowledge(*rig.client, kKnowledge, input, cancel.get_token());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "Search processing cancelled.");
  EXPECT_TRUE(rig.stand_in.saw("0 cancelRequest req-3"));
  // The worker confirmed the stop, so it is ready for more work and needn't be restarted.
  EXPECT_TRUE(rig.worker_kept());

  // A query of spaces counts as empty and is refused with the ordinary failure sentence.
  worker_codec::KnowledgeEmbeddingInput blank(worker_codec::KnowledgeEmbeddingRole::Query, {"  "});
  EXPECT_EQ(embed_knowledge(*rig.client, kKnowledge, blank, {}).error().message(), kSearchProcessingFailed);
}

TEST(KnowledgeRequestTest, RerankScoresMustLieBetweenZeroAndOne) {
  // 1.0 is the upper bound and still valid.
  Rig top(step({knowledge_reranked(kReranker.model_fingerprint, {1.0})}));
  auto ranked = rerank_knowledge(*top.client, kReranker, worker_codec::KnowledgeRerankInput("q", {"d"}), {});
  ASSERT_TRUE(ranked.has_value()) << ranked.error().message();
  EXPECT_EQ(ranked->scores, std::vector<double>{1.0});

  // Just above 1, which shows there is no tolerance for rounding and that scores aren't clamped.
  Rig above(step({knowledge_reranked(kReranker.model_fingerprint, {1.0000001})}));
  auto refused = rerank_knowledge(*above.client, kReranker, worker_codec::KnowledgeRerankInput("q", {"d"}), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Search refinement could not finish. Try again.");
  EXPECT_FALSE(above.worker_kept());
}

TEST(KnowledgeRequestTest, CancelledRerankKeepsTheWorkerForAnyProperReply) {
  const auto scores = [](std::vector<double> values) {
    auto reply = knowledge_reranked(kReranker.model_fingerprint, std::move(values));
    // Set by hand because the frame is sent in the step for the cancel request while it answers
    // the rerank.
    reply["id"] = "req-1";
    return reply;
  };
  const auto refusal = [](const char* code) { return frame("knowledgeError", {{"id", "req-1"}, {"code", code}}); };
  struct Case {
    const char* name;
    json reply;
    bool kept;
  };
  // After a cancellation the worker stays if its reply is well formed, whether that is a refusal
  // of some kind or scores that were already done. A score of 1.5, a frame of another kind or
  // silence means the two sides no longer agree, and the worker goes.
  const Case cases[] = {
      {"refused as cancelled", step({refusal("cancelled")}), true},
      {"refused as failed", step({refusal("embeddingFailed")}), true},
      {"refused as too long", step({refusal("inputTooLong")}), true},
      {"scores after all", step({scores({0.5})}), true},
      {"scores out of range", step({scores({1.5})}), false},
      {"a reply of another kind", step({frame("knowledgeEmbedded", {{"id", "req-1"}, {"texts", 1}})}), false},
      {"no reply within 3 s", hang(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(hang(), c.reply);
    std::stop_source cancel;
    auto canceller = rig.cancel_after(cancel, "0 knowledge.rerank req-1");
    auto ranked =
        rerank_knowledge(*rig.client, kReranker, worker_codec::KnowledgeRerankInput("q", {"d"}), cancel.get_token());
    // Also holds for the row with valid scores: once cancelled, a late result is not returned.
    ASSERT_FALSE(ranked.has_value());
    EXPECT_EQ(ranked.error().message(), "Search refinement cancelled.");
    EXPECT_TRUE(rig.stand_in.saw("0 cancelRequest req-3"));
    EXPECT_EQ(rig.worker_kept(), c.kept);
  }

  // Unasked, a refusal still stops the worker.
  Rig refused(step({frame("knowledgeError", {{"code", "embeddingFailed"}})}));
  auto failed = rerank_knowledge(*refused.client, kReranker, worker_codec::KnowledgeRerankInput("q", {"d"}), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Search refinement could not finish. Try again.");
  EXPECT_FALSE(refused.worker_kept());
}

TEST(EmotionAndEnrollmentTest, ShortScoresDiscardTheWorkerAndBadPassagesSendNothing) {
  // One window is sent and the score list comes back empty, so the counts don't match.
  Rig rig(step({frame("emotionLoaded")}), step({frame("emotionResult", {{"logits", json::array()}})}));
  StderrCapture stderr_text;
  auto scored = classify_emotion(*rig.client, {"/m/emotion", worker_codec::ComputeUnits::CpuOnly},
                                 std::vector<domain::mood::TokenWindow>(1), {});
  ASSERT_FALSE(scored.has_value());
  EXPECT_EQ(scored.error().message(), "The speech engine stopped unexpectedly. Try again.");
  EXPECT_FALSE(rig.worker_kept());

  Rig idle;
  // One passage is a sample longer than 480,000, the other goes beyond full scale at -1.5.
  for (const auto& passage : {std::vector<float>(480'001, 0.1F), std::vector<float>(10, -1.5F)}) {
    auto checked = diarize_enrollment(*idle.client, worker_codec::ModelPaths{}, passage, {});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "Record a valid passage before checking your voice.");
  }
  // Checked after both passages, so neither reached a worker.
  EXPECT_EQ(idle.stand_in.starts(), 0U);
}

// The smallest valid request: one user message, no tools, no static system text.
ChatInput chat_input() {
  ChatInput input;
  input.messages = json::array({json{{"role", "user"}, {"content", "hello"}}});
  input.cache_key = "chat-1";
  return input;
}

// The payload's bytes as the worker has always read them: the conversation and tools with their
// keys sorted, text that is not UTF-8 replaced, no ASCII escapes, a missing static system null.
TEST(ChatRequestTest, ThePayloadKeepsItsBytes) {
  ChatInput input;
  input.messages = json::array(
      {{{"role", "user"}, {"content", "H\xC3\xA9 \xFF"}},
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "search"}, {"arguments", "{}"}}}}})}},
       {{"role", "tool"}, {"content", "x"}, {"tool_call_id", "c1"}}});
  input.tools = json::array({{{"type", "object"}, {"properties", {{"q", {{"type", "string"}, {"maxLength", 64}}}}}}});
  input.require_tool_call = true;
  input.permissions = {{"q1"}, {"p1", "p2"}};
  // Keys are sorted inside messages and tools, while the outer ones keep the order written here.
  // The first piece is an ordinary literal because a raw string wouldn't interpret the hex
  // escapes. Both expectations share this start and differ only in the last key.
  const std::string conversation =
      "{\"messages\":[{\"content\":\"H\xC3\xA9 \xEF\xBF\xBD\",\"role\":\"user\"},"
      R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"search"},"id":"c1",)"
      R"("type":"function"}]},{"content":"x","role":"tool","tool_call_id":"c1"}],)"
      R"("tools":[{"properties":{"q":{"maxLength":64,"type":"string"}},"type":"object"}],)"
      R"("requireToolCall":true,"finalAnswerOnly":false,"sourcePermissions":{"quoteIds":["q1"],"proseIds":["p1","p2"]},)";
  EXPECT_EQ(chat_payload(input), conversation + R"("staticSystem":null})");
  input.static_system = "Static.";
  EXPECT_EQ(chat_payload(input), conversation + R"("staticSystem":"Static."})");
}

TEST(ChatRequestTest, StreamsTextAndCollectsToolCalls) {
  // Deltas repeat the whole text so far, "Hel" and then "Hello", rather than sending the added
  // letters.
  std::vector<json> frames{frame("chat.progress", {{"stage", "prefill"}, {"completedTokens", 5}, {"totalTokens", 9}}),
                           frame("chat.delta", {{"text", "Hel"}}), frame("chat.delta", {{"text", "Hello"}})};
  // Four tool calls are the most one turn may have; the test below shows the fifth failing.
  for (int i = 0; i < 4; ++i) {
    frames.push_back(
        frame("chat.tool_call", {{"name", "t" + std::to_string(i)}, {"arguments", "{}"}, {"callId", "c"}}));
  }
  frames.push_back(chat_done("Hello"));
  Rig rig(step({frame("summaryModelLoaded")}), step(frames));
  std::vector<std::string> texts;
  auto generated = generate_chat(*rig.client, "/m/summary", chat_input(), {}, [&](const ChatGenerationEvent& event) {
    if (const auto* text = std::get_if<chat_event::Text>(&event)) texts.push_back(text->text);
  });
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "Hello"}));
  ASSERT_EQ(generated->tool_calls.size(), 4U);
  EXPECT_EQ(generated->tool_calls[3].name, "t3");
  EXPECT_EQ(generated->done.text, "Hello");
}

TEST(ChatRequestTest, BrokenStreamsKillTheWorker) {
  std::vector<json> five_calls;
  for (int i = 0; i < 5; ++i)
    five_calls.push_back(frame("chat.tool_call", {{"name", "t"}, {"arguments", "{}"}, {"callId", "c"}}));
  // Each row breaks one rule of the stream: a delta must begin with the text before it ("Help"
  // doesn't begin with "Hello"), a turn has at most four tool calls, and prefill progress can't
  // follow text.
  const std::vector<std::pair<const char*, std::vector<json>>> cases{
      {"delta that does not extend",
       {frame("chat.delta", {{"text", "Hello"}}), frame("chat.delta", {{"text", "Help"}})}},
      {"fifth tool call", five_calls},
      {"prefill after text",
       {frame("chat.delta", {{"text", "a"}}),
        frame("chat.progress", {{"stage", "prefill"}, {"completedTokens", 1}, {"totalTokens", 2}})}},
  };
  for (const auto& [name, frames] : cases) {
    SCOPED_TRACE(name);
    // Loading succeeds in each case, so the failure can only come from the chat frames.
    Rig rig(step({frame("summaryModelLoaded")}), step(frames));
    auto generated = generate_chat(*rig.client, "/m/summary", chat_input(), {}, {});
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(generated.error().message(), "The assistant could not finish. Try again.");
    EXPECT_FALSE(rig.worker_kept());
  }
}

TEST(ChatRequestTest, OversizedContextIsRefusedBeforeTheWorker) {
  Rig rig;
  auto input = chat_input();
  // The content alone is 512 KiB, and the JSON around it adds more.
  input.messages[0]["content"] = std::string(524'288, 'x');
  EXPECT_EQ(generate_chat(*rig.client, "/m", input, {}, {}).error().message(),
            "Use less context in this conversation.");
  auto needs_tool = chat_input();
  // A tool call is demanded although the request offers no tools, which can't be fulfilled.
  needs_tool.require_tool_call = true;
  EXPECT_EQ(generate_chat(*rig.client, "/m", needs_tool, {}, {}).error().code(), WorkspaceErrorCode::Validation);
  EXPECT_EQ(rig.stand_in.starts(), 0U);
}

TEST(ChatRequestTest, CancelledWarmUpAsksTheWorkerToStopAndKeepsIt) {
  // Three answers for three requests: the load succeeds, the warm-up hangs, and the cancel request
  // is answered with the warm-up's id.
  Rig rig(step({frame("summaryModelLoaded")}), hang(), step({frame("chatWarmCancelled", {{"id", "req-3"}})}));
  std::stop_source cancel;
  // Waiting for the warm-up's own line puts the stop after the load, so the warming is what gets
  // cancelled.
  auto canceller = rig.cancel_after(cancel, "0 warmChat req-3");
  auto warmed = warm_chat(*rig.client, WarmChatInput{"/m/summary", "{}"}, cancel.get_token());
  ASSERT_FALSE(warmed.has_value());
  EXPECT_EQ(warmed.error().message(), "Assistant warming stopped.");
  EXPECT_TRUE(rig.stand_in.saw("0 cancelRequest req-4"));
  EXPECT_TRUE(rig.worker_kept());

  Rig none;
  // Releasing without a running worker returns false and doesn't start one, as there is no
  // conversation to free.
  EXPECT_FALSE(release_chat(*none.client, "chat-1"));
  EXPECT_EQ(none.stand_in.starts(), 0U);
}

}  // namespace
}  // namespace talvorin::ondevice::engine
