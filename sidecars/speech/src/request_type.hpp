// The closed set of request types a worker reads, in their fixed wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace speech {

enum class RequestType : std::uint8_t {
    render_document, copy_document, print_recovery_key, remux_audio, set_vocabulary, hello, load, prepare,
    prepare_emotion, load_emotion, classify_emotion, load_summary_model, generate_summary,
    unload_summary_model, chat_generate, warm_chat, chat_release, transcribe_begin, audio_chunk, audio_end,
    shutdown, list_inputs, request_microphone_access, microphone_access_status, monitor_input, start_capture,
    pause_capture, resume_capture, stop_capture, encode_begin, encode_audio, encode_end, begin_live,
    live_audio, live_snapshot, end_live, start_dictation_capture, stop_dictation_capture,
    start_enrollment_capture, stop_enrollment_capture, play_enrollment_clip, stop_enrollment_playback,
    dictation_start, dictation_audio, dictation_flush, dictation_stop, knowledge_embed, knowledge_rerank,
    cancel_request, voice_embed, voice_diarize,
};

inline constexpr std::size_t kRequestTypeCount = 51;

std::string_view wire_name(RequestType);
// Exact, case-sensitive match of a wire name.
std::optional<RequestType> parse_request_type(std::string_view);

// The three types whose running handler a cancelRequest may stop.
bool is_cancellable(RequestType);

}  // namespace speech
