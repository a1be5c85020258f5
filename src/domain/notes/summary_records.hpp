// The records of note drafting: what a draft was written from, the stage of a running draft,
// the provenance stored with every generated draft and the page's views of a session's draft. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/note_format.hpp"

namespace talvorin::domain::notes::summary {

enum class SummarySourceKind { Transcript, ClinicianRecap };
enum class SummaryStage { LoadingModel, ReadingConversation, WritingDraft, Saving };

// "Transcript" / "ClinicianRecap" in JSON; "transcript" / "clinician_recap" in the store.
std::string_view as_str(SummarySourceKind kind);
std::string_view stored_word(SummarySourceKind kind);
Result<SummarySourceKind> parse_stored_source_kind(std::string_view stored);
domain::Decoded<SummarySourceKind> source_kind_from_json(const nlohmann::json& value);
std::string_view as_str(SummaryStage stage);

struct SummaryProvenance {
  notes::learning::AppliedLearningReceipt learning;
  notes::EvidenceCounts evidence;
  std::string model_id;
  std::string model_revision;
  std::string runtime_version;
  std::uint32_t prompt_version = 0;
  float temperature = 0;
  std::uint64_t seed = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::int64_t source_revision = 0;
  SummarySourceKind source_kind = SummarySourceKind::Transcript;
  std::int64_t speaker_revision = 0;
  std::int64_t generation = 0;

  nlohmann::ordered_json to_json() const;
  std::string to_json_text() const;
  static domain::Decoded<SummaryProvenance> from_json(const nlohmann::json& value);
  // Stored text: only white space may follow the value.
  static domain::Decoded<SummaryProvenance> from_text(std::string_view text);
  friend bool operator==(const SummaryProvenance&, const SummaryProvenance&) = default;
};

struct SummaryView {
  EditorNode document;
  EditorNode generated;
  notes::NoteFormat format;
  std::vector<std::string> coverage_review_sections;
  bool edited = false;
  std::int64_t source_revision = 0;
  SummarySourceKind source_kind = SummarySourceKind::Transcript;
  bool stale = false;
  std::string created_at;
  std::int64_t revision = 0;

  nlohmann::ordered_json to_json() const;
};

struct SummaryState {
  enum class Kind { Empty, Draft, Streaming, NoRelevantInformation };
  Kind kind = Kind::Empty;
  std::optional<SummaryView> draft;         // Draft
  std::optional<EditorNode> document;       // Streaming: null before the first preview
  std::optional<notes::NoteFormat> format;  // Streaming
  std::int64_t source_revision = 0;         // NoRelevantInformation
  SummarySourceKind source_kind = SummarySourceKind::Transcript;
  bool stale = false;
  std::string created_at;

  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::notes::summary
