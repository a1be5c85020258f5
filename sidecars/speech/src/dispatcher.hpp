// Handles one engine-worker request on the main thread: the residency prologue every request
// obeys, the dispatch on its type, and the epilogue; and routes a failed request to its single
// failure frame.
#pragma once

#include <stop_token>

#include "bundle_info.hpp"
#include "frame_writer.hpp"
#include "request.hpp"
#include "worker.hpp"

namespace speech {

class Dispatcher {
 public:
  Dispatcher(Worker& worker, FrameWriter& writer, EngineVersion& version)
      : worker_(worker), writer_(writer), version_(version) {}

  // True: read the next request. False: the worker ends (shutdown).
  Result<bool> handle(const Request&, std::stop_token cancel);

 private:
  void prologue(RequestType);
  void epilogue();
  Result<bool> dispatch(const Request&, std::stop_token cancel);
  Result<bool> hello(const Request&);
  Result<bool> shutdown(const Request&);
  // The language-model requests (summary_requests.cpp).
  Result<bool> load_summary_model(const Request&);
  Result<bool> generate_summary(const Request&, std::stop_token cancel);
  Result<bool> unload_summary_model(const Request&);
  // voice.embed and voice.diarize (voice_requests.cpp).
  Status make_room_for_voice();
  Result<bool> voice_embed(const Request&, std::stop_token cancel);
  Result<bool> voice_diarize(const Request&, std::stop_token cancel);
  // The emotion requests (emotion_requests.cpp).
  Status make_room_for_emotion();
  Result<bool> load_emotion(const Request&, bool prepare);
  Result<bool> classify_emotion(const Request&);
  // The knowledge requests (knowledge_requests.cpp).
  Result<bool> knowledge_embed(const Request&, std::stop_token cancel);
  Result<bool> knowledge_rerank(const Request&, std::stop_token cancel);
  Status prepare_knowledge_request(RequestType);
  // Speech model loading and final transcription (speech_requests.cpp).
  Result<bool> set_vocabulary(const Request&);
  Result<bool> load_speech(const Request&);
  Result<bool> prepare_speech(const Request&);
  Result<bool> transcribe_begin(const Request&);
  Result<bool> audio_chunk(const Request&);
  Result<bool> audio_end(const Request&);
  // Live transcription and dictation (live_requests.cpp).
  Result<bool> begin_live(const Request&);
  Result<bool> live_audio(const Request&);
  Result<bool> live_snapshot(const Request&);
  Result<bool> end_live(const Request&);
  Result<bool> dictation_start(const Request&);
  Result<bool> dictation_audio(const Request&);
  Result<bool> dictation_flush(const Request&);
  Result<bool> dictation_stop(const Request&);

  Worker& worker_;
  FrameWriter& writer_;
  EngineVersion& version_;
};

// Sends the one frame a failed request gets; false when the worker must end afterwards.
bool route_failure(Worker&, FrameWriter&, const Request&, const Failure&);

}  // namespace speech
