// Handles one engine-worker request on the main thread: the residency prologue every request
// obeys, the dispatch on its type, and the epilogue; and routes a failed request to its single
// failure frame.
#pragma once

#include <stop_token>

#include "engine/bundle_info.hpp"
#include "engine/worker.hpp"
#include "frames/frame_writer.hpp"
#include "frames/request.hpp"

namespace speech::engine {

class Dispatcher {
 public:
  Dispatcher(Worker& worker, frames::FrameWriter& writer, EngineVersion& version)
      : worker_(worker), writer_(writer), version_(version) {}

  // True: read the next request. False: the worker ends (shutdown).
  frames::Result<bool> handle(const frames::Request&, std::stop_token cancel);

 private:
  void prologue(frames::RequestType);
  void epilogue();
  frames::Result<bool> dispatch(const frames::Request&, std::stop_token cancel);
  frames::Result<bool> hello(const frames::Request&);
  frames::Result<bool> shutdown(const frames::Request&);
  // The language model: its residency (language_model_request.cpp) and drafts (summary_request.cpp).
  frames::Result<bool> load_language_model(const frames::Request&);
  frames::Result<bool> generate_summary(const frames::Request&, std::stop_token cancel);
  frames::Result<bool> unload_language_model(const frames::Request&);
  // The assistant's requests (chat_request.cpp).
  frames::Result<bool> chat_generate(const frames::Request&, std::stop_token cancel);
  frames::Result<bool> warm_chat(const frames::Request&, std::stop_token cancel);
  frames::Result<bool> chat_release(const frames::Request&);
  // voice.embed and voice.diarize (voice_request.cpp).
  frames::Status make_room_for_voice();
  frames::Result<bool> voice_embed(const frames::Request&, std::stop_token cancel);
  frames::Result<bool> voice_diarize(const frames::Request&, std::stop_token cancel);
  // The emotion requests (emotion_request.cpp).
  frames::Status make_room_for_emotion();
  frames::Result<bool> load_emotion(const frames::Request&, bool prepare);
  frames::Result<bool> classify_emotion(const frames::Request&);
  // The knowledge requests (knowledge_request.cpp).
  frames::Result<bool> knowledge_embed(const frames::Request&, std::stop_token cancel);
  frames::Result<bool> knowledge_rerank(const frames::Request&, std::stop_token cancel);
  frames::Status prepare_knowledge_request(frames::RequestType);
  // Speech model loading and final transcription (speech_request.cpp).
  frames::Result<bool> set_vocabulary(const frames::Request&);
  frames::Result<bool> load_speech(const frames::Request&);
  frames::Result<bool> prepare_speech(const frames::Request&);
  frames::Result<bool> transcribe_begin(const frames::Request&);
  frames::Result<bool> audio_chunk(const frames::Request&);
  frames::Result<bool> audio_end(const frames::Request&);
  // Live transcription and dictation (live_request.cpp).
  frames::Result<bool> begin_live(const frames::Request&);
  frames::Result<bool> live_audio(const frames::Request&);
  frames::Result<bool> live_snapshot(const frames::Request&);
  frames::Result<bool> end_live(const frames::Request&);
  frames::Result<bool> dictation_start(const frames::Request&);
  frames::Result<bool> dictation_audio(const frames::Request&);
  frames::Result<bool> dictation_flush(const frames::Request&);
  frames::Result<bool> dictation_stop(const frames::Request&);

  Worker& worker_;
  frames::FrameWriter& writer_;
  EngineVersion& version_;
};

// Sends the one frame a failed request gets; false when the worker must end afterwards.
bool route_failure(Worker&, frames::FrameWriter&, const frames::Request&, const frames::Failure&);

}  // namespace speech::engine
