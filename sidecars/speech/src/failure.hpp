// Every way a worker request can fail: a sentence of the worker's own, a code of one of the
// engines' failure enumerations (which carry no sentence), a cancellation, or a runtime text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace speech {

enum class SummaryFailure : std::uint8_t {
    tokenizer_unavailable, metal_unavailable, model_load_failed, memory_limit,
    invalid_request, generation_failed, output_limit, too_long,
};
enum class KnowledgeFailure : std::uint8_t {
    invalid_request, input_too_long, tokenizer_unavailable, model_load_failed,
    invalid_vector, metal_unavailable, cancelled, embedding_failed,
};
enum class KnowledgeRerankFailure : std::uint8_t {
    invalid_request, metal_unavailable, model_load_failed, invalid_scores, cancelled, scoring_failed,
};
enum class VoiceFailure : std::uint8_t { invalid_request, invalid_vector, model_unavailable, embedding_failed };
enum class DictationFailure : std::uint8_t { invalid_request, invalid_text, invalid_position, stopped };
enum class CaptureFailure : std::uint8_t {
    permission_denied, device_unavailable, converter_failed, input_overflow, capture_stopped, output_muted,
};

// Wire case names ("invalidRequest", ...), the `code` of summaryError and knowledgeError.
std::string_view as_str(SummaryFailure);
std::string_view as_str(KnowledgeFailure);
std::string_view as_str(KnowledgeRerankFailure);
std::string_view as_str(VoiceFailure);
std::string_view as_str(DictationFailure);
std::string_view as_str(CaptureFailure);

enum class FailureKind : std::uint8_t {
    worker,            // a complete user-facing sentence
    summary, knowledge, knowledge_rerank, voice, dictation, capture,  // code-only enumerations
    cancelled,         // the request's task was cancelled
    runtime,           // a model runtime's own text
};

struct Failure {
    FailureKind kind = FailureKind::worker;
    std::uint8_t code = 0;
    std::string message;

    static Failure worker(std::string sentence) { return {FailureKind::worker, 0, std::move(sentence)}; }
    static Failure of(SummaryFailure c) { return {FailureKind::summary, static_cast<std::uint8_t>(c), {}}; }
    static Failure of(KnowledgeFailure c) { return {FailureKind::knowledge, static_cast<std::uint8_t>(c), {}}; }
    static Failure of(KnowledgeRerankFailure c) {
        return {FailureKind::knowledge_rerank, static_cast<std::uint8_t>(c), {}};
    }
    static Failure of(VoiceFailure c) { return {FailureKind::voice, static_cast<std::uint8_t>(c), {}}; }
    static Failure of(DictationFailure c) { return {FailureKind::dictation, static_cast<std::uint8_t>(c), {}}; }
    static Failure of(CaptureFailure c) { return {FailureKind::capture, static_cast<std::uint8_t>(c), {}}; }
    static Failure cancellation() { return {FailureKind::cancelled, 0, {}}; }
    static Failure runtime(std::string text) { return {FailureKind::runtime, 0, std::move(text)}; }

    // The text sent as `message` of an error frame: the sentence itself, or a generic
    // description naming the enumeration and case for the code-only failures.
    std::string description() const;

    bool operator==(const Failure&) const = default;
};

// Keeps a summary failure, maps a runtime text mentioning memory or allocation to memoryLimit,
// and gives the fallback otherwise.
SummaryFailure classify_summary_failure(const Failure&, SummaryFailure fallback);

// A task cancellation or the cancelled case of either knowledge enumeration.
bool is_knowledge_cancellation(const Failure&);

// The knowledge code a failed knowledge.embed reports: its own case, else embeddingFailed.
KnowledgeFailure knowledge_code(const Failure&);

}  // namespace speech
