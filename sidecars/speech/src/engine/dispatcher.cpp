/*
 * Runs one request from start to finish and turns a failure into the frame its sender gets. handle
 * calls prologue, dispatch and epilogue in that order: prologue marks the worker busy and may drop
 * the language model to make room, and epilogue clears the mark and arranges the idle release.
 * handle sends no failure frame itself; route_failure does that, and its result says whether the
 * worker can continue. Both act on the same Worker state.
 */
#include "engine/dispatcher.hpp"

namespace speech::engine {
namespace {

using T = frames::RequestType;

// Requests of these types leave a loaded language model alone in the prologue; the others may
// cause its release.
bool is_language_model_type(T t) {
  return t == T::LoadLanguageModel || t == T::GenerateSummary || t == T::UnloadLanguageModel || t == T::ChatGenerate ||
         t == T::WarmChat || t == T::ChatRelease || t == T::KnowledgeEmbed || t == T::KnowledgeRerank;
}

// These types leave completed_live_evidence in place; the rest clear it before they are
// dispatched.
bool keeps_live_evidence(T t) {
  return t == T::SetVocabulary || t == T::Load || t == T::TranscribeBegin || t == T::AudioChunk || t == T::AudioEnd;
}

// Narrower than is_language_model_type: WarmChat, KnowledgeEmbed and KnowledgeRerank are absent
// because route_failure deals with them before it asks.
bool is_language_model_routed(T t) {
  return t == T::LoadLanguageModel || t == T::GenerateSummary || t == T::UnloadLanguageModel || t == T::ChatGenerate ||
         t == T::ChatRelease;
}

// The model families that have not arrived in this worker answer with their own failure
// saying so, never with a made-up result.
frames::Failure unavailable(T type) {
  if (type == T::VoiceDiarize)
    return frames::Failure::worker("Voice identification is not available in this version of Talvorin Speech.");
  return frames::Failure::worker("Speech recognition is not available in this version of Talvorin Speech.");
}

}  // namespace

frames::Result<bool> Dispatcher::handle(const frames::Request& request, std::stop_token cancel) {
  prologue(request.type());
  auto outcome = dispatch(request, std::move(cancel));
  // Reached after a failed request too, since outcome holds the failure as a value; otherwise
  // request_busy would stay set.
  epilogue();
  return outcome;
}

void Dispatcher::prologue(T type) {
  worker_.request_busy = true;
  if (!keeps_live_evidence(type)) worker_.completed_live_evidence.clear();
  // Dropped at the start of a request; the epilogue arranges a new one if the model is still
  // loaded, has no cached chat and none was arranged meanwhile.
  worker_.language_model_idle_release.reset();
  if (!is_language_model_type(type)) {
    const auto& profile = worker_.hardware();
    const bool pressure = worker_.memory_pressure_active;
    // Voice requests and the remaining types ask the hardware profile different questions, but
    // active memory pressure forces the release for both.
    const bool release = (type == T::VoiceEmbed || type == T::VoiceDiarize)
                             ? (!profile.retain_speech_for_lightweight_work() || pressure)
                             : (!profile.retain_language_alongside_speech() || pressure);
    if (release) worker_.release_language_model();
  }
  worker_.dictation_idle_release.reset();
}

void Dispatcher::epilogue() {
  if (worker_.language_model && !worker_.language_model->has_cached_chat() && !worker_.language_model_idle_release)
    worker_.release_language_model_after_idle();
  worker_.request_busy = false;
  // Pressure left pending while the request ran is acted on once the worker is no longer busy.
  if (worker_.language_model_pressure_pending) worker_.release_pressure_residency();
}

frames::Result<bool> Dispatcher::dispatch(const frames::Request& request, std::stop_token cancel) {
  switch (request.type()) {
    // Known types that belong to another process are refused by name, not as unknown messages. The
    // prologue has already run for them.
    case T::RenderDocument:
    case T::CopyDocument:
    case T::PrintRecoveryKey:
    case T::RemuxAudio:
      return frames::Failure::worker("This command requires the document process.");
    case T::ListInputs:
    case T::RequestMicrophoneAccess:
    case T::MicrophoneAccessStatus:
    case T::MonitorInput:
    case T::StartCapture:
    case T::PauseCapture:
    case T::ResumeCapture:
    case T::StopCapture:
    case T::EncodeBegin:
    case T::EncodeAudio:
    case T::EncodeEnd:
    case T::StartDictationCapture:
    case T::StopDictationCapture:
    case T::StartEnrollmentCapture:
    case T::StopEnrollmentCapture:
    case T::PlayEnrollmentClip:
    case T::StopEnrollmentPlayback:
      return frames::Failure::worker("This command requires the capture process.");
    case T::Hello:
      return hello(request);
    case T::Shutdown:
      return shutdown(request);
    // Does nothing and sends no reply here; cancellation reaches the handlers through the
    // stop_token they are given.
    case T::CancelRequest:
      return true;
    case T::SetVocabulary:
      return set_vocabulary(request);
    case T::Load:
      return load_speech(request);
    case T::Prepare:
      return prepare_speech(request);
    case T::TranscribeBegin:
      return transcribe_begin(request);
    case T::AudioChunk:
      return audio_chunk(request);
    case T::AudioEnd:
      return audio_end(request);
    case T::BeginLive:
      return begin_live(request);
    case T::LiveAudio:
      return live_audio(request);
    case T::LiveSnapshot:
      return live_snapshot(request);
    case T::EndLive:
      return end_live(request);
    case T::DictationStart:
      return dictation_start(request);
    case T::DictationAudio:
      return dictation_audio(request);
    case T::DictationFlush:
      return dictation_flush(request);
    case T::DictationStop:
      return dictation_stop(request);
    // Preparing and loading share one handler, told apart by the flag.
    case T::PrepareEmotion:
      return load_emotion(request, true);
    case T::LoadEmotion:
      return load_emotion(request, false);
    case T::ClassifyEmotion:
      return classify_emotion(request);
    case T::VoiceEmbed:
      return voice_embed(request, std::move(cancel));
    case T::VoiceDiarize:
      // Without a voice activity loader the request is refused before voice_diarize starts.
      if (!worker_.load_voice_activity) return unavailable(request.type());
      return voice_diarize(request, std::move(cancel));
    case T::LoadLanguageModel:
      return load_language_model(request);
    case T::GenerateSummary:
      return generate_summary(request, std::move(cancel));
    case T::UnloadLanguageModel:
      return unload_language_model(request);
    case T::KnowledgeEmbed:
      return knowledge_embed(request, std::move(cancel));
    case T::KnowledgeRerank:
      return knowledge_rerank(request, std::move(cancel));
    case T::ChatGenerate:
      return chat_generate(request, std::move(cancel));
    case T::WarmChat:
      return warm_chat(request, std::move(cancel));
    case T::ChatRelease:
      return chat_release(request);
  }
  // The switch has no default, so a compiler can warn about an enumerator that was left out. This
  // line catches a value that matches no case.
  return frames::Failure::worker("A request is not a known message.");
}

frames::Result<bool> Dispatcher::hello(const frames::Request& request) {
  // version_.get() is evaluated before anything is sent, so a worker without a version ends here
  // without a Hello reply.
  TRY(writer_.send(request.id(), frames::response::Hello{version_.get(), worker_.hardware().wire()}));
  return true;
}

frames::Result<bool> Dispatcher::shutdown(const frames::Request& request) {
  worker_.summary_instruction_cache.clear();
  worker_.knowledge->unload();
  worker_.reranker->unload();
  if (worker_.dictation) {
    TRY(worker_.dictation->cancel());
    worker_.dictation.reset();
  }
  if (worker_.live) worker_.live->cancel();
  worker_.clear_vocabulary(false);
  // The desktop may already have closed the pipe; the worker ends all the same.
  (void)writer_.send(request.id(), frames::response::Shutdown{});
  // False tells the caller of handle to stop reading requests.
  return false;
}

bool route_failure(Worker& worker, frames::FrameWriter& writer, const frames::Request& request,
                   const frames::Failure& failure) {
  const T type = request.type();
  // The results of the sends in this function are dropped: when a failure frame cannot be written,
  // there is no further frame to report that with.
  auto send_error = [&] { (void)writer.send(request.id(), frames::response::Error{failure.description()}); };
  auto send_summary_error = [&] {
    auto code = frames::classify_language_model_failure(failure, frames::LanguageModelFailure::GenerationFailed);
    (void)writer.send(request.id(), frames::response::SummaryError{code});
  };
  // A failed or cancelled warm-up does not touch a stream in progress and lets the worker go on.
  if (type == T::WarmChat) {
    if (failure.kind == frames::FailureKind::Cancelled)
      (void)writer.send(request.id(), frames::response::ChatWarmCancelled{});
    else
      send_summary_error();
    return true;
  }
  if (type == T::KnowledgeEmbed || type == T::KnowledgeRerank) {
    // Cancellation gets the same frame for embedding and reranking, and returns before
    // abandon_stream, so a stream survives it.
    if (frames::is_knowledge_cancellation(failure)) {
      (void)writer.send(request.id(), frames::response::KnowledgeError{frames::KnowledgeFailure::Cancelled});
      return true;
    }
    // The stream is given up before the reply is sent. When abandon_stream returns true, this
    // function returns false and the worker has to end.
    const bool preparing = worker.abandon_stream();
    // Embedding failures are sent as a code, while reranking failures carry the description text.
    if (type == T::KnowledgeEmbed)
      (void)writer.send(request.id(), frames::response::KnowledgeError{frames::knowledge_code(failure)});
    else
      send_error();
    return !preparing;
  }
  // The remaining types follow the same rule, even when the failed request had nothing to do with
  // the stream.
  const bool preparing = worker.abandon_stream();
  if (is_language_model_routed(type))
    send_summary_error();
  else
    send_error();
  return !preparing;
}

}  // namespace speech::engine
