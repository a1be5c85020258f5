// setVocabulary, load, prepare and the final transcription requests (transcribeBegin,
// audioChunk, audioEnd) over the worker's speech engines.
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/dispatcher.hpp"
#include "engine/live_transcript.hpp"
#include "engine/speech_engines.hpp"
#include "streaming/dictation_engine.hpp"
#include "platform/log/log.hpp"

namespace speech::engine {
namespace {

// Inclusive upper bound on the max_samples that transcribe_begin accepts: 144'160'000 passes and
// 144'160'001 is refused.
constexpr std::int64_t kMaxRecordingSamples = 144'160'000;
// A load above this many milliseconds is only logged as a warning by load_speech; the request
// still succeeds.
constexpr std::int64_t kSlowLoadMs = 15'000;
constexpr int kWarmupSeconds = 15;

// The engines that recognise speech; holders of another kind cannot.
frames::Result<Engines*> recognition(const std::shared_ptr<SpeechEngines>& engines) {
  // The cast yields null both for an empty holder and for one of another kind, so both end as
  // speech_unavailable(). The returned pointer owns nothing: the caller must keep a shared_ptr to
  // the engines alive while using it.
  auto* recognising = dynamic_cast<Engines*>(engines.get());
  if (!recognising) return speech_unavailable();
  return recognising;
}

// The combined reuse flag is true only when both parts were reused; one fresh load is enough to
// make it false.
talvorin::protocol::LoadTimings load_timings(const frames::ModelPaths& paths, const LoadTime& asr,
                                             const LoadTime& diarizer) {
  return {std::string(frames::as_str(paths.encoder_compute_units)),
          std::string(frames::as_str(paths.live_encoder_compute_units)),
          asr.reused && diarizer.reused,
          static_cast<std::uint64_t>(asr.ms),
          static_cast<std::uint64_t>(diarizer.ms),
          std::string(frames::as_str(paths.compute_units))};
}

// Runs the recogniser and then the speaker model once over the signal and drops both results.
// prepare_speech has already loaded both; a failure of either step fails the warm-up.
frames::Status warm_final(Engines& engines, std::span<const float> signal) {
  TRY(engines.words(signal, nullptr, nullptr, std::nullopt));
  auto box = TRY(engines.speaker_model()->value());
  frames::BootClock clock;
  TRY(box->evidence(signal, nullptr, clock));
  return frames::ok();
}

// Copies the samples byte for byte, so three floats become twelve bytes in host order. This lets
// the warm-ups feed append() the same kind of byte payload that arrives with a request.
std::vector<std::uint8_t> float_payload(std::span<const float> signal) {
  std::vector<std::uint8_t> bytes(signal.size_bytes());
  std::memcpy(bytes.data(), signal.data(), bytes.size());
  return bytes;
}

// One throw-away session over the signal, its result dropped.
frames::Status warm_live(Engines& engines, std::span<const float> signal) {
  const auto live = TRY(engines.live_recognizer("", frames::EngineStage::PreparingAsr));
  live.asr->reset();
  LiveTranscript transcript(live.asr, engines.speaker_model(), false);
  const auto payload = float_payload(signal);
  frames::Status warmed =
      transcript.append(payload, static_cast<std::int64_t>(signal.size()), frames::SampleFormat::Float32);
  // finish() runs only after a successful append. Its error is folded into the same status, so a
  // failure in either step reaches the one cancel() below.
  if (warmed) {
    auto finished = transcript.finish();
    if (!finished) warmed = std::move(finished).error();
  }
  if (!warmed) transcript.cancel();
  return warmed;
}

// Builds the random version 4 UUID that names a throw-away dictation run. The dashes and the fixed
// version digit 4 stay as they stand in the template.
std::string random_uuid() {
  std::random_device source;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : out) {
    if (c != 'x' && c != 'y') continue;
    // An x takes any hex digit. A y must carry the variant bits 10, so two random bits are joined
    // to 8: a draw of 13 gives 13 & 3 = 1 and then 9, and the possible digits are 8, 9, a and b.
    const int value = c == 'x' ? digit(source) : (8 | (digit(source) & 3));
    c = "0123456789abcdef"[value];
  }
  return out;
}

// One throw-away dictation run over the signal, its text dropped.
frames::Status warm_dictation(Engines& engines, std::span<const float> signal) {
  const auto live = TRY(engines.live_recognizer("", frames::EngineStage::PreparingAsr, Engines::StreamUse::Dictation));
  const auto generation = random_uuid();
  auto engine = TRY(streaming::DictationEngine::begin(live.asr, generation, 4'096, false));
  const auto payload = float_payload(signal);
  auto update =
      engine->append(generation, payload, static_cast<std::int64_t>(signal.size()), frames::SampleFormat::Float32);
  // append and finish must name the generation that begin() received. A failure of either cancels
  // the run before its error is passed on.
  if (update) update = engine->finish(generation);
  if (!update) {
    (void)engine->cancel();
    return std::move(update).error();
  }
  return frames::ok();
}

}  // namespace

// The new vocabulary replaces the stored one as a whole and waits in the worker until audio_end
// passes it to the transcription. The streaming check comes before decoding, so a refused request
// changes nothing.
frames::Result<bool> Dispatcher::set_vocabulary(const frames::Request& request) {
  if (worker_.streaming()) return frames::Failure::worker("Vocabulary cannot change during an active transcription.");
  auto vocabulary = TRY(vocabulary::decode_vocabulary(request.payload));
  // Read before the move below, after which the local terms can no longer be relied on.
  const bool empty = vocabulary.terms.empty();
  worker_.vocabulary = std::move(vocabulary);
  // An empty list is still stored, as a present but empty vocabulary. The engines are told to
  // clear theirs too, so that terms from an earlier list do not linger there.
  if (empty && worker_.engines) worker_.engines->clear_vocabulary(false);
  TRY(writer_.send(request.id(), frames::response::VocabularyReady{}));
  return true;
}

// Loads the recogniser, then the speaker model, then the context for a vocabulary that was set
// beforehand. A failure at any step returns before the engines are marked resident and before
// Loaded is sent.
frames::Result<bool> Dispatcher::load_speech(const frames::Request& request) {
  const auto paths = TRY(request.decode<frames::request::Load>()).paths;
  auto* engines = TRY(recognition(TRY(worker_.engines_for(paths))));
  std::shared_ptr<SpeakerModelLoad> early;
  // With room for both, the speaker model loads while the recogniser does.
  if (worker_.hardware().physical_memory_bytes >= 16 * kGiB && !engines->speaker_model_is_ready())
    early = engines->speaker_model();
  const auto asr = TRY(engines->ensure_final_recognizer(request.id(), frames::EngineStage::LoadingAsr));
  // early is null when the speaker model was ready already or the machine has less than 16 GiB;
  // otherwise it is the load started above, which is handed over here.
  const auto diarizer = TRY(engines->prepare_speaker_model(request.id(), frames::EngineStage::LoadingDiarizer, early));
  if (asr.ms > kSlowLoadMs || diarizer.ms > kSlowLoadMs)
    talvorin::platform::log::warning("unexpected_slow_load=true asr_load_ms={} diarizer_load_ms={}", asr.ms,
                                     diarizer.ms);
  if (worker_.vocabulary) TRY(engines->prepare_vocabulary_context(*worker_.vocabulary));
  engines->mark_speech_resident();
  TRY(writer_.send(request.id(), frames::response::Loaded{load_timings(paths, asr, diarizer)}));
  return true;
}

// Loads what the scope needs, runs it once over a generated signal and reports both times. The
// stored vocabulary is dropped first, even if decoding then fails, so setVocabulary has to come
// after prepare to have an effect.
frames::Result<bool> Dispatcher::prepare_speech(const frames::Request& request) {
  worker_.clear_vocabulary(false);
  const auto prepare = TRY(request.decode<frames::request::Prepare>());
  if (prepare.scope == frames::PrepareScope::LiveRecording) worker_.release_language_model();
  auto* engines = TRY(recognition(TRY(worker_.engines_for(prepare.models))));

  LoadTime asr;
  // Dictation loads no speaker model and keeps this default. Zero milliseconds and reused = true
  // leave the combined reuse flag to the recogniser alone.
  LoadTime diarizer{0, true};
  if (prepare.scope == frames::PrepareScope::FinalTranscription) {
    asr = TRY(engines->ensure_final_recognizer(request.id(), frames::EngineStage::PreparingAsr));
    diarizer = TRY(engines->prepare_speaker_model(request.id(), frames::EngineStage::PreparingDiarizer, nullptr));
  } else {
    const auto use =
        prepare.scope == frames::PrepareScope::Dictation ? Engines::StreamUse::Dictation : Engines::StreamUse::Live;
    asr = TRY(engines->live_recognizer(request.id(), frames::EngineStage::PreparingAsr, use)).load;
    // The speaker model is prepared for a live recording but not for dictation, which shares this
    // branch.
    if (prepare.scope == frames::PrepareScope::LiveRecording)
      diarizer = TRY(engines->prepare_speaker_model(request.id(), frames::EngineStage::PreparingDiarizer, nullptr));
  }
  writer_.send_progress(request.id(), frames::EngineStage::Warmup, std::nullopt);
  // The clock starts after the loads, so the reported warm-up time covers only making the signal
  // and running it.
  const auto warmup_start = frames::BootClock{}.now();
  const auto signal = Engines::warmup_waveform(kWarmupSeconds);
  switch (prepare.scope) {
    case frames::PrepareScope::FinalTranscription:
      TRY(warm_final(*engines, signal));
      break;
    case frames::PrepareScope::LiveRecording:
      TRY(warm_live(*engines, signal));
      break;
    case frames::PrepareScope::Dictation:
      TRY(warm_dictation(*engines, signal));
      // Must come before mark_speech_resident() below, because release_dictation_after_idle sets
      // no deadline for engines that already report speech_resident().
      worker_.release_dictation_after_idle();
      break;
  }
  engines->mark_speech_resident();

  const frames::response::Prepared prepared{prepare.scope, static_cast<std::uint64_t>(frames::elapsed_ms(warmup_start)),
                                            load_timings(prepare.models, asr, diarizer)};
  TRY(writer_.send(request.id(), prepared));
  return true;
}

// Opens a pending recording that audio_chunk fills and audio_end consumes. It loads nothing
// itself: without a loaded final recogniser the request is refused.
frames::Result<bool> Dispatcher::transcribe_begin(const frames::Request& request) {
  const auto begin = TRY(request.decode<frames::request::TranscribeBegin>());
  if (begin.max_samples < 1 || begin.max_samples > kMaxRecordingSamples)
    return frames::Failure::worker("The declared recording length is out of range.");
  auto* engines = dynamic_cast<Engines*>(worker_.engines.get());
  if (!engines || !engines->final_recognizer_loaded())
    return frames::Failure::worker("Load the models before transcribing.");
  // The evidence is taken before the reuse flag is looked at, so a request that declines reuse
  // consumes it as well. The checks above return earlier and leave it in the cache.
  auto evidence = worker_.completed_live_evidence.take();
  if (!begin.reuse_live_diarization) evidence.reset();
  // From here until audio_end takes the stream, worker_.streaming() is true, which blocks
  // vocabulary changes and voice requests.
  worker_.stream = std::make_shared<PendingAudio>(request.id(), begin, std::move(evidence));
  return true;
}

frames::Result<bool> Dispatcher::audio_chunk(const frames::Request& request) {
  // Chunks carry the id of their transcribeBegin; audio under another id, or with no recording
  // open, is refused before it is decoded.
  if (!worker_.stream || worker_.stream->id() != request.id())
    return frames::Failure::worker("Audio arrived without a matching transcribeBegin.");
  const auto chunk = TRY(request.decode<frames::request::AudioChunk>());
  TRY(worker_.stream->append(request.payload, chunk.samples, chunk.sample_format));
  return true;
}

frames::Result<bool> Dispatcher::audio_end(const frames::Request& request) {
  if (!worker_.stream || worker_.stream->id() != request.id())
    return frames::Failure::worker("audioEnd arrived without a matching transcribeBegin.");
  // Detaches the recording before anything else can fail. Whatever happens below, the worker no
  // longer holds it, and its samples go when this function returns.
  const auto stream = std::exchange(worker_.stream, nullptr);
  const auto end = TRY(request.decode<frames::request::AudioEnd>());
  auto& samples = stream->samples();
  // The declared total must equal what was collected: 48'000 declared with 47'999 received is
  // refused, and so is an empty recording.
  if (end.total_samples == 0 || end.total_samples != samples.size())
    return frames::Failure::worker("The recording did not arrive completely.");
  if (!worker_.engines) return frames::Failure::worker("The models are no longer loaded.");
  // The engines stay alive through the transcription even if a release drops them meanwhile.
  const auto held = worker_.engines;
  auto* engines = TRY(recognition(held));
  // Points into the worker's own optional, so the vocabulary must not be cleared or replaced until
  // transcribe has returned.
  const vocabulary::VocabularyContext* vocabulary = worker_.vocabulary ? &*worker_.vocabulary : nullptr;
  const auto result = TRY(
      engines->transcribe(samples, stream->concurrent(), request.id(), vocabulary, std::move(stream->live_evidence())));
  // A vocabulary serves one successful transcription. The argument is true here, where prepare
  // passes false, so the engines may keep their clinician cache for the next recording.
  worker_.clear_vocabulary(true);
  TRY(writer_.send(frames::ResponseType::TranscribeResult, request.id(), encode(result)));
  return true;
}

}  // namespace speech::engine
