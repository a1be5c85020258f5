/*
 * Writes the provenance of an assistant answer and its smaller records as JSON and reads them
 * back. Reading has one implementation per record, a function over a JsonCursor; the variants for
 * a parsed Json value and for text wrap that function, so the same field rules hold for both. A
 * reader hands read_record its list of keys and a callback that gets a key's position in that list
 * and stores the value. The key names in a writer and its reader, and the order of a key list and
 * its switch, therefore have to be changed together.
 */
#include "domain/assistant/provenance.hpp"

namespace talvorin::domain::assistant {
namespace {

// These names are handed to read_record as the name of the record being read; the writers do not
// put them in the JSON.
constexpr std::string_view kResult = "ToolResultRecord";
constexpr std::string_view kRound = "AssistantToolRound";
constexpr std::string_view kPhase = "AssistantGenerationPhase";
constexpr std::string_view kVersion = "AssistantSourceVersion";
constexpr std::string_view kProvenance = "AssistantProvenance";

}  // namespace

// The key names here must stay the same as those listed in read_tool_result, or results already
// written can no longer be read.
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
  // The key is written by hand because the value is an array of plain strings; write_strings must
  // follow at once to supply it.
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

// Writes the keys in the order of ProvenanceKey and of the list in read_provenance. A new field
// needs a line here, an enumerator, an entry in that list and a case in read_provenance_key.
void write_json(JsonWriter& out, const AssistantProvenance& p) {
  out.begin_object();
  // Widened to 64 bits for writing; read_provenance_key takes the value back through read_u8, so
  // the stored number has to fit in eight bits.
  field(out, "correctiveRetries", static_cast<std::uint64_t>(p.corrective_retries));
  write_list_field(out, "generationPhases", p.generation_phases);
  field(out, "lookupsExhausted", p.lookups_exhausted);
  write_list_field(out, "evidence", p.evidence);
  // An absent answer is written as null rather than left out, and the reader turns that null back
  // into an unset final_answer.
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

// Each to_json overload here wraps the write_json overload for its type, so a change to a record's
// fields is made in write_json alone.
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

// Gives the text null for a missing provenance, which read_optional_provenance reads back as an
// empty optional and not as an error.
std::string optional_provenance_json(const std::optional<AssistantProvenance>& provenance) {
  return provenance ? to_json(*provenance) : std::string("null");
}

std::string tool_results_json(const std::vector<ToolResultRecord>& results) { return list_json(results); }
std::string source_versions_json(const std::vector<AssistantSourceVersion>& versions) { return list_json(versions); }

// The callback's number is the key's position in the list: "label" is third, so it arrives as 2
// and fills result.label. The default branch serves the last key, "truncated" at 4. A key added to
// the list needs its own case, or its value would be read as the truncated flag.
Decoded<ToolResultRecord> read_tool_result(JsonCursor& in) {
  ToolResultRecord result;
  // A TRY inside the callback leaves only the callback, with the error; the TRY_VOID around
  // read_record then passes that error out of the reader, and the partly filled result is dropped.
  TRY_VOID(read_record(in, kResult, {{"callId"}, {"sourceId"}, {"label"}, {"content"}, {"truncated"}},
                       [&](std::size_t key) -> Decoded<void> {
                         switch (key) {
                           case 0:
                             result.call_id = TRY(in.string());
                             break;
                           case 1:
                             result.source_id = TRY(in.string());
                             break;
                           case 2:
                             result.label = TRY(in.string());
                             break;
                           case 3:
                             result.content = TRY(in.string());
                             break;
                           default:
                             result.truncated = TRY(in.boolean());
                             break;
                         }
                         return {};
                       }));
  return result;
}

// With two keys a plain test is enough: 0 is "text", and the other position is "callIds".
Decoded<AssistantToolRound> read_tool_round(JsonCursor& in) {
  AssistantToolRound round;
  TRY_VOID(read_record(in, kRound, {{"text"}, {"callIds"}}, [&](std::size_t key) -> Decoded<void> {
    if (key == 0) {
      round.text = TRY(in.string());
    } else {
      round.call_ids = TRY(read_strings(in));
    }
    return {};
  }));
  return round;
}

// Positions 0 to 3 are unsigned numbers and 4 and 5 are booleans. Swapping two keys of the same
// type in the list would still compile and read without error, but would put the values in each
// other's fields.
Decoded<AssistantGenerationPhase> read_generation_phase(JsonCursor& in) {
  AssistantGenerationPhase phase;
  TRY_VOID(read_record(
      in, kPhase,
      {{"prefillMs"}, {"decodeMs"}, {"grammarCompileMs"}, {"thinkingTokens"}, {"wirePrefixReused"}, {"grammarReused"}},
      [&](std::size_t key) -> Decoded<void> {
        switch (key) {
          case 0:
            phase.prefill_ms = TRY(in.uint64());
            break;
          case 1:
            phase.decode_ms = TRY(in.uint64());
            break;
          case 2:
            phase.grammar_compile_ms = TRY(in.uint64());
            break;
          case 3:
            phase.thinking_tokens = TRY(in.uint64());
            break;
          case 4:
            phase.wire_prefix_reused = TRY(in.boolean());
            break;
          default:
            phase.grammar_reused = TRY(in.boolean());
            break;
        }
        return {};
      }));
  return phase;
}

// The revision is read as a signed 64-bit number, unlike the unsigned timings and counts of the
// other records.
Decoded<AssistantSourceVersion> read_source_version(JsonCursor& in) {
  AssistantSourceVersion version;
  TRY_VOID(read_record(in, kVersion, {{"sessionId"}, {"revision"}, {"usesTranscript"}},
                       [&](std::size_t key) -> Decoded<void> {
                         switch (key) {
                           case 0:
                             version.session_id = TRY(in.string());
                             break;
                           case 1:
                             version.revision = TRY(in.int64());
                             break;
                           default:
                             version.uses_transcript = TRY(in.boolean());
                             break;
                         }
                         return {};
                       }));
  return version;
}

namespace {

// The provenance's keys in stored order; `read_provenance_key` reads the value of one.
enum ProvenanceKey : std::size_t {
  // Counts from 0, and each enumerator must sit at the position of its key in read_provenance's
  // list: kPhases is 1 and "generationPhases" is the second key. An entry inserted in one place
  // only shifts the later ones, and where neighbours share a type, such as the token counts and
  // timings, the values land in wrong fields with no error.
  kRetries,
  kPhases,
  kExhausted,
  kEvidence,
  kFinalAnswer,
  kRounds,
  kPromptVersionKey,
  kCeiling,
  kTargets,
  kModelIdKey,
  kModelRevisionKey,
  kRuntimeVersionKey,
  kPrecision,
  kPromptTokens,
  kGeneratedTokens,
  kFirstToken,
  kTotal,
  kQueueWait,
  kPrefill,
  kDecode,
  kPeakRss,
  kReusedCache,
  kInvalidCitations,
  kRejectedCalls,
  // Position 24, the last of the 25 keys. The switch below does not name it but reaches it through
  // default, so an enumerator added after it needs a case of its own.
  kRecoveredCalls,
};

// The position comes as a plain number; the unscoped enumerators convert to it, so they can label
// the cases directly. It fills a provenance owned by read_provenance and returns only success or
// an error.
Decoded<void> read_provenance_key(JsonCursor& in, std::size_t key, AssistantProvenance& p) {
  switch (key) {
    case kRetries:
      p.corrective_retries = TRY(read_u8(in));
      break;
    case kPhases:
      // The list reader calls read_generation_phase for the elements, so a bad value inside one
      // phase fails the whole provenance.
      p.generation_phases = TRY(read_list<AssistantGenerationPhase>(in, read_generation_phase));
      break;
    case kExhausted:
      p.lookups_exhausted = TRY(in.boolean());
      break;
    case kEvidence:
      // A null leaves the evidence as the new provenance was constructed; any other value must
      // read as an evidence list.
      if (!in.null()) p.evidence = TRY(read_evidence_list(in));
      break;
    case kFinalAnswer:
      // The null test comes first because read_final_answer is meant for an answer that is there;
      // on null the optional stays empty.
      if (!in.null()) p.final_answer = TRY(read_final_answer(in));
      break;
    case kRounds:
      p.tool_rounds = TRY(read_list<AssistantToolRound>(in, read_tool_round));
      break;
    case kPromptVersionKey:
      p.prompt_version = TRY(in.string());
      break;
    case kCeiling:
      p.source_ceiling = TRY(in.uint64());
      break;
    case kTargets:
      p.citation_targets = TRY(read_citations(in));
      break;
    case kModelIdKey:
      p.model_id = TRY(in.string());
      break;
    case kModelRevisionKey:
      p.model_revision = TRY(in.string());
      break;
    case kRuntimeVersionKey:
      p.runtime_version = TRY(in.string());
      break;
    case kPrecision:
      p.precision = TRY(in.string());
      break;
    case kPromptTokens:
      p.prompt_tokens = TRY(in.uint64());
      break;
    case kGeneratedTokens:
      p.generated_tokens = TRY(in.uint64());
      break;
    case kFirstToken:
      p.first_token_ms = TRY(in.uint64());
      break;
    case kTotal:
      p.total_ms = TRY(in.uint64());
      break;
    case kQueueWait:
      p.queue_wait_ms = TRY(in.uint64());
      break;
    case kPrefill:
      p.prefill_ms = TRY(in.uint64());
      break;
    case kDecode:
      p.decode_ms = TRY(in.uint64());
      break;
    case kPeakRss:
      p.worker_lifetime_peak_rss_bytes = TRY(in.uint64());
      break;
    case kReusedCache:
      p.reused_cache = TRY(in.boolean());
      break;
    case kInvalidCitations:
      p.invalid_citations = TRY(in.uint64());
      break;
    case kRejectedCalls:
      p.rejected_calls = TRY(in.uint64());
      break;
    // Stands for kRecoveredCalls, the one enumerator without a case.
    default:
      p.recovered_calls = TRY(in.uint64());
      break;
  }
  return {};
}

}  // namespace

// The list holds the keys in ProvenanceKey's order, since only the position reaches
// read_provenance_key. The two entries marked true, evidence and finalAnswer, are the ones whose
// null is handled there. The provenance is returned only once the whole record has been read, so a
// caller never gets a half-filled one.
Decoded<AssistantProvenance> read_provenance(JsonCursor& in) {
  AssistantProvenance p;
  TRY_VOID(read_record(in, kProvenance, {{"correctiveRetries"}, {"generationPhases"},  {"lookupsExhausted"},
                                         {"evidence", true},    {"finalAnswer", true}, {"toolRounds"},
                                         {"promptVersion"},     {"sourceCeiling"},     {"citationTargets"},
                                         {"modelId"},           {"modelRevision"},     {"runtimeVersion"},
                                         {"precision"},         {"promptTokens"},      {"generatedTokens"},
                                         {"firstTokenMs"},      {"totalMs"},           {"queueWaitMs"},
                                         {"prefillMs"},         {"decodeMs"},          {"workerLifetimePeakRssBytes"},
                                         {"reusedCache"},       {"invalidCitations"},  {"rejectedCalls"},
                                         {"recoveredCalls"}},
                       [&](std::size_t key) { return read_provenance_key(in, key, p); }));
  return p;
}

// Keeps three outcomes apart: null is a success holding an empty optional, a valid record is a
// success holding a value, and a malformed record is an error.
Decoded<std::optional<AssistantProvenance>> read_optional_provenance(JsonCursor& in) {
  if (in.null()) return std::optional<AssistantProvenance>{};
  // TRY unwraps the provenance so that it can be wrapped again as an optional; the two Decoded
  // types differ.
  return TRY(read_provenance(in));
}

// The cursor form does the work for a stored list; the Json and text forms further down both end
// here.
Decoded<std::vector<ToolResultRecord>> read_tool_results(JsonCursor& in) {
  return read_list<ToolResultRecord>(in, read_tool_result);
}

Decoded<std::vector<AssistantSourceVersion>> read_source_versions(JsonCursor& in) {
  return read_list<AssistantSourceVersion>(in, read_source_version);
}

// Walks an already parsed value with the same cursor reader that serves text, so a field rule
// changed in read_tool_result holds for both.
Decoded<ToolResultRecord> tool_result_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_tool_result(in); });
}

Decoded<AssistantToolRound> tool_round_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_tool_round(in); });
}

Decoded<AssistantGenerationPhase> generation_phase_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_generation_phase(in); });
}

Decoded<AssistantSourceVersion> source_version_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_source_version(in); });
}

Decoded<AssistantProvenance> provenance_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_provenance(in); });
}

Decoded<std::optional<AssistantProvenance>> optional_provenance_from_json(const Json& value) {
  // The lambda is needed because read_optional_provenance is overloaded for a cursor and for text,
  // and a bare overloaded name does not tell a template which one is meant. The same goes for
  // read_tool_results and read_source_versions below.
  return read_tree(value, [](JsonCursor& in) { return read_optional_provenance(in); });
}

Decoded<std::vector<ToolResultRecord>> tool_results_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_tool_results(in); });
}

Decoded<std::vector<AssistantSourceVersion>> source_versions_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_source_versions(in); });
}

// Shares its name with the cursor reader. The call inside the lambda passes a JsonCursor, so it
// picks that overload and does not call itself again.
Decoded<std::optional<AssistantProvenance>> read_optional_provenance(std::string_view text) {
  return read_whole(text, [](JsonCursor& in) { return read_optional_provenance(in); });
}

Decoded<std::vector<ToolResultRecord>> read_tool_results(std::string_view text) {
  return read_whole(text, [](JsonCursor& in) { return read_tool_results(in); });
}

// The counterpart of source_versions_json: takes the JSON text of a list and gives back the
// versions, or the error of the first element that fails to read.
Decoded<std::vector<AssistantSourceVersion>> read_source_versions(std::string_view text) {
  return read_whole(text, [](JsonCursor& in) { return read_source_versions(in); });
}

}  // namespace talvorin::domain::assistant
