#include "domain/assistant/provenance.hpp"

namespace talvorin::domain::assistant {
namespace {

constexpr std::string_view kResult = "ToolResultRecord";
constexpr std::string_view kRound = "AssistantToolRound";
constexpr std::string_view kPhase = "AssistantGenerationPhase";
constexpr std::string_view kVersion = "AssistantSourceVersion";
constexpr std::string_view kProvenance = "AssistantProvenance";

Decoded<std::uint64_t> u64_key(const FieldReader& r, std::string_view key) {
  return at_key(kProvenance, key, r.uint64(key));
}

Decoded<bool> bool_key(const FieldReader& r, std::string_view key) { return at_key(kProvenance, key, r.boolean(key)); }

Decoded<std::string> string_key(const FieldReader& r, std::string_view key) {
  return at_key(kProvenance, key, r.string(key));
}

}  // namespace

void write_json(JsonWriter& out, const ToolResultRecord& result) {
  out.begin_object();
  field(out, "callId", result.call_id);
  field(out, "sourceId", result.source_id);
  field(out, "label", result.label);
  field(out, "content", result.content);
  field(out, "truncated", result.truncated);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantToolRound& round) {
  out.begin_object();
  field(out, "text", round.text);
  out.key("callIds");
  write_strings(out, round.call_ids);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantGenerationPhase& phase) {
  out.begin_object();
  field(out, "prefillMs", phase.prefill_ms);
  field(out, "decodeMs", phase.decode_ms);
  field(out, "grammarCompileMs", phase.grammar_compile_ms);
  field(out, "thinkingTokens", phase.thinking_tokens);
  field(out, "wirePrefixReused", phase.wire_prefix_reused);
  field(out, "grammarReused", phase.grammar_reused);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantSourceVersion& version) {
  out.begin_object();
  field(out, "sessionId", version.session_id);
  field(out, "revision", version.revision);
  field(out, "usesTranscript", version.uses_transcript);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantProvenance& p) {
  out.begin_object();
  field(out, "correctiveRetries", static_cast<std::uint64_t>(p.corrective_retries));
  write_list_field(out, "generationPhases", p.generation_phases);
  field(out, "lookupsExhausted", p.lookups_exhausted);
  write_list_field(out, "evidence", p.evidence);
  out.key("finalAnswer");
  if (p.final_answer) {
    write_json(out, *p.final_answer);
  } else {
    out.null();
  }
  write_list_field(out, "toolRounds", p.tool_rounds);
  field(out, "promptVersion", p.prompt_version);
  field(out, "sourceCeiling", p.source_ceiling);
  write_list_field(out, "citationTargets", p.citation_targets);
  field(out, "modelId", p.model_id);
  field(out, "modelRevision", p.model_revision);
  field(out, "runtimeVersion", p.runtime_version);
  field(out, "precision", p.precision);
  field(out, "promptTokens", p.prompt_tokens);
  field(out, "generatedTokens", p.generated_tokens);
  field(out, "firstTokenMs", p.first_token_ms);
  field(out, "totalMs", p.total_ms);
  field(out, "queueWaitMs", p.queue_wait_ms);
  field(out, "prefillMs", p.prefill_ms);
  field(out, "decodeMs", p.decode_ms);
  field(out, "workerLifetimePeakRssBytes", p.worker_lifetime_peak_rss_bytes);
  field(out, "reusedCache", p.reused_cache);
  field(out, "invalidCitations", p.invalid_citations);
  field(out, "rejectedCalls", p.rejected_calls);
  field(out, "recoveredCalls", p.recovered_calls);
  out.end_object();
}

std::string to_json(const ToolResultRecord& result) {
  return write_text([&](JsonWriter& out) { write_json(out, result); });
}
std::string to_json(const AssistantToolRound& round) {
  return write_text([&](JsonWriter& out) { write_json(out, round); });
}
std::string to_json(const AssistantGenerationPhase& phase) {
  return write_text([&](JsonWriter& out) { write_json(out, phase); });
}
std::string to_json(const AssistantSourceVersion& version) {
  return write_text([&](JsonWriter& out) { write_json(out, version); });
}
std::string to_json(const AssistantProvenance& provenance) {
  return write_text([&](JsonWriter& out) { write_json(out, provenance); });
}

std::string optional_provenance_json(const std::optional<AssistantProvenance>& provenance) {
  return provenance ? to_json(*provenance) : std::string("null");
}

std::string tool_results_json(const std::vector<ToolResultRecord>& results) { return list_json(results); }
std::string source_versions_json(const std::vector<AssistantSourceVersion>& versions) { return list_json(versions); }

Decoded<ToolResultRecord> tool_result_from_json(const Json& value) {
  const FieldReader r =
      TRY(open_record(value, kResult, {{"callId"}, {"sourceId"}, {"label"}, {"content"}, {"truncated"}}));
  ToolResultRecord result;
  result.call_id = TRY(at_key(kResult, "callId", r.string("callId")));
  result.source_id = TRY(at_key(kResult, "sourceId", r.string("sourceId")));
  result.label = TRY(at_key(kResult, "label", r.string("label")));
  result.content = TRY(at_key(kResult, "content", r.string("content")));
  result.truncated = TRY(at_key(kResult, "truncated", r.boolean("truncated")));
  return result;
}

Decoded<AssistantToolRound> tool_round_from_json(const Json& value) {
  const FieldReader r = TRY(open_record(value, kRound, {{"text"}, {"callIds"}}));
  AssistantToolRound round;
  round.text = TRY(at_key(kRound, "text", r.string("text")));
  const Json* ids = TRY(at_key(kRound, "callIds", r.required("callIds")));
  round.call_ids = TRY(at_key(kRound, "callIds", as_strings(*ids)));
  return round;
}

Decoded<AssistantGenerationPhase> generation_phase_from_json(const Json& value) {
  const FieldReader r = TRY(open_record(value, kPhase,
                                        {{"prefillMs"},
                                         {"decodeMs"},
                                         {"grammarCompileMs"},
                                         {"thinkingTokens"},
                                         {"wirePrefixReused"},
                                         {"grammarReused"}}));
  AssistantGenerationPhase phase;
  phase.prefill_ms = TRY(at_key(kPhase, "prefillMs", r.uint64("prefillMs")));
  phase.decode_ms = TRY(at_key(kPhase, "decodeMs", r.uint64("decodeMs")));
  phase.grammar_compile_ms = TRY(at_key(kPhase, "grammarCompileMs", r.uint64("grammarCompileMs")));
  phase.thinking_tokens = TRY(at_key(kPhase, "thinkingTokens", r.uint64("thinkingTokens")));
  phase.wire_prefix_reused = TRY(at_key(kPhase, "wirePrefixReused", r.boolean("wirePrefixReused")));
  phase.grammar_reused = TRY(at_key(kPhase, "grammarReused", r.boolean("grammarReused")));
  return phase;
}

Decoded<AssistantSourceVersion> source_version_from_json(const Json& value) {
  const FieldReader r = TRY(open_record(value, kVersion, {{"sessionId"}, {"revision"}, {"usesTranscript"}}));
  AssistantSourceVersion version;
  version.session_id = TRY(at_key(kVersion, "sessionId", r.string("sessionId")));
  version.revision = TRY(at_key(kVersion, "revision", r.int64("revision")));
  version.uses_transcript = TRY(at_key(kVersion, "usesTranscript", r.boolean("usesTranscript")));
  return version;
}

Decoded<AssistantProvenance> provenance_from_json(const Json& value) {
  const FieldReader r =
      TRY(open_record(value, kProvenance, {{"correctiveRetries"}, {"generationPhases"},  {"lookupsExhausted"},
                                           {"evidence", true},    {"finalAnswer", true}, {"toolRounds"},
                                           {"promptVersion"},     {"sourceCeiling"},     {"citationTargets"},
                                           {"modelId"},           {"modelRevision"},     {"runtimeVersion"},
                                           {"precision"},         {"promptTokens"},      {"generatedTokens"},
                                           {"firstTokenMs"},      {"totalMs"},           {"queueWaitMs"},
                                           {"prefillMs"},         {"decodeMs"},          {"workerLifetimePeakRssBytes"},
                                           {"reusedCache"},       {"invalidCitations"},  {"rejectedCalls"},
                                           {"recoveredCalls"}}));
  AssistantProvenance p;
  const Json* retries = TRY(at_key(kProvenance, "correctiveRetries", r.required("correctiveRetries")));
  p.corrective_retries = TRY(at_key(kProvenance, "correctiveRetries", as_u8(*retries)));
  p.generation_phases =
      TRY(at_key(kProvenance, "generationPhases",
                 read_array_key<AssistantGenerationPhase>(r, "generationPhases", generation_phase_from_json)));
  p.lookups_exhausted = TRY(bool_key(r, "lookupsExhausted"));
  if (const Json* evidence = r.find("evidence")) {
    p.evidence = TRY(at_key(kProvenance, "evidence", evidence_list_from_json(*evidence)));
  }
  if (const Json* answer = r.find("finalAnswer")) {
    p.final_answer = TRY(at_key(kProvenance, "finalAnswer", final_answer_from_json(*answer)));
  }
  p.tool_rounds =
      TRY(at_key(kProvenance, "toolRounds", read_array_key<AssistantToolRound>(r, "toolRounds", tool_round_from_json)));
  p.prompt_version = TRY(string_key(r, "promptVersion"));
  p.source_ceiling = TRY(u64_key(r, "sourceCeiling"));
  const Json* targets = TRY(at_key(kProvenance, "citationTargets", r.required("citationTargets")));
  p.citation_targets = TRY(at_key(kProvenance, "citationTargets", citations_from_json(*targets)));
  p.model_id = TRY(string_key(r, "modelId"));
  p.model_revision = TRY(string_key(r, "modelRevision"));
  p.runtime_version = TRY(string_key(r, "runtimeVersion"));
  p.precision = TRY(string_key(r, "precision"));
  p.prompt_tokens = TRY(u64_key(r, "promptTokens"));
  p.generated_tokens = TRY(u64_key(r, "generatedTokens"));
  p.first_token_ms = TRY(u64_key(r, "firstTokenMs"));
  p.total_ms = TRY(u64_key(r, "totalMs"));
  p.queue_wait_ms = TRY(u64_key(r, "queueWaitMs"));
  p.prefill_ms = TRY(u64_key(r, "prefillMs"));
  p.decode_ms = TRY(u64_key(r, "decodeMs"));
  p.worker_lifetime_peak_rss_bytes = TRY(u64_key(r, "workerLifetimePeakRssBytes"));
  p.reused_cache = TRY(bool_key(r, "reusedCache"));
  p.invalid_citations = TRY(u64_key(r, "invalidCitations"));
  p.rejected_calls = TRY(u64_key(r, "rejectedCalls"));
  p.recovered_calls = TRY(u64_key(r, "recoveredCalls"));
  return p;
}

Decoded<std::optional<AssistantProvenance>> optional_provenance_from_json(const Json& value) {
  if (value.is_null()) return std::optional<AssistantProvenance>{};
  return provenance_from_json(value);
}

Decoded<std::vector<ToolResultRecord>> tool_results_from_json(const Json& value) {
  return read_array<ToolResultRecord>(value, tool_result_from_json);
}

Decoded<std::vector<AssistantSourceVersion>> source_versions_from_json(const Json& value) {
  return read_array<AssistantSourceVersion>(value, source_version_from_json);
}

Decoded<std::optional<AssistantProvenance>> read_optional_provenance(std::string_view text) {
  return read_text(text, optional_provenance_from_json);
}

Decoded<std::vector<ToolResultRecord>> read_tool_results(std::string_view text) {
  return read_text(text, tool_results_from_json);
}

Decoded<std::vector<AssistantSourceVersion>> read_source_versions(std::string_view text) {
  return read_text(text, source_versions_from_json);
}

}  // namespace talvorin::domain::assistant
