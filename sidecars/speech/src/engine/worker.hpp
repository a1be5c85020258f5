// The engine worker's one state object: which models stay loaded, the streaming sessions, the
// idle releases and the memory-pressure state. Used only on the main thread; timers are
// deadlines that the main loop fires, and pressure events arrive through the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/memory_pressure.hpp"
#include "engine/engine_seams.hpp"
#include "engine/hardware_profile.hpp"
#include "engine/pending_audio.hpp"
#include "frames/clock.hpp"
#include "recognition/recognition_seams.hpp"
#include "vocabulary/vocabulary_context.hpp"

namespace speech::engine {

// Loads the language model for a model folder and kernel library (its tokenizer, not its weights).
using LanguageModelLoader = std::function<frames::Result<std::shared_ptr<language::LanguageModel>>(
    const std::string& model_dir, const std::string& kernel_library,
    language::SummaryInstructionCache& instruction_cache)>;

using VoiceActivityLoader = decltype(recognition::RecognitionBackends::voice_activity);

struct WorkerParts {
  HardwareProfileSource& hardware;
  frames::Clock& clock;
  ModelRuntime& runtime;
  SpeechEngineFactory& engine_factory;
  capture::MemoryPressureWatch& pressure_watch;
  std::function<void(capture::MemoryPressureLevel)> deliver_pressure;  // hands an event to the main thread
  std::unique_ptr<language::TextEmbedder> knowledge;
  std::unique_ptr<language::RelevanceScorer> reranker;
  LanguageModelLoader load_language_model = {};
  // Voice activity for the diarizer; unset in a build without a detector.
  VoiceActivityLoader load_voice_activity = {};
};

struct IdleRelease {
  std::chrono::nanoseconds deadline{};
  bool fired = false;  // a release that found the model busy stays until the next request
};

class Worker {
 public:
  explicit Worker(WorkerParts parts);

  std::shared_ptr<SpeechEngines> engines;
  std::shared_ptr<PendingAudio> stream;
  std::shared_ptr<language::EmotionModel> emotion;
  std::shared_ptr<language::LanguageModel> language_model;
  language::SummaryInstructionCache summary_instruction_cache;
  std::optional<IdleRelease> language_model_idle_release;
  bool language_model_busy = false;
  bool language_model_pressure_pending = false;
  bool memory_pressure_active = false;
  bool request_busy = false;
  std::shared_ptr<LiveSession> live;
  LiveEvidenceCache completed_live_evidence;
  std::optional<vocabulary::VocabularyContext> vocabulary;  // the approved vocabulary for the next transcription
  std::shared_ptr<streaming::DictationSession> dictation;
  std::unique_ptr<language::TextEmbedder> knowledge;
  std::unique_ptr<language::RelevanceScorer> reranker;
  VoiceActivityLoader load_voice_activity;
  // Each knowledge model goes a minute after its last request.
  std::optional<std::chrono::nanoseconds> knowledge_release;
  std::optional<std::chrono::nanoseconds> reranker_release;
  std::optional<IdleRelease> dictation_idle_release;
  // Frees the language model's working memory a short while after its last generation.
  std::optional<std::chrono::nanoseconds> language_model_memory_release;

  const HardwareExecutionProfile& hardware() { return hardware_.current(); }
  bool streaming() const { return live || stream || dictation; }

  void observe_language_model_pressure();
  void on_memory_pressure(capture::MemoryPressureLevel);
  void release_pressure_residency();
  void release_language_model();
  void release_language_model_after_idle();
  void release_dictation_after_idle();
  void release_language_model_memory_later();
  void release_knowledge_after_idle();
  void release_reranker_after_idle();
  frames::Result<std::shared_ptr<language::LanguageModel>> load_language_model(const std::string& model_dir,
                                                                               const std::string& kernel_library);
  void clear_vocabulary(bool keep_clinician_cache);
  bool retain_chat_for_lookup();
  frames::Result<std::shared_ptr<SpeechEngines>> engines_for(const frames::ModelPaths&);
  // True when a speaker-model preparation was still running: the worker must then end.
  bool abandon_stream();

  // The earliest pending idle release, for the main loop's wait.
  std::optional<std::chrono::nanoseconds> next_deadline() const;
  void fire_due_releases();

 private:
  void unload_language_model();

  HardwareProfileSource& hardware_;
  frames::Clock& clock_;
  ModelRuntime& runtime_;
  SpeechEngineFactory& engine_factory_;
  capture::MemoryPressureWatch& pressure_watch_;
  std::function<void(capture::MemoryPressureLevel)> deliver_pressure_;
  LanguageModelLoader language_model_loader_;
  bool pressure_observed_ = false;
};

}  // namespace speech::engine
