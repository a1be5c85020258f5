// Scripted replies of the stand-in engine worker for the request tests: frames as the
// worker writes them (header objects, with a payload where the reply carries one).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::ondevice::engine::testing {

using nlohmann::json;

inline json frame(const std::string& type, json body = json::object()) {
  body["type"] = type;
  return body;
}
// The declared size is counted in bytes from the same string, so the two agree even when the text
// isn't ASCII.
inline json with_payload(json header, const std::string& payload) {
  header["payloadBytes"] = payload.size();
  header["payload"] = payload;
  return header;
}
// One step holds the frames sent in answer to one request, in order.
inline json step(std::vector<json> frames) { return json{{"reply", frames}}; }
// A step without "reply": the request is received and left unanswered, which gives a test time to
// cancel it.
inline json hang() { return json::object(); }
// A script of whole runs: the worker's Nth start answers with the Nth list of steps.
inline json runs_script(std::vector<std::vector<json>> runs) {
  // Filled by push_back so that a single run stays a list inside a list.
  json all = json::array();
  for (auto& r : runs) all.push_back(std::move(r));
  return {{"version", "0.18.3"}, {"runs", all}};
}

// Has length exactly 1, with its single non-zero value at `hot`, which must be below `size`.
inline std::vector<float> unit_vector(std::size_t size, std::size_t hot = 0) {
  std::vector<float> v(size, 0.0F);
  v[hot] = 1.0F;
  return v;
}

// Only the generated count varies, since the request compares it with its token limit: 3 of 3
// passes, 11 of 10 fails.
inline json summary_text(std::uint64_t generated) {
  return frame("summaryText", {{"text", "{}"},
                               {"promptTokens", 10},
                               {"generatedTokens", generated},
                               {"prefillMs", 1},
                               {"decodeMs", 1},
                               {"loadMs", 7},
                               {"grammarSetupMs", 0},
                               {"firstTokenMs", 1},
                               {"cacheLimitBytes", 0},
                               {"reachedTokenLimit", false}});
}

// A complete final frame with neutral numbers; `text` should equal the last streamed delta where a
// test sends deltas.
inline json chat_done(const std::string& text, const std::string& precision = "checkpoint") {
  return frame("chat.done", {{"text", text},
                             {"wirePromptTokens", 1},
                             {"promptTokens", 1},
                             {"generatedTokens", 1},
                             {"firstTokenMs", 1},
                             {"totalMs", 1},
                             {"prefillMs", 1},
                             {"decodeMs", 1},
                             {"grammarCompileMs", 0},
                             {"thinkingTokens", 0},
                             {"wirePrefixReused", false},
                             {"grammarReused", false},
                             {"peakRssBytes", 1},
                             {"reusedCache", false},
                             {"rejectedCalls", 0},
                             {"recoveredCalls", 0},
                             {"precision", precision}});
}

// One unit name fills all three compute fields, so the reply describes a worker running everything
// in the same place.
inline json prepared(const std::string& scope, const std::string& units = "cpuOnly", std::uint64_t asr_ms = 100,
                     std::uint64_t diarizer_ms = 30) {
  return frame("prepared", {{"scope", scope},
                            {"warmupMs", 5},
                            {"computeUnits", units},
                            {"encoderComputeUnits", units},
                            {"liveEncoderComputeUnits", units},
                            {"reused", false},
                            {"asrLoadMs", asr_ms},
                            {"diarizerLoadMs", diarizer_ms}});
}

// The header's count, the vectors and the token counts all follow `texts`, so the reply agrees
// with itself; a test makes it wrong by passing a number that differs from its input.
inline json knowledge_embedded(const std::string& fingerprint, std::size_t texts, std::uint64_t tokens = 5,
                               std::size_t dims = 512) {
  json vectors = json::array();
  for (std::size_t i = 0; i < texts; ++i) vectors.push_back(unit_vector(dims));
  // Parentheses matter: this is `texts` copies of `tokens`, while braces would make a list of two
  // numbers.
  std::vector<std::uint64_t> counts(texts, tokens);
  const json result = {{"modelFingerprint", fingerprint},
                       {"vectors", vectors},
                       {"tokenCounts", counts},
                       {"loadMs", 3},
                       {"embeddingMs", 4}};
  return with_payload(frame("knowledgeEmbedded", {{"texts", texts}}), result.dump());
}

// The pair count is taken from the scores, so header and payload can't disagree.
inline json knowledge_reranked(const std::string& fingerprint, std::vector<double> scores) {
  const json result = {{"modelFingerprint", fingerprint}, {"scores", scores}, {"loadMs", 2}, {"rerankMs", 3}};
  return with_payload(frame("knowledgeReranked", {{"pairs", scores.size()}}), result.dump());
}

// Takes the vectors as JSON and the span count separately, so a reply can claim two spans and
// carry one vector, or hold values a float list couldn't express.
inline json voice_embedded_vectors(const std::string& fingerprint, json vectors, std::size_t spans) {
  const json result = {{"modelFingerprint", fingerprint}, {"vectors", vectors}, {"loadMs", 9}, {"embeddingMs", 1}};
  return with_payload(frame("voiceEmbedded", {{"spans", spans}}), result.dump());
}

// Well-formed vectors of 192 values; `vectors` and `spans` may still differ on purpose.
inline json voice_embedded(const std::string& fingerprint, std::size_t vectors, std::size_t spans) {
  json list = json::array();
  for (std::size_t i = 0; i < vectors; ++i) list.push_back(unit_vector(192));
  return voice_embedded_vectors(fingerprint, list, spans);
}

}  // namespace talvorin::ondevice::engine::testing
