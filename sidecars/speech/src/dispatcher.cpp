#include "dispatcher.hpp"

namespace speech {
namespace {

using T = RequestType;

bool is_language_model_type(T t) {
    return t == T::load_summary_model || t == T::generate_summary || t == T::unload_summary_model ||
           t == T::chat_generate || t == T::warm_chat || t == T::chat_release || t == T::knowledge_embed ||
           t == T::knowledge_rerank;
}

bool keeps_live_evidence(T t) {
    return t == T::set_vocabulary || t == T::load || t == T::transcribe_begin || t == T::audio_chunk ||
           t == T::audio_end;
}

bool is_summary_routed(T t) {
    return t == T::load_summary_model || t == T::generate_summary || t == T::unload_summary_model ||
           t == T::chat_generate || t == T::chat_release;
}

// The model families that have not arrived in this worker answer with their own failure
// saying so, never with a made-up result.
Failure unavailable(T type, const std::stop_token& cancel) {
    switch (type) {
    case T::warm_chat:
    case T::knowledge_embed:
    case T::knowledge_rerank:
        if (cancel.stop_requested()) return Failure::cancellation();
        break;
    default: break;
    }
    switch (type) {
    case T::load_summary_model:
    case T::generate_summary:
    case T::unload_summary_model:
    case T::chat_generate:
    case T::warm_chat:
    case T::chat_release: return Failure::of(SummaryFailure::model_load_failed);
    case T::knowledge_embed: return Failure::of(KnowledgeFailure::model_load_failed);
    case T::knowledge_rerank:
        return Failure::worker("Knowledge lookup is not available in this version of Talvorin Speech.");
    case T::voice_embed:
    case T::voice_diarize:
        return Failure::worker("Voice identification is not available in this version of Talvorin Speech.");
    case T::prepare_emotion:
    case T::load_emotion:
    case T::classify_emotion:
        return Failure::worker("Emotion analysis is not available in this version of Talvorin Speech.");
    default:
        return Failure::worker("Speech recognition is not available in this version of Talvorin Speech.");
    }
}

}  // namespace

Result<bool> Dispatcher::handle(const Request& request, std::stop_token cancel) {
    prologue(request.type());
    auto outcome = dispatch(request, std::move(cancel));
    epilogue();
    return outcome;
}

void Dispatcher::prologue(T type) {
    worker_.request_busy = true;
    if (!keeps_live_evidence(type)) worker_.completed_live_evidence.clear();
    worker_.summary_idle_release.reset();
    if (!is_language_model_type(type)) {
        const auto& profile = worker_.hardware();
        const bool pressure = worker_.memory_pressure_active;
        const bool release = (type == T::voice_embed || type == T::voice_diarize)
                                 ? (!profile.retain_speech_for_lightweight_work() || pressure)
                                 : (!profile.retain_language_alongside_speech() || pressure);
        if (release) worker_.release_summary();
    }
    worker_.dictation_idle_release.reset();
}

void Dispatcher::epilogue() {
    if (worker_.summary && !worker_.summary->has_cached_chat() && !worker_.summary_idle_release)
        worker_.release_summary_after_idle();
    worker_.request_busy = false;
    if (worker_.summary_pressure_pending) worker_.release_pressure_residency();
}

Result<bool> Dispatcher::dispatch(const Request& request, std::stop_token cancel) {
    switch (request.type()) {
    case T::render_document:
    case T::copy_document:
    case T::print_recovery_key:
    case T::remux_audio: return Failure::worker("This command requires the document process.");
    case T::list_inputs:
    case T::request_microphone_access:
    case T::microphone_access_status:
    case T::monitor_input:
    case T::start_capture:
    case T::pause_capture:
    case T::resume_capture:
    case T::stop_capture:
    case T::encode_begin:
    case T::encode_audio:
    case T::encode_end:
    case T::start_dictation_capture:
    case T::stop_dictation_capture:
    case T::start_enrollment_capture:
    case T::stop_enrollment_capture:
    case T::play_enrollment_clip:
    case T::stop_enrollment_playback: return Failure::worker("This command requires the capture process.");
    case T::hello: return hello(request);
    case T::shutdown: return shutdown(request);
    case T::cancel_request: return true;
    case T::set_vocabulary:
    case T::load:
    case T::prepare:
    case T::transcribe_begin:
    case T::audio_chunk:
    case T::audio_end:
    case T::begin_live:
    case T::live_audio:
    case T::live_snapshot:
    case T::end_live:
    case T::dictation_start:
    case T::dictation_audio:
    case T::dictation_flush:
    case T::dictation_stop:
    case T::voice_embed:
    case T::voice_diarize:
    case T::prepare_emotion:
    case T::load_emotion:
    case T::classify_emotion:
    case T::load_summary_model:
    case T::generate_summary:
    case T::unload_summary_model:
    case T::chat_generate:
    case T::warm_chat:
    case T::chat_release:
    case T::knowledge_embed:
    case T::knowledge_rerank: return unavailable(request.type(), cancel);
    }
    return Failure::worker("A request is not a known message.");
}

Result<bool> Dispatcher::hello(const Request& request) {
    Body body = Body::object();
    body["speechEngineVersion"] = version_.get();
    body["hardware"] = worker_.hardware().encode();
    TRY(writer_.send("hello", request.id(), body));
    return true;
}

Result<bool> Dispatcher::shutdown(const Request& request) {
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
    (void)writer_.send("shutdown", request.id());
    return false;
}

bool route_failure(Worker& worker, FrameWriter& writer, const Request& request, const Failure& failure) {
    const T type = request.type();
    auto send_error = [&] { (void)writer.send("error", request.id(), Body{{"message", failure.description()}}); };
    auto send_summary_error = [&] {
        auto code = classify_summary_failure(failure, SummaryFailure::generation_failed);
        (void)writer.send("summaryError", request.id(), Body{{"code", as_str(code)}});
    };
    if (type == T::warm_chat) {
        if (failure.kind == FailureKind::cancelled)
            (void)writer.send("chatWarmCancelled", request.id());
        else
            send_summary_error();
        return true;
    }
    if (type == T::knowledge_embed || type == T::knowledge_rerank) {
        if (is_knowledge_cancellation(failure)) {
            (void)writer.send("knowledgeError", request.id(), Body{{"code", "cancelled"}});
            return true;
        }
        const bool preparing = worker.abandon_stream();
        if (type == T::knowledge_embed)
            (void)writer.send("knowledgeError", request.id(), Body{{"code", as_str(knowledge_code(failure))}});
        else
            send_error();
        return !preparing;
    }
    const bool preparing = worker.abandon_stream();
    if (is_summary_routed(type))
        send_summary_error();
    else
        send_error();
    return !preparing;
}

}  // namespace speech
