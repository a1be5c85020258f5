// voice.embed and voice.diarize: the residency before voice work, the frame of the vectors and
// the enrollment's speaker timeline.
#include <algorithm>
#include <thread>

#include "capture/capture_worker.hpp"
#include "engine/dispatcher.hpp"
#include "speaker/enrollment_diarization.hpp"
#include "speaker/voice_embedding.hpp"

namespace speech::engine {

// Frees memory before voice work. Both refusals come before the first release, so a request turned
// away during a session or a speaker-model preparation leaves every model in place.
frames::Status Dispatcher::make_room_for_voice() {
  if (worker_.streaming()) return frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  if (worker_.engines && worker_.engines->speaker_preparation_in_flight())
    return frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  worker_.clear_vocabulary(false);
  worker_.knowledge->unload();
  worker_.reranker->unload();
  // The speech engines and the language model survive only if the hardware profile allows it and
  // no memory pressure is active.
  if (!worker_.hardware().retain_speech_for_lightweight_work() || worker_.memory_pressure_active) {
    worker_.release_language_model();
    worker_.engines.reset();
  }
  worker_.emotion.reset();
  return frames::ok();
}

namespace {

// Keeps the thread count between 1 and 4: 0 usable cores give 1, 2 give 2 and 10 give 4.
int voice_threads(Worker& worker) {
  return static_cast<int>(std::clamp<std::int64_t>(worker.hardware().usable_cores(), 1, 4));
}

}  // namespace

// Room is made before the request is decoded, so even a malformed one can unload models.
frames::Result<bool> Dispatcher::voice_embed(const frames::Request& request, std::stop_token cancel) {
  TRY(make_room_for_voice());
  const auto embed = TRY(request.decode<frames::request::VoiceEmbed>());
  const auto spans = TRY(speaker::decode_voice_spans(embed.span_samples, request.payload));
  const auto result = TRY(speaker::embed_voices(embed, spans, voice_threads(worker_), std::move(cancel)));
  const std::string json = speaker::encode_voice_result(result);
  // A JSON text of exactly 65'536 bytes still passes; an empty or longer one is refused before any
  // frame is sent.
  if (json.empty() || json.size() > 65'536) return frames::Failure::of(frames::VoiceFailure::InvalidVector);
  const frames::response::VoiceEmbedded reply{json.size(), result.vectors.size()};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  // The payload is a view into json, which has to stay alive and unchanged until send returns.
  TRY(writer_.send(request.id(), reply, {bytes, json.size()}));
  return true;
}

frames::Result<bool> Dispatcher::voice_diarize(const frames::Request& request, std::stop_token cancel) {
  TRY(make_room_for_voice());
  const auto diarize = TRY(request.decode<frames::request::VoiceDiarize>());
  const auto samples = TRY(capture::decode_clip(diarize.samples, request.payload));
  // The diarizer and its detector live for this request only.
  auto load = [&](const speaker::diarization::DiarizerLocation& location,
                  std::stop_token) -> frames::Result<std::unique_ptr<recognition::Diarizer>> {
    frames::ModelPaths models;
    models.diarizer_dir = location.dir;
    models.diarizer_component = location.component;
    models.diarizer_preset = location.preset;
    models.voice_activity_dir = diarize.voice_activity_dir;
    models.compute_units = diarize.compute_units;
    // A detector missing or damaged is the model unavailable, as for the speaker model.
    auto detector = worker_.load_voice_activity(models);
    // Only a failure of kind Worker is turned into ModelUnavailable; other kinds go on unchanged
    // so that the caller can still tell them apart.
    if (!detector && detector.error().kind == frames::FailureKind::Worker)
      return frames::Failure::of(frames::VoiceFailure::ModelUnavailable);
    if (!detector) return std::move(detector).error();
    return speaker::diarization::load_diarizer(location, std::move(*detector), voice_threads(worker_));
  };
  // load captures this function's locals by reference, so it must not be kept beyond this call.
  const auto result = TRY(speaker::diarize_enrollment(diarize, samples, load, std::move(cancel)));
  TRY(writer_.send(frames::ResponseType::VoiceDiarized, request.id(), speaker::encode_enrollment_diarization(result)));
  return true;
}

}  // namespace speech::engine
