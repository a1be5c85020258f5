// What the on-device engine is busy with: the kinds of engine work, the model capabilities,
// the transcription and summary stages, and the blocker a waiting job is shown behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::speech {

// Declaration order gives the 8-bit codes 0..11.
enum class EngineWorkKind : std::uint8_t {
  // Codes follow position, so inserting or moving an entry renumbers those after it: Dictation is
  // 1 and Transcription 3 only because of what precedes them.
  LiveTranscription,
  Dictation,
  VoiceEnrollment,
  Transcription,
  MoodAnalysis,
  Summary,
  Assistant,
  VoiceRecognition,
  Search,
  Knowledge,
  Preparation,
  // The last entry is the upper bound in engine_work_kind_from_code; a kind added after it must
  // replace it there.
  AssistantPreparation,
};

// These words form the "kind" value of a blocker's JSON. A kind without a pair here could not be
// read back by EngineBlocker::from_json.
inline constexpr auto kEngineWorkKindWords = make_word_table<EngineWorkKind>(
    std::pair{EngineWorkKind::LiveTranscription, "liveTranscription"},
    std::pair{EngineWorkKind::Dictation, "dictation"}, std::pair{EngineWorkKind::VoiceEnrollment, "voiceEnrollment"},
    std::pair{EngineWorkKind::Transcription, "transcription"}, std::pair{EngineWorkKind::MoodAnalysis, "moodAnalysis"},
    std::pair{EngineWorkKind::Summary, "summary"}, std::pair{EngineWorkKind::Assistant, "assistant"},
    std::pair{EngineWorkKind::VoiceRecognition, "voiceRecognition"}, std::pair{EngineWorkKind::Search, "search"},
    std::pair{EngineWorkKind::Knowledge, "knowledge"}, std::pair{EngineWorkKind::Preparation, "preparation"},
    std::pair{EngineWorkKind::AssistantPreparation, "assistantPreparation"});

constexpr std::string_view as_str(EngineWorkKind kind) { return kEngineWorkKindWords.word(kind); }
// Codes belong to one enum. The overload for ModelCapability numbers differently: Summary is 5
// here and 2 there, so a code must be read back as the type that wrote it.
constexpr std::uint8_t code(EngineWorkKind kind) { return static_cast<std::uint8_t>(kind); }
constexpr std::optional<EngineWorkKind> engine_work_kind_from_code(std::uint8_t value) {
  // The value is unsigned, so one upper test is enough: 11 gives AssistantPreparation, 12 gives
  // nothing. Without it, the cast could yield a kind that has no name or word.
  if (value > code(EngineWorkKind::AssistantPreparation)) return std::nullopt;
  return static_cast<EngineWorkKind>(value);
}

// Declaration order gives the 8-bit codes 0..4.
enum class ModelCapability : std::uint8_t { Transcription, MoodAnalysis, Summary, SearchAndLearning, VoiceRecognition };

// The words of setup rows and engine blockers.
inline constexpr auto kModelCapabilityWords = make_word_table<ModelCapability>(
    std::pair{ModelCapability::Transcription, "Transcription"},
    std::pair{ModelCapability::MoodAnalysis, "MoodAnalysis"}, std::pair{ModelCapability::Summary, "Summary"},
    std::pair{ModelCapability::SearchAndLearning, "SearchAndLearning"},
    std::pair{ModelCapability::VoiceRecognition, "VoiceRecognition"});
// The words of model manifest entries and preparation receipts.
inline constexpr auto kModelCapabilityManifestWords = make_word_table<ModelCapability>(
    std::pair{ModelCapability::Transcription, "transcription"},
    std::pair{ModelCapability::MoodAnalysis, "moodAnalysis"}, std::pair{ModelCapability::Summary, "summary"},
    std::pair{ModelCapability::SearchAndLearning, "searchAndLearning"},
    std::pair{ModelCapability::VoiceRecognition, "voiceRecognition"});

// The blocker's word, such as "Summary"; its reader searches the same table.
constexpr std::string_view as_str(ModelCapability capability) { return kModelCapabilityWords.word(capability); }
// The manifest's word for the same capability starts in lower case: "summary" where as_str gives
// "Summary". Use the function that belongs to the data being written.
constexpr std::string_view as_manifest_word(ModelCapability capability) {
  return kModelCapabilityManifestWords.word(capability);
}
constexpr std::uint8_t code(ModelCapability capability) { return static_cast<std::uint8_t>(capability); }

// Stages have no numeric code here. Each needs a pair in two tables, one for the word in JSON and
// one for the text on screen.
enum class TranscriptionStage {
  LoadingTranscriptionModel,
  LoadingSpeakerModel,
  PreparingAudio,
  Transcribing,
  IdentifyingSpeakers,
  Refining,
  WaitingForEdits,
  Saving,
};

// EngineBlocker::from_json matches against these words, so they must stay as they are even when
// the shown texts are reworded.
inline constexpr auto kTranscriptionStageWords = make_word_table<TranscriptionStage>(
    std::pair{TranscriptionStage::LoadingTranscriptionModel, "LoadingTranscriptionModel"},
    std::pair{TranscriptionStage::LoadingSpeakerModel, "LoadingSpeakerModel"},
    std::pair{TranscriptionStage::PreparingAudio, "PreparingAudio"},
    std::pair{TranscriptionStage::Transcribing, "Transcribing"},
    std::pair{TranscriptionStage::IdentifyingSpeakers, "IdentifyingSpeakers"},
    std::pair{TranscriptionStage::Refining, "Refining"},
    std::pair{TranscriptionStage::WaitingForEdits, "WaitingForEdits"}, std::pair{TranscriptionStage::Saving, "Saving"});
constexpr std::string_view as_str(TranscriptionStage stage) { return kTranscriptionStageWords.word(stage); }
// The text a job shows as its stage.
inline constexpr auto kTranscriptionStageTexts = make_word_table<TranscriptionStage>(
    std::pair{TranscriptionStage::LoadingTranscriptionModel, "Loading transcription model"},
    std::pair{TranscriptionStage::LoadingSpeakerModel, "Loading speaker model"},
    std::pair{TranscriptionStage::PreparingAudio, "Preparing audio"},
    std::pair{TranscriptionStage::Transcribing, "Transcribing"},
    std::pair{TranscriptionStage::IdentifyingSpeakers, "Identifying speakers"},
    std::pair{TranscriptionStage::Refining, "Refining transcript"},
    std::pair{TranscriptionStage::WaitingForEdits, "Refinement ready · finish editing to apply"},
    std::pair{TranscriptionStage::Saving, "Saving"});
// For display only: WaitingForEdits reads as a full phrase here, while as_str gives
// "WaitingForEdits", the form the blocker's reader accepts.
constexpr std::string_view stage_text(TranscriptionStage stage) { return kTranscriptionStageTexts.word(stage); }

// A separate set from TranscriptionStage, though both have a Saving stage; the argument's type
// picks the overload of as_str and stage_text.
enum class SummaryStage { LoadingModel, ReadingConversation, WritingDraft, Saving };
inline constexpr auto kSummaryStageWords = make_word_table<SummaryStage>(
    std::pair{SummaryStage::LoadingModel, "LoadingModel"},
    std::pair{SummaryStage::ReadingConversation, "ReadingConversation"},
    std::pair{SummaryStage::WritingDraft, "WritingDraft"}, std::pair{SummaryStage::Saving, "Saving"});
constexpr std::string_view as_str(SummaryStage stage) { return kSummaryStageWords.word(stage); }
// As with transcription, wording for people is kept apart from the words in kSummaryStageWords, so
// one can change without the other.
inline constexpr auto kSummaryStageTexts = make_word_table<SummaryStage>(
    std::pair{SummaryStage::LoadingModel, "Loading summary model"},
    std::pair{SummaryStage::ReadingConversation, "Reading the conversation"},
    std::pair{SummaryStage::WritingDraft, "Writing the draft"}, std::pair{SummaryStage::Saving, "Saving"});
constexpr std::string_view stage_text(SummaryStage stage) { return kSummaryStageTexts.word(stage); }

// The engine work a queued job waits behind; compared field by field.
struct EngineBlocker {
  EngineWorkKind kind = EngineWorkKind::Transcription;
  // Nothing in this type ties the capability to kind; from_json accepts it beside any of the
  // kinds.
  std::optional<ModelCapability> preparation;
  // Holds transcription stages only. A summary stage such as "WritingDraft" is not in the table
  // the reader uses and would be refused.
  std::optional<TranscriptionStage> stage;
  // Kept as text and not parsed here. It stays an empty string, not null, when no start has been
  // set.
  std::string stage_started_at;

  // The start text takes part, so the same work at the same stage with a different start compares
  // unequal.
  friend bool operator==(const EngineBlocker&, const EngineBlocker&) = default;
  nlohmann::ordered_json to_json() const;
  // Gives a complete blocker or an error; a partly filled one is not returned.
  static Result<EngineBlocker> from_json(const nlohmann::json& value);
};
// Lets a blocker be assigned where its JSON form is kept.
inline void to_json(nlohmann::ordered_json& out, const EngineBlocker& blocker) { out = blocker.to_json(); }

}  // namespace talvorin::domain::speech
