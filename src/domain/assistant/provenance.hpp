// How an assistant answer came about: the result given to the model for each tool call, the
// rounds of record-tool calls, each model generation's timings, the pinned session versions and
// the provenance that gathers them. Plain values; JSON compact with keys in fixed order, read
// strictly. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assistant/answer.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

// A default-constructed AssistantProvenance copies these four strings into its own fields.
// Changing one alters what newly built values start with, but not a value already built or written
// out, so older records can carry other strings and compare unequal to a fresh one.
inline constexpr std::string_view kPromptVersion = "assistant-40";
inline constexpr std::string_view kModelId = "summary-model";
inline constexpr std::string_view kModelRevision = "32f3e8ecf65426fc3306969496342d504bfa13f3";
inline constexpr std::string_view kRuntimeVersion = "3.33.0";
// Counted in bytes, not characters: 24,000 bytes hold 24,000 ASCII letters but only 8,000
// characters of three UTF-8 bytes each.
inline constexpr std::size_t kToolResultLimit = 24000;

struct ToolResultRecord {
  std::string call_id;
  std::string source_id;
  std::string label;
  std::string content;  // at most 24,000 bytes
  // Kept as a flag because length cannot tell: content of exactly 24,000 bytes may be whole or
  // cut. Nothing in the struct derives it, so whoever cuts the content sets it.
  bool truncated = false;

  friend bool operator==(const ToolResultRecord&, const ToolResultRecord&) = default;
};

struct AssistantToolRound {
  std::string text;
  // Order counts in the comparison below: the ids "a", "b" and "b", "a" make two unequal rounds.
  std::vector<std::string> call_ids;

  friend bool operator==(const AssistantToolRound&, const AssistantToolRound&) = default;
};

// Everything starts at zero or false, so a timing that was not measured looks the same as one that
// took under a millisecond. AssistantProvenance has its own prefill_ms and decode_ms, and no code
// in these types derives them from the phases; whoever fills one must fill the other.
struct AssistantGenerationPhase {
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t grammar_compile_ms = 0;
  std::uint64_t thinking_tokens = 0;
  bool wire_prefix_reused = false;
  bool grammar_reused = false;

  friend bool operator==(const AssistantGenerationPhase&, const AssistantGenerationPhase&) = default;
};

struct AssistantSourceVersion {
  std::string session_id;
  std::int64_t revision = 0;
  bool uses_transcript = false;

  friend bool operator==(const AssistantSourceVersion&, const AssistantSourceVersion&) = default;
};

struct AssistantProvenance {
  // Eight bits wide: adding one to 255 wraps to 0.
  std::uint8_t corrective_retries = 0;
  std::vector<AssistantGenerationPhase> generation_phases;
  bool lookups_exhausted = false;
  std::vector<AssistantEvidence> evidence;  // default empty when missing
  // Unset means no final answer was kept, which differs from an answer whose contents are empty.
  // It is also separate from the whole provenance being absent, which the optional forms below
  // express as null.
  std::optional<AssistantFinalAnswer> final_answer;
  std::vector<AssistantToolRound> tool_rounds;
  std::string prompt_version{kPromptVersion};
  std::uint64_t source_ceiling = 0;
  std::vector<AssistantCitation> citation_targets;
  std::string model_id{kModelId};
  std::string model_revision{kModelRevision};
  std::string runtime_version{kRuntimeVersion};
  // Held as plain text, so the compiler does not catch a misspelling, and equality goes by exact
  // characters.
  std::string precision = "checkpoint";  // "checkpoint", "float16" or "selectiveFloat16"
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t first_token_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t queue_wait_ms = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t worker_lifetime_peak_rss_bytes = 0;
  bool reused_cache = false;
  std::uint64_t invalid_citations = 0;
  std::uint64_t rejected_calls = 0;
  std::uint64_t recovered_calls = 0;

  // Compares timings and memory use along with the answer, so two runs giving the same answer are
  // unequal if total_ms is 812 in one and 813 in the other. A field added to the struct joins the
  // comparison by itself, but its JSON has to be added by hand.
  friend bool operator==(const AssistantProvenance&, const AssistantProvenance&) = default;
};

// The list helpers write_list_field and list_json pick the overload by element type, so a record
// needs its own write_json before a list of it can be written.
void write_json(JsonWriter& out, const ToolResultRecord& result);
void write_json(JsonWriter& out, const AssistantToolRound& round);
void write_json(JsonWriter& out, const AssistantGenerationPhase& phase);
void write_json(JsonWriter& out, const AssistantSourceVersion& version);
void write_json(JsonWriter& out, const AssistantProvenance& provenance);
std::string to_json(const ToolResultRecord& result);
std::string to_json(const AssistantToolRound& round);
std::string to_json(const AssistantGenerationPhase& phase);
std::string to_json(const AssistantSourceVersion& version);
std::string to_json(const AssistantProvenance& provenance);
// The stored form of an optional provenance: "null" when absent.
std::string optional_provenance_json(const std::optional<AssistantProvenance>& provenance);
std::string tool_results_json(const std::vector<ToolResultRecord>& results);
std::string source_versions_json(const std::vector<AssistantSourceVersion>& versions);

// Read from a cursor; the tree and text forms below read through these.
Decoded<ToolResultRecord> read_tool_result(JsonCursor& in);
Decoded<AssistantToolRound> read_tool_round(JsonCursor& in);
Decoded<AssistantGenerationPhase> read_generation_phase(JsonCursor& in);
Decoded<AssistantSourceVersion> read_source_version(JsonCursor& in);
Decoded<AssistantProvenance> read_provenance(JsonCursor& in);
// JSON null reads as absent.
Decoded<std::optional<AssistantProvenance>> read_optional_provenance(JsonCursor& in);
Decoded<std::vector<ToolResultRecord>> read_tool_results(JsonCursor& in);
Decoded<std::vector<AssistantSourceVersion>> read_source_versions(JsonCursor& in);
Decoded<ToolResultRecord> tool_result_from_json(const Json& value);
Decoded<AssistantToolRound> tool_round_from_json(const Json& value);
Decoded<AssistantGenerationPhase> generation_phase_from_json(const Json& value);
Decoded<AssistantSourceVersion> source_version_from_json(const Json& value);
Decoded<AssistantProvenance> provenance_from_json(const Json& value);
// JSON null reads as absent.
Decoded<std::optional<AssistantProvenance>> optional_provenance_from_json(const Json& value);
Decoded<std::vector<ToolResultRecord>> tool_results_from_json(const Json& value);
Decoded<std::vector<AssistantSourceVersion>> source_versions_from_json(const Json& value);

// Argument type alone separates these from the cursor readers of the same name.
Decoded<std::optional<AssistantProvenance>> read_optional_provenance(std::string_view text);
Decoded<std::vector<ToolResultRecord>> read_tool_results(std::string_view text);
Decoded<std::vector<AssistantSourceVersion>> read_source_versions(std::string_view text);

}  // namespace talvorin::domain::assistant
