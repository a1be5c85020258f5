// One live session: the words (LiveWords over the streaming recogniser) and, beside them, a
// speaker task fed one-second chunks through a 32-deep queue that never makes the words wait.
// The task assigns each chunk to the speakers heard so far as it arrives (the diarizer's live
// mode); the evidence covers exactly the session's audio, and the final transcription of the
// recording reuses it.
// Thread safety: every member runs on the worker's main thread; the speaker task shares only
// the queue and the speaker-model load (each with its own lock) and its result, read after join.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_seams.hpp"
#include "engine/speech_engines.hpp"
#include "streaming/live_speaker_queue.hpp"
#include "streaming/live_words.hpp"

namespace speech::engine {

struct LiveFinishResult {
  std::optional<speaker::SpeakerEvidence> evidence;
  std::optional<std::vector<speaker::WireTurn>> turns;
  streaming::LiveSpeakerCoverage coverage;
  bool restart_required = false;
};

class LiveTranscript final : public LiveSession {
 public:
  LiveTranscript(std::shared_ptr<streaming::StreamingRecognizer> asr, std::shared_ptr<SpeakerModelLoad> speakers,
                 bool vocabulary_enabled);
  ~LiveTranscript() override;
  LiveTranscript(const LiveTranscript&) = delete;
  LiveTranscript& operator=(const LiveTranscript&) = delete;

  frames::Status append(std::span<const std::uint8_t> payload, std::int64_t sample_count, frames::SampleFormat format);
  frames::Result<streaming::LiveSnapshot> snapshot();
  frames::Result<LiveFinishResult> finish();
  void cancel() override;

  streaming::LiveVocabularyMeasurement vocabulary_measurement() const { return words_.vocabulary_measurement(); }

 private:
  struct SpeakerMatch {
    std::optional<speaker::SpeakerEvidence> evidence;
    std::int64_t received_samples = 0;
    std::int64_t received_chunks = 0;
  };
  SpeakerMatch match_speakers(std::stop_token stop);
  void give_up_speakers();
  SpeakerMatch end_speaker_task(bool wait);

  streaming::LiveWords words_;
  std::shared_ptr<SpeakerModelLoad> speakers_;
  streaming::SpeakerChunkQueue queue_;
  SpeakerMatch match_;  // written by the task, read after it has been joined
  bool speakers_complete_ = true;
  std::int64_t offered_chunks_ = 0;
  std::jthread task_;  // last: it starts once everything it reads exists
};

nlohmann::ordered_json encode_live_ended(const LiveFinishResult&, const streaming::LiveVocabularyMeasurement&,
                                         const streaming::LiveSnapshot&);

}  // namespace speech::engine
