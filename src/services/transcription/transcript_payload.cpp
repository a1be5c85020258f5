/*
 * Converts the speech worker's output into the form the vault stores and names the stages of a
 * refining run. The functions keep no state and may be called from any thread. A live draft and a
 * full transcript both go through `transcript_payload`, so they carry the same kind of provenance.
 */
#include "services/transcription/transcript_payload.hpp"

#include "ondevice/engine/requests/transcription_stage.hpp"

#include <algorithm>
#include <cstdint>

#include "ondevice/engine/sidecar.hpp"
#include "ondevice/models/model_manifest.hpp"

namespace talvorin::services::transcription {

namespace attribution = domain::transcript::attribution;
using ondevice::worker_codec::EngineStage;

std::vector<attribution::RawWord> raw_words(const std::vector<ondevice::worker_codec::WordTiming>& words) {
  std::vector<attribution::RawWord> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    attribution::RawWord raw;
    raw.text = word.text;
    raw.start = word.start;
    raw.end = word.end;
    // A word without a confidence keeps the default of `RawWord`, and one without speaker
    // probabilities adds none.
    if (word.confidence) raw.confidence = *word.confidence;
    raw.vocabulary = word.vocabulary;
    if (word.speaker_probabilities) {
      raw.speaker_probabilities.assign(word.speaker_probabilities->begin(), word.speaker_probabilities->end());
    }
    out.push_back(std::move(raw));
  }
  return out;
}

std::vector<attribution::RawSpeakerTurn> raw_turns(const std::vector<ondevice::worker_codec::SpeakerTurn>& turns) {
  std::vector<attribution::RawSpeakerTurn> out;
  out.reserve(turns.size());
  for (const auto& turn : turns) {
    // The channel is capped before it is narrowed: 4,294,967,296 becomes 4,294,967,295, where a
    // bare cast would wrap to 0 and credit the turn to another speaker.
    out.push_back(
        {static_cast<std::uint32_t>(std::min<std::uint64_t>(turn.channel, UINT32_MAX)), turn.start, turn.end});
  }
  return out;
}

vault::sessions::PersistTranscriptPayload transcript_payload(const vault::sessions::TranscriptionRun& run,
                                                             std::vector<attribution::RawWord> words,
                                                             std::vector<attribution::RawSpeakerTurn> turns,
                                                             std::string compute_units) {
  // Model ids and revisions come from the built-in manifest; only the compute units are supplied
  // by the caller.
  const auto& asr = ondevice::models::manifest_entry(ondevice::models::kTranscriptionId);
  const auto& diarizer = ondevice::models::manifest_entry(ondevice::models::kDiarizerId);
  vault::sessions::PersistTranscriptPayload payload;
  payload.session_id = run.session_id;
  payload.words = std::move(words);
  payload.turns = std::move(turns);
  payload.speech_engine_version = std::string(ondevice::engine::kExpectedEngineVersion);
  payload.asr_model_id = std::string(asr.id);
  payload.asr_revision = std::string(asr.revision);
  payload.diarizer_model_id = std::string(diarizer.id);
  payload.diarizer_revision = std::string(diarizer.revision);
  payload.compute_units = std::move(compute_units);
  // The generation ties the payload to the run that `begin` opened.
  payload.generation = run.generation;
  return payload;
}

// Folds the three working stages into one, so a user who already has a transcript sees it being
// refined. The remaining stages keep their usual names.
TranscriptionStage refinement_stage(EngineStage stage) {
  switch (stage) {
    case EngineStage::Transcribing:
    case EngineStage::Diarizing:
    case EngineStage::RefiningVocabulary:
      return TranscriptionStage::Refining;
    default:
      return ondevice::engine::transcription_stage(stage);
  }
}

}  // namespace talvorin::services::transcription
