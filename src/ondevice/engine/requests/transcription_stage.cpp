/*
 * Folds the engine's finer-grained stages into the fewer stages of the domain type, with one
 * switch and no state.
 */
#include "ondevice/engine/requests/transcription_stage.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

using domain::speech::TranscriptionStage;
using worker_codec::EngineStage;

TranscriptionStage transcription_stage(EngineStage stage) {
  switch (stage) {
    // Several engine stages share one result, so a move from ReadingConversation to WritingDraft
    // leaves the shown stage at PreparingAudio.
    case EngineStage::LoadingLanguageModel:
    case EngineStage::PreparingAudio:
    case EngineStage::ReadingConversation:
    case EngineStage::WritingDraft:
      return TranscriptionStage::PreparingAudio;
    case EngineStage::LoadingAsr:
    case EngineStage::PreparingAsr:
      return TranscriptionStage::LoadingTranscriptionModel;
    case EngineStage::LoadingDiarizer:
    case EngineStage::PreparingDiarizer:
    case EngineStage::Warmup:
      return TranscriptionStage::LoadingSpeakerModel;
    case EngineStage::Transcribing:
    case EngineStage::Diarizing:
      return TranscriptionStage::Transcribing;
    case EngineStage::RefiningVocabulary:
      return TranscriptionStage::Refining;
  }
  // The switch has no default; a value that matches no case ends up here and reads as
  // Transcribing.
  return TranscriptionStage::Transcribing;
}

}  // namespace requests
}  // namespace talvorin::ondevice::engine
