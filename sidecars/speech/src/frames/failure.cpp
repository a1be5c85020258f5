/*
 * Gives each failure its text for replies and its tokens for logs, and sorts failures into the
 * codes a caller reports. The numeric code of a Failure has meaning only together with its kind,
 * so each function switches on or tests the kind before casting the code back to that kind's
 * enumeration. The names come from the protocol's own code sets and not from tables kept here.
 */
#include "frames/failure.hpp"

#include <algorithm>
#include <cctype>

namespace speech::frames {
namespace {

// `Code` must be the enumeration that belongs to the failure's kind, since the cast itself checks
// nothing. An empty name from as_str is shown as "unknown".
template <class Code>
std::string_view name_at(std::uint8_t code) {
  const std::string_view name = as_str(static_cast<Code>(code));
  return name.empty() ? std::string_view{"unknown"} : name;
}

std::string generic(std::string_view enumeration, std::string_view name) {
  return "The operation could not be completed (" + std::string{enumeration} + "." + std::string{name} + ").";
}

}  // namespace

// For the code-only kinds `message` is ignored and the sentence is built from enumeration and
// case, in the form "The operation could not be completed (VoiceFailure.invalidVector)."
std::string Failure::description() const {
  switch (kind) {
    case FailureKind::Worker:
    case FailureKind::Runtime:
      return message;
    case FailureKind::LanguageModel:
      // The sentence names the codes of the summaryError reply, as the desktop reads them.
      return generic("SummaryFailure", name_at<LanguageModelFailure>(code));
    case FailureKind::Knowledge:
      return generic("KnowledgeFailure", name_at<KnowledgeFailure>(code));
    case FailureKind::KnowledgeRerank:
      return generic("KnowledgeRerankFailure", name_at<KnowledgeRerankFailure>(code));
    case FailureKind::Voice:
      return generic("VoiceFailure", name_at<VoiceFailure>(code));
    case FailureKind::Dictation:
      return generic("DictationFailure", name_at<DictationFailure>(code));
    case FailureKind::Capture:
      return generic("CaptureFailure", name_at<CaptureFailure>(code));
    case FailureKind::Cancelled:
      return "The request was cancelled.";
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return message;
}

// Takes the name from the protocol's code set for the kind and never reads `message`, so free text
// cannot reach a log line through this token.
talvorin::platform::log::Token Failure::code_name() const {
  namespace log = talvorin::platform::log;
  namespace wire = talvorin::protocol;
  switch (kind) {
    case FailureKind::LanguageModel:
      return log::name_in<wire::kLanguageModelFailureCode>(static_cast<LanguageModelFailure>(code));
    case FailureKind::Knowledge:
      return log::name_in<wire::kKnowledgeFailureCode>(static_cast<KnowledgeFailure>(code));
    case FailureKind::KnowledgeRerank:
      return log::name_in<wire::kKnowledgeRerankFailureCode>(static_cast<KnowledgeRerankFailure>(code));
    case FailureKind::Voice:
      return log::name_in<wire::kVoiceFailureCode>(static_cast<VoiceFailure>(code));
    case FailureKind::Dictation:
      return log::name_in<wire::kDictationFailureCode>(static_cast<DictationFailure>(code));
    case FailureKind::Capture:
      return log::name_in<wire::kCaptureFailureCode>(static_cast<CaptureFailure>(code));
    // These kinds are listed instead of left to a default, so a compiler that warns about
    // unhandled enumerators can point here when a kind is added.
    case FailureKind::Worker:
    case FailureKind::Runtime:
    case FailureKind::Cancelled:
      break;
  }
  return "none";
}

// The tokens do not all follow the enumerators: LanguageModel logs as "summary", in line with the
// SummaryFailure of the description.
talvorin::platform::log::Token log_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::Worker:
      return "worker";
    case FailureKind::LanguageModel:
      return "summary";
    case FailureKind::Knowledge:
      return "knowledge";
    case FailureKind::KnowledgeRerank:
      return "knowledgeRerank";
    case FailureKind::Voice:
      return "voice";
    case FailureKind::Dictation:
      return "dictation";
    case FailureKind::Capture:
      return "capture";
    case FailureKind::Cancelled:
      return "cancelled";
    case FailureKind::Runtime:
      return "runtime";
  }
  return "unknown";
}

// An existing language model code wins over the fallback. Only a runtime text is searched for
// hints, so a worker sentence that mentions memory still gets the fallback.
LanguageModelFailure classify_language_model_failure(const Failure& failure, LanguageModelFailure fallback) {
  if (failure.kind == FailureKind::LanguageModel) return static_cast<LanguageModelFailure>(failure.code);
  if (failure.kind == FailureKind::Runtime) {
    std::string lower = failure.message;
    // Lowercasing makes the search ignore ASCII case. The parameter is unsigned char because
    // tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("memory") != std::string::npos || lower.find("allocat") != std::string::npos)
      return LanguageModelFailure::MemoryLimit;
  }
  return fallback;
}

// Cancellation can arrive as a kind of its own or as a code within either knowledge enumeration.
// The code is compared only under its matching kind, because the same number can mean something
// else in another enumeration.
bool is_knowledge_cancellation(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::Cancelled:
      return true;
    case FailureKind::Knowledge:
      return failure.code == static_cast<std::uint8_t>(KnowledgeFailure::Cancelled);
    case FailureKind::KnowledgeRerank:
      return failure.code == static_cast<std::uint8_t>(KnowledgeRerankFailure::Cancelled);
    default:
      return false;
  }
}

// Every other kind, a rerank failure or a cancellation included, becomes EmbeddingFailed, so
// cancellation has to be tested with is_knowledge_cancellation before this call if it matters.
KnowledgeFailure knowledge_code(const Failure& failure) {
  if (failure.kind == FailureKind::Knowledge) return static_cast<KnowledgeFailure>(failure.code);
  return KnowledgeFailure::EmbeddingFailed;
}

}  // namespace speech::frames
