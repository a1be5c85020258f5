// The engine holder of one model-location set: the final recogniser (rebuilt from its kept
// models when the parallel chunk count changes), the speaker model loading in the background,
// and the vocabulary resources; with the final transcription that ties them together.
//
// Thread safety: the holder is used on the worker's main thread, one request at a time. The
// speaker-model load runs on its own thread; its state lives behind the load's own lock. In a
// concurrent transcription the diarizer runs on a second thread while the recogniser runs on
// the calling one; both only report into the shared InferenceProgress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_seams.hpp"
#include "engine/hardware_profile.hpp"
#include "engine/inference_progress.hpp"
#include "frames/clock.hpp"
#include "recognition/recognition_seams.hpp"
#include "speaker/speaker_evidence.hpp"
#include "streaming/streaming_recognizer.hpp"
#include "vocabulary/final_vocabulary.hpp"
#include "vocabulary/vocabulary_context.hpp"

namespace speech::engine {

// What the holder needs from the worker around it.
struct EngineSurroundings {
  HardwareProfileSource& hardware;
  frames::Clock& clock;
  // A stage report (a progress frame) for a request; never fails.
  std::function<void(std::string_view id, frames::EngineStage, std::optional<double> fraction)> report_stage;
};

// The answer of a model that this build cannot load.
frames::Failure speech_unavailable();

struct LoadTime {
  std::int64_t ms = 0;
  bool reused = false;
};

// The diarizer, loaded once and reset after every use.
class DiarizerBox {
 public:
  explicit DiarizerBox(std::unique_ptr<recognition::Diarizer> diarizer) : diarizer_(std::move(diarizer)) {}
  struct Evidence {
    speaker::SpeakerEvidence evidence;
    std::int64_t elapsed_ms = 0;
  };
  frames::Result<Evidence> evidence(std::span<const float> samples, InferenceProgress* progress, frames::Clock&);

  // A live session's speakers, chunk by chunk: online when the diarizer has a live mode,
  // otherwise the audio gathered and diarised once at `finish`. It must end before the box.
  std::unique_ptr<recognition::SpeakerStream> stream();
  // The evidence of a stream's chunk results in order, over `samples` samples; resets the diarizer.
  frames::Result<speaker::SpeakerEvidence> stream_evidence(std::span<const recognition::SpeakerActivity> chunks,
                                                           std::int64_t samples);
  void reset() { diarizer_->reset(); }

 private:
  std::unique_ptr<recognition::Diarizer> diarizer_;
};

// One background load of the speaker model; any number of callers may wait for it.
class SpeakerModelLoad {
 public:
  enum class State { Loading, Ready, Failed };
  using Loader = std::function<frames::Result<std::unique_ptr<recognition::Diarizer>>()>;

  // Starts the load on its own thread at once; with no loader the load has failed at once. A
  // load cannot be interrupted: dropping it while loading waits for the load's end.
  static std::shared_ptr<SpeakerModelLoad> start(Loader);

  State state() const;
  std::int64_t elapsed_ms() const;
  // Waits for the load's end.
  frames::Result<std::shared_ptr<DiarizerBox>> value();
  // The same, or nothing once `stop` is requested first.
  std::optional<frames::Result<std::shared_ptr<DiarizerBox>>> value(std::stop_token stop);

 private:
  void finish(frames::Result<std::unique_ptr<recognition::Diarizer>>, std::int64_t elapsed_ms);

  mutable std::mutex lock_;
  std::condition_variable_any ended_;
  State current_ = State::Loading;
  std::int64_t elapsed_ms_ = 0;
  std::optional<frames::Result<std::shared_ptr<DiarizerBox>>> result_;
  std::jthread loader_;  // last: joined before the state it finishes goes
};

struct LiveRecognizer {
  std::shared_ptr<streaming::StreamingRecognizer> asr;
  LoadTime load;
};

struct RecognizedWords {
  std::vector<recognition::WireWord> words;
  std::int64_t asr_ms = 0;
};

struct TranscribeResult {
  vocabulary::VocabularyMeasurement vocabulary;
  std::vector<recognition::WireWord> words;
  std::vector<speaker::WireTurn> speaker_turns;
  std::int64_t asr_ms = 0;
  std::int64_t diarize_ms = 0;
  std::string compute_units;
};

nlohmann::ordered_json encode(const TranscribeResult&);

class Engines final : public SpeechEngines {
 public:
  Engines(frames::ModelPaths, recognition::RecognitionBackends, vocabulary::FinalVocabularyFactory, EngineSurroundings);

  const frames::ModelPaths& paths() const override { return paths_; }
  bool speech_resident() const override { return speech_resident_; }
  void mark_speech_resident() { speech_resident_ = true; }
  bool speaker_preparation_in_flight() const override;
  void clear_vocabulary(bool keep_clinician_cache) override;

  bool final_recognizer_loaded() const { return asr_ != nullptr; }
  // Loads the final recogniser unless loaded; a load sends `stage` first.
  frames::Result<LoadTime> ensure_final_recognizer(std::string_view id, frames::EngineStage stage);
  // The current load, or a new one when there is none or the last one failed.
  std::shared_ptr<SpeakerModelLoad> speaker_model();
  frames::Result<LoadTime> prepare_speaker_model(std::string_view id, frames::EngineStage stage,
                                                 std::shared_ptr<SpeakerModelLoad> pending);
  bool speaker_model_is_ready() const;
  // The streaming recogniser of live transcription or of dictation, each loaded once on its first
  // use. Dictation decodes on the final recogniser's model; live transcription on the smaller live
  // model, or on the final recogniser's when that cannot load, sharing dictation's decoder then
  // (each window is decoded from scratch). Their streams are their own, so a dictation and a live
  // session may run side by side.
  enum class StreamUse { Live, Dictation };
  frames::Result<LiveRecognizer> live_recognizer(std::string_view id, frames::EngineStage stage,
                                                 StreamUse use = StreamUse::Live);
  // Switches approved-vocabulary checking of `manager` on for a snapshot with terms, else off.
  frames::Status configure_live_vocabulary(const vocabulary::VocabularyContext* snapshot,
                                           streaming::StreamingRecognizer& manager, std::string_view id);
  frames::Status prepare_vocabulary_context(const vocabulary::VocabularyContext&);

  frames::Result<RecognizedWords> words(std::span<const float> samples, InferenceProgress* progress,
                                        const vocabulary::VocabularyContext* vocabulary,
                                        std::optional<std::string_view> id);
  frames::Result<TranscribeResult> transcribe(std::span<const float> samples, bool concurrent, std::string_view id,
                                              const vocabulary::VocabularyContext* vocabulary,
                                              std::optional<speaker::SpeakerEvidence> live_evidence);

  // A voice-like signal (bursts of 210 Hz with its octave) for warming the models.
  static std::vector<float> warmup_waveform(int seconds);

 private:
  frames::Result<std::vector<recognition::WireWord>> recognize(std::span<const float> samples,
                                                               InferenceProgress* progress,
                                                               const vocabulary::VocabularyContext* vocabulary,
                                                               std::optional<std::string_view> id);
  frames::Result<std::shared_ptr<recognition::WindowDecoder>> final_model_decoder();
  frames::Result<std::shared_ptr<recognition::WindowDecoder>> live_decoder();
  void reset_vocabulary_resources();
  void log_asr_run(std::int64_t samples, std::int64_t chunks) const;

  frames::ModelPaths paths_;
  recognition::RecognitionBackends backends_;
  EngineSurroundings around_;
  std::unique_ptr<recognition::FinalRecognizer> asr_;
  std::shared_ptr<recognition::FinalRecognizerModels> asr_models_;
  std::shared_ptr<recognition::WindowDecoder> final_model_decoder_;
  std::shared_ptr<streaming::StreamingRecognizer> live_asr_;
  std::shared_ptr<streaming::StreamingRecognizer> dictation_asr_;
  std::int64_t asr_chunk_count_ = 1;
  bool low_precision_accumulation_ = false;
  std::shared_ptr<SpeakerModelLoad> speakers_;
  vocabulary::VocabularyResources vocabulary_resources_;
  std::int64_t reported_pipeline_loads_ = 0;
  bool speech_resident_ = false;
};

// Makes an Engines over the given backends for each model-location set.
class EnginesFactory final : public SpeechEngineFactory {
 public:
  EnginesFactory(recognition::RecognitionBackends backends, vocabulary::FinalVocabularyFactory vocabulary,
                 EngineSurroundings around)
      : backends_(std::move(backends)), vocabulary_(std::move(vocabulary)), around_(std::move(around)) {}
  std::shared_ptr<SpeechEngines> create(const frames::ModelPaths& paths) override {
    return std::make_shared<Engines>(paths, backends_, vocabulary_, around_);
  }

 private:
  recognition::RecognitionBackends backends_;
  vocabulary::FinalVocabularyFactory vocabulary_;
  EngineSurroundings around_;
};

}  // namespace speech::engine
