// The pieces of a transcription run that are plain data: the worker's words as raw words, the
// payload a commit stores (with the built-in models' provenance), and the two tables that map
// the engine's stages onto the job's.
#pragma once

#include <string>
#include <vector>

#include "domain/speech/engine_work.hpp"
#include "domain/transcript/word_attribution.hpp"
#include "ondevice/worker_codec/transcription.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"
#include "vault/sessions/transcript_commit.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::services::transcription {

using domain::speech::TranscriptionStage;

std::vector<domain::transcript::attribution::RawWord> raw_words(
    const std::vector<ondevice::worker_codec::WordTiming>& words);
std::vector<domain::transcript::attribution::RawSpeakerTurn> raw_turns(
    const std::vector<ondevice::worker_codec::SpeakerTurn>& turns);

vault::sessions::PersistTranscriptPayload transcript_payload(
    const vault::sessions::TranscriptionRun& run, std::vector<domain::transcript::attribution::RawWord> words,
    std::vector<domain::transcript::attribution::RawSpeakerTurn> turns, std::string compute_units);

TranscriptionStage refinement_stage(ondevice::worker_codec::EngineStage stage);

}  // namespace talvorin::services::transcription
