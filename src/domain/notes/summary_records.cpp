#include "domain/notes/summary_records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/json_word.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::summary {

using domain::Decoded;
using domain::DecodeError;
using domain::FieldReader;
using nlohmann::json;

namespace {

constexpr std::size_t kSpeakerIdBytes = 80;

// The page's words; the vault stores its own (`stored_word`).
constexpr auto kSourceKinds =
    make_word_table<SummarySourceKind>(std::pair{SummarySourceKind::Transcript, "Transcript"},
                                       std::pair{SummarySourceKind::ClinicianRecap, "ClinicianRecap"});

Decoded<float> read_f32(const json& value) {
  if (!value.is_number()) return std::unexpected(DecodeError("invalid type: expected a number"));
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::unexpected(DecodeError("invalid value: expected a finite number"));
  return static_cast<float>(d);
}

// The double whose shortest text is the float's, so 0.7f is written as 0.7 and reads back as 0.7f.
double shortest_double(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

Decoded<std::uint32_t> read_u32(const json& value) {
  const std::uint64_t n = TRY(domain::as_uint64(value));
  if (n > 0xFFFFFFFFu) return std::unexpected(DecodeError("invalid value: integer out of range for u32"));
  return static_cast<std::uint32_t>(n);
}

// Session id, then the format id, then not the reserved "notes".
Result<std::string> validate_draft_request(std::string_view session_id, std::string_view format_id) {
  std::string id = TRY(validate_uuid_id(session_id, "Session ID"));
  TRY_VOID(notes::validate_format_id(format_id));
  if (format_id == notes::kNotesFormatId) {
    return std::unexpected(WorkspaceError::validation("Choose a format for this draft."));
  }
  return id;
}

}  // namespace

std::string_view as_str(SummarySourceKind kind) { return kSourceKinds.word(kind); }

std::string_view stored_word(SummarySourceKind kind) {
  return kind == SummarySourceKind::Transcript ? "transcript" : "clinician_recap";
}

Result<SummarySourceKind> parse_stored_source_kind(std::string_view stored) {
  if (stored == "transcript") return SummarySourceKind::Transcript;
  if (stored == "clinician_recap") return SummarySourceKind::ClinicianRecap;
  return std::unexpected(WorkspaceError::vault("The stored note source is invalid."));
}

Decoded<SummarySourceKind> source_kind_from_json(const json& value) {
  return read_word<KnownWords::EitherOr>(kSourceKinds, value, "a source kind");
}

std::string_view as_str(SummaryStage stage) {
  switch (stage) {
    case SummaryStage::LoadingModel:
      return "LoadingModel";
    case SummaryStage::ReadingConversation:
      return "ReadingConversation";
    case SummaryStage::WritingDraft:
      return "WritingDraft";
    case SummaryStage::Saving:
      return "Saving";
  }
  return "LoadingModel";
}

nlohmann::ordered_json SummaryProvenance::to_json() const {
  nlohmann::ordered_json out;
  out["learning"] = learning.to_json();
  out["evidence"] = evidence.to_json();
  out["modelId"] = model_id;
  out["modelRevision"] = model_revision;
  out["runtimeVersion"] = runtime_version;
  out["promptVersion"] = prompt_version;
  out["temperature"] = shortest_double(temperature);
  out["seed"] = seed;
  out["promptTokens"] = prompt_tokens;
  out["generatedTokens"] = generated_tokens;
  out["prefillMs"] = prefill_ms;
  out["decodeMs"] = decode_ms;
  out["sourceRevision"] = source_revision;
  out["sourceKind"] = as_str(source_kind);
  out["speakerRevision"] = speaker_revision;
  out["generation"] = generation;
  return out;
}

std::string SummaryProvenance::to_json_text() const { return to_json().dump(); }

Decoded<SummaryProvenance> SummaryProvenance::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"learning"},
                                               {"evidence"},
                                               {"modelId"},
                                               {"modelRevision"},
                                               {"runtimeVersion"},
                                               {"promptVersion"},
                                               {"temperature"},
                                               {"seed"},
                                               {"promptTokens"},
                                               {"generatedTokens"},
                                               {"prefillMs"},
                                               {"decodeMs"},
                                               {"sourceRevision"},
                                               {"sourceKind"},
                                               {"speakerRevision"},
                                               {"generation"}}));
  SummaryProvenance p;
  p.learning = TRY(notes::learning::AppliedLearningReceipt::from_json(*TRY(r.required("learning"))));
  p.evidence = TRY(notes::EvidenceCounts::from_json(*TRY(r.required("evidence"))));
  p.model_id = TRY(r.string("modelId"));
  p.model_revision = TRY(r.string("modelRevision"));
  p.runtime_version = TRY(r.string("runtimeVersion"));
  p.prompt_version = TRY(read_u32(*TRY(r.required("promptVersion"))));
  p.temperature = TRY(read_f32(*TRY(r.required("temperature"))));
  p.seed = TRY(r.uint64("seed"));
  p.prompt_tokens = TRY(r.uint64("promptTokens"));
  p.generated_tokens = TRY(r.uint64("generatedTokens"));
  p.prefill_ms = TRY(r.uint64("prefillMs"));
  p.decode_ms = TRY(r.uint64("decodeMs"));
  p.source_revision = TRY(r.int64("sourceRevision"));
  p.source_kind = TRY(source_kind_from_json(*TRY(r.required("sourceKind"))));
  p.speaker_revision = TRY(r.int64("speakerRevision"));
  p.generation = TRY(r.int64("generation"));
  return p;
}

Decoded<SummaryProvenance> SummaryProvenance::from_text(std::string_view text) {
  const json value = TRY(domain::parse_text(text));
  return from_json(value);
}

nlohmann::ordered_json SummaryView::to_json() const {
  nlohmann::ordered_json out;
  out["document"] = notes::summary::to_json(document);
  out["generated"] = notes::summary::to_json(generated);
  out["format"] = notes::to_json(format);
  out["coverageReviewSections"] = coverage_review_sections;
  out["edited"] = edited;
  out["sourceRevision"] = source_revision;
  out["sourceKind"] = as_str(source_kind);
  out["stale"] = stale;
  out["createdAt"] = created_at;
  out["revision"] = revision;
  return out;
}

nlohmann::ordered_json SummaryState::to_json() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::Empty:
      out["kind"] = "empty";
      break;
    case Kind::Draft:
      out["kind"] = "draft";
      out["draft"] = draft ? draft->to_json() : nlohmann::ordered_json(nullptr);
      break;
    case Kind::Streaming:
      out["kind"] = "streaming";
      out["document"] = document ? notes::summary::to_json(*document) : nlohmann::ordered_json(nullptr);
      out["format"] = format ? notes::to_json(*format) : nlohmann::ordered_json(nullptr);
      break;
    case Kind::NoRelevantInformation:
      out["kind"] = "noRelevantInformation";
      out["sourceRevision"] = source_revision;
      out["sourceKind"] = as_str(source_kind);
      out["stale"] = stale;
      out["createdAt"] = created_at;
      break;
  }
  return out;
}

Decoded<StartSummaryInput> StartSummaryInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"clientSpeakerId"}, {"formatId"}}));
  return StartSummaryInput{TRY(r.string("sessionId")), TRY(r.string("clientSpeakerId")), TRY(r.string("formatId"))};
}

Result<std::string> StartSummaryInput::validate() const {
  std::string id = TRY(validate_draft_request(session_id, format_id));
  if (client_speaker_id.empty() || client_speaker_id.size() > kSpeakerIdBytes ||
      domain::has_control(client_speaker_id)) {
    return std::unexpected(WorkspaceError::validation("Choose a speaker from this session."));
  }
  return id;
}

Decoded<DraftNoteFromRecapInput> DraftNoteFromRecapInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"formatId"}}));
  return DraftNoteFromRecapInput{TRY(r.string("sessionId")), TRY(r.string("formatId"))};
}

Result<std::string> DraftNoteFromRecapInput::validate() const { return validate_draft_request(session_id, format_id); }

Decoded<SaveSummaryEditsInput> SaveSummaryEditsInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"document"}, {"expectedRevision"}}));
  return SaveSummaryEditsInput{TRY(r.string("sessionId")), TRY(node_from_json(*TRY(r.required("document")))),
                               TRY(r.int64("expectedRevision"))};
}

Decoded<SaveClinicianNotesInput> SaveClinicianNotesInput::from_json(const json& value) {
  const auto r = TRY(FieldReader::open(value, {{"sessionId"}, {"notes"}, {"expectedRevision"}}));
  return SaveClinicianNotesInput{TRY(r.string("sessionId")), TRY(r.string("notes")), TRY(r.int64("expectedRevision"))};
}

}  // namespace talvorin::domain::notes::summary
