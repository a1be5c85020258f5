/*
 * Turns failures into text and sorts them into the codes that replies carry. A Failure holds a
 * kind and a numeric code; the kind picks one of the name tables and the code indexes it, so
 * as_str and description give the same case name. The classifying functions at the end read the
 * same pair, and fall back to a given or fixed code when the kind is not theirs.
 */
#include "failure.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

namespace speech {
namespace {

// Each table is indexed by the numeric value of its enumeration, so its entries must stay in the
// order of the enumerators in failure.hpp. A case inserted in only one of the two places shifts
// every later name without a compile error.
constexpr std::array kSummaryNames{
    "tokenizerUnavailable", "metalUnavailable", "modelLoadFailed", "memoryLimit",
    "invalidRequest", "generationFailed", "outputLimit", "tooLong",
};
constexpr std::array kKnowledgeNames{
    "invalidRequest", "inputTooLong", "tokenizerUnavailable", "modelLoadFailed",
    "invalidVector", "metalUnavailable", "cancelled", "embeddingFailed",
};
constexpr std::array kRerankNames{
    "invalidRequest", "metalUnavailable", "modelLoadFailed", "invalidScores", "cancelled", "scoringFailed",
};
constexpr std::array kVoiceNames{"invalidRequest", "invalidVector", "modelUnavailable", "embeddingFailed"};
constexpr std::array kDictationNames{"invalidRequest", "invalidText", "invalidPosition", "stopped"};
constexpr std::array kCaptureNames{
    "permissionDenied", "deviceUnavailable", "converterFailed", "inputOverflow", "captureStopped", "outputMuted",
};

// A code past the end of its table reads as "unknown" instead of indexing out of bounds. The views
// point at string literals, so they stay valid for the life of the process.
std::string_view name_at(std::span<const char* const> names, std::uint8_t code) {
    return code < names.size() ? std::string_view{names[code]} : std::string_view{"unknown"};
}

std::string generic(std::string_view enumeration, std::string_view name) {
    return "The operation could not be completed (" + std::string{enumeration} + "." + std::string{name} + ").";
}

}  // namespace

std::string_view as_str(SummaryFailure c) { return name_at(kSummaryNames, static_cast<std::uint8_t>(c)); }
std::string_view as_str(KnowledgeFailure c) { return name_at(kKnowledgeNames, static_cast<std::uint8_t>(c)); }
std::string_view as_str(KnowledgeRerankFailure c) { return name_at(kRerankNames, static_cast<std::uint8_t>(c)); }
std::string_view as_str(VoiceFailure c) { return name_at(kVoiceNames, static_cast<std::uint8_t>(c)); }
std::string_view as_str(DictationFailure c) { return name_at(kDictationNames, static_cast<std::uint8_t>(c)); }
std::string_view as_str(CaptureFailure c) { return name_at(kCaptureNames, static_cast<std::uint8_t>(c)); }

// Code-only kinds ignore `message`: a voice failure with code 1 reads "The operation could not be
// completed (VoiceFailure.invalidVector)."
std::string Failure::description() const {
    switch (kind) {
    case FailureKind::worker:
    case FailureKind::runtime: return message;
    case FailureKind::summary: return generic("SummaryFailure", name_at(kSummaryNames, code));
    case FailureKind::knowledge: return generic("KnowledgeFailure", name_at(kKnowledgeNames, code));
    case FailureKind::knowledge_rerank: return generic("KnowledgeRerankFailure", name_at(kRerankNames, code));
    case FailureKind::voice: return generic("VoiceFailure", name_at(kVoiceNames, code));
    case FailureKind::dictation: return generic("DictationFailure", name_at(kDictationNames, code));
    case FailureKind::capture: return generic("CaptureFailure", name_at(kCaptureNames, code));
    case FailureKind::cancelled: return "The request was cancelled.";
    }
    // Reached only when `kind` holds a value outside the enumeration.
    return message;
}

SummaryFailure classify_summary_failure(const Failure& failure, SummaryFailure fallback) {
    if (failure.kind == FailureKind::summary) return static_cast<SummaryFailure>(failure.code);
    if (failure.kind == FailureKind::runtime) {
        std::string lower = failure.message;
        // The lambda takes unsigned char because tolower is undefined for negative char values,
        // which bytes of non-ASCII text can be.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // "allocat" matches "allocate", "allocation" and "allocator" alike. Only runtime texts are
        // searched; a worker sentence that mentions memory still gets the fallback.
        if (lower.find("memory") != std::string::npos || lower.find("allocat") != std::string::npos)
            return SummaryFailure::memory_limit;
    }
    return fallback;
}

bool is_knowledge_cancellation(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::cancelled: return true;
    case FailureKind::knowledge: return failure.code == static_cast<std::uint8_t>(KnowledgeFailure::cancelled);
    case FailureKind::knowledge_rerank:
        return failure.code == static_cast<std::uint8_t>(KnowledgeRerankFailure::cancelled);
    default: return false;
    }
}

// A rerank failure or a plain cancellation also becomes embedding_failed here, so a caller that
// treats cancellation differently has to ask is_knowledge_cancellation first.
KnowledgeFailure knowledge_code(const Failure& failure) {
    if (failure.kind == FailureKind::knowledge) return static_cast<KnowledgeFailure>(failure.code);
    return KnowledgeFailure::embedding_failed;
}

}  // namespace speech
