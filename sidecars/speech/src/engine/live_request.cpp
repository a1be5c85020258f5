// Live transcription (beginLive, liveAudio, liveSnapshot, endLive) and dictation
// (dictation.start, .audio, .flush, .stop) over the engines' streaming recogniser.
#include <memory>
#include <utility>

#include "engine/dispatcher.hpp"
#include "engine/live_transcript.hpp"
#include "engine/speech_engines.hpp"
#include "streaming/dictation_engine.hpp"

namespace speech::engine {
namespace {

constexpr std::int64_t kDictationTextCharacters = 4'096;

// A null pointer and an implementation other than Engines both fail the cast and give the same
// failure. The returned pointer does not own the engines.
frames::Result<Engines*> streaming_engines(const std::shared_ptr<SpeechEngines>& engines) {
  auto* recognising = dynamic_cast<Engines*>(engines.get());
  if (!recognising) return speech_unavailable();
  return recognising;
}

// Points into the worker's own optional, so the result must not be used after the vocabulary is
// cleared or replaced.
const vocabulary::VocabularyContext* stored_vocabulary(const Worker& worker) {
  return worker.vocabulary ? &*worker.vocabulary : nullptr;
}

bool has_terms(const vocabulary::VocabularyContext* vocabulary) { return vocabulary && !vocabulary->terms.empty(); }

// A cast from null yields null, so having no dictation is reported as Stopped. The pointer is
// borrowed from worker.dictation and ends with it.
frames::Result<streaming::DictationEngine*> running_dictation(Worker& worker) {
  auto* engine = dynamic_cast<streaming::DictationEngine*>(worker.dictation.get());
  if (!engine) return frames::Failure::of(frames::DictationFailure::Stopped);
  return engine;
}

// The live counterpart of running_dictation: without a session the caller gets CaptureStopped.
frames::Result<LiveTranscript*> running_live(Worker& worker) {
  auto* live = dynamic_cast<LiveTranscript*>(worker.live.get());
  if (!live) return frames::Failure::of(frames::CaptureFailure::CaptureStopped);
  return live;
}

}  // namespace

// Loads the recogniser, sets its vocabulary and only then begins the engine on it. The session is
// stored last, so a failure in an earlier step leaves no dictation behind.
frames::Result<bool> Dispatcher::dictation_start(const frames::Request& request) {
  if (worker_.streaming()) return frames::Failure::of(frames::DictationFailure::InvalidRequest);
  const auto start = TRY(request.decode<frames::request::DictationStart>());
  // The limit must be equal, not merely within bounds: 4,000 is refused just as 5,000 is.
  if (start.max_text_characters != kDictationTextCharacters)
    return frames::Failure::of(frames::DictationFailure::InvalidRequest);
  auto* engines = TRY(streaming_engines(TRY(worker_.engines_for(start.paths))));
  const auto live =
      TRY(engines->live_recognizer(request.id(), frames::EngineStage::LoadingAsr, Engines::StreamUse::Dictation));
  const vocabulary::VocabularyContext* vocabulary = stored_vocabulary(worker_);
  TRY(engines->configure_live_vocabulary(vocabulary, *live.asr, request.id()));
  auto engine = TRY(
      streaming::DictationEngine::begin(live.asr, start.generation, kDictationTextCharacters, has_terms(vocabulary)));
  // Copied first because the next line moves the engine away, and the reply still needs the value.
  const std::string generation = engine->generation();
  worker_.dictation = std::move(engine);
  TRY(writer_.send(request.id(), frames::response::DictationReady{generation}));
  return true;
}

// Answers each chunk with the text update it produced. The generation goes to the engine along
// with the samples.
frames::Result<bool> Dispatcher::dictation_audio(const frames::Request& request) {
  auto* engine = TRY(running_dictation(worker_));
  const auto audio = TRY(request.decode<frames::request::DictationAudio>());
  const auto update = TRY(engine->append(audio.generation, request.payload, audio.samples, audio.sample_format));
  TRY(writer_.send(frames::ResponseType::DictationText, request.id(), encode(update)));
  return true;
}

// Unlike dictation_stop, this leaves the session in place, so more audio can follow.
frames::Result<bool> Dispatcher::dictation_flush(const frames::Request& request) {
  auto* engine = TRY(running_dictation(worker_));
  const auto flush = TRY(request.decode<frames::request::DictationFlush>());
  const auto update = TRY(engine->flush_segment(flush.generation));
  TRY(writer_.send(frames::ResponseType::DictationText, request.id(), encode(update)));
  return true;
}

// If finish fails, the dictation stays stored and its vocabulary is not cleared.
frames::Result<bool> Dispatcher::dictation_stop(const frames::Request& request) {
  auto* engine = TRY(running_dictation(worker_));
  const auto stop = TRY(request.decode<frames::request::DictationStop>());
  const auto update = TRY(engine->finish(stop.generation));
  // `engine` dangles after this reset, which is why the update is taken first. The idle release
  // below is requested only once the reply has been sent.
  worker_.dictation.reset();
  worker_.clear_vocabulary(false);
  TRY(writer_.send(frames::ResponseType::DictationText, request.id(), encode(update)));
  worker_.release_dictation_after_idle();
  return true;
}

// A second beginLive is refused while a session is stored, so the running one is never replaced.
frames::Result<bool> Dispatcher::begin_live(const frames::Request& request) {
  if (worker_.live) return frames::Failure::of(frames::CaptureFailure::CaptureStopped);
  const auto paths = TRY(request.decode<frames::request::BeginLive>()).paths;
  auto* engines = TRY(streaming_engines(TRY(worker_.engines_for(paths))));
  engines->mark_speech_resident();
  const auto live = TRY(engines->live_recognizer(request.id(), frames::EngineStage::LoadingAsr));
  const vocabulary::VocabularyContext* vocabulary = stored_vocabulary(worker_);
  TRY(engines->configure_live_vocabulary(vocabulary, *live.asr, request.id()));
  // The speaker model may still be loading here. The session's speaker task waits for it, so the
  // words can begin without it.
  auto speakers = engines->speaker_model();
  // The recogniser is cleared before the session takes it, so it starts from no earlier audio.
  live.asr->reset();
  worker_.live = std::make_shared<LiveTranscript>(live.asr, std::move(speakers), has_terms(vocabulary));
  TRY(writer_.send(request.id(), frames::response::LiveReady{}));
  return true;
}

// Each accepted chunk is answered with a fresh snapshot, so the client need not ask for one
// separately.
frames::Result<bool> Dispatcher::live_audio(const frames::Request& request) {
  auto* live = TRY(running_live(worker_));
  const auto chunk = TRY(request.decode<frames::request::LiveAudio>());
  TRY(live->append(request.payload, chunk.samples, chunk.sample_format));
  const auto snapshot = TRY(live->snapshot());
  TRY(writer_.send(frames::ResponseType::LiveText, request.id(), encode(snapshot)));
  return true;
}

frames::Result<bool> Dispatcher::live_snapshot(const frames::Request& request) {
  auto* live = TRY(running_live(worker_));
  const auto snapshot = TRY(live->snapshot());
  TRY(writer_.send(frames::ResponseType::LiveText, request.id(), encode(snapshot)));
  return true;
}

// Ends the session and collects everything the reply needs before letting it go. If finish itself
// fails, the handler returns early and worker_.live stays set.
frames::Result<bool> Dispatcher::end_live(const frames::Request& request) {
  auto* live = TRY(running_live(worker_));
  const auto result = TRY(live->finish());
  // Stored before the reply goes out, so the evidence is in place for a final transcription that
  // follows it. It may be empty, which replaces what was there.
  worker_.completed_live_evidence.store(result.evidence);
  // The snapshot's failure is not returned yet: the vocabulary must be cleared and the session
  // detached first.
  const auto snapshot = live->snapshot();
  const auto measurement = live->vocabulary_measurement();
  worker_.clear_vocabulary(true);
  // Empties worker_.live but keeps the session alive until this function returns, so a new
  // beginLive is accepted even if the reply fails.
  const auto session = std::exchange(worker_.live, nullptr);
  if (!snapshot) return snapshot.error();
  TRY(writer_.send(frames::ResponseType::LiveEnded, request.id(), encode_live_ended(result, measurement, *snapshot)));
  // False when the speaker model was still loading at the end; the reply has already been sent by
  // then.
  return !result.restart_required;
}

}  // namespace speech::engine
