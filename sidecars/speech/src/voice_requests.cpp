// voice.embed: the residency before voice work and the frame of its vectors.
#include <algorithm>
#include <thread>

#include "dispatcher.hpp"
#include "voice_embedding.hpp"

namespace speech {

// Both refusals come before the first release, so a refused request leaves the loaded models as
// they were. Speech engines and summary stay only if the hardware allows it and memory pressure is
// not active.
Status Dispatcher::make_room_for_voice() {
  if (worker_.streaming()) return Failure::of(VoiceFailure::InvalidRequest);
  if (worker_.engines && worker_.engines->speaker_preparation_in_flight())
    return Failure::of(VoiceFailure::InvalidRequest);
  worker_.clear_vocabulary(false);
  worker_.knowledge->unload();
  worker_.reranker->unload();
  if (!worker_.hardware().retain_speech_for_lightweight_work() || worker_.memory_pressure_active) {
    worker_.release_summary();
    worker_.engines.reset();
  }
  worker_.emotion.reset();
  return ok();
}

Result<bool> Dispatcher::voice_embed(const Request& request, std::stop_token cancel) {
  TRY(make_room_for_voice());
  const auto paths = TRY(request.decode<VoicePaths>());
  const auto header = TRY(request.decode<VoiceBatchHeader>());
  const auto spans = TRY(decode_voice_spans(header.span_samples, request.payload));
  // Between 1 and 4 threads: 0 reported cores give 1, 8 give 4.
  const int threads = static_cast<int>(std::clamp<std::int64_t>(worker_.hardware().performance_cores, 1, 4));
  const auto result = TRY(embed_voices(paths, spans, threads, std::move(cancel)));
  const std::string json = encode_voice_result(result);
  if (json.empty() || json.size() > 65'536) return Failure::of(VoiceFailure::InvalidVector);
  Body body = Body::object();
  body["payloadBytes"] = json.size();
  body["spans"] = result.vectors.size();
  // The byte view borrows from json, which must stay alive and unchanged until send returns;
  // payloadBytes above is the length of these same bytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  TRY(writer_.send("voiceEmbedded", request.id(), body, {bytes, json.size()}));
  return true;
}

}  // namespace speech
