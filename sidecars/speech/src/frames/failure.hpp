// Every way a worker request can fail: a sentence of the worker's own, a code of one of the
// engines' failure enumerations (which carry no sentence), a cancellation, or a runtime text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "protocol/wire_enums.hpp"

namespace speech::frames {

// The engines' failure enumerations are the protocol's code sets.
using LanguageModelFailure = talvorin::protocol::LanguageModelFailureCode;
using KnowledgeFailure = talvorin::protocol::KnowledgeFailureCode;
using KnowledgeRerankFailure = talvorin::protocol::KnowledgeRerankFailureCode;
using VoiceFailure = talvorin::protocol::VoiceFailureCode;
using DictationFailure = talvorin::protocol::DictationFailureCode;
using CaptureFailure = talvorin::protocol::CaptureFailureCode;
// Wire case names ("invalidRequest", ...), the `code` of summaryError and knowledgeError.
using talvorin::protocol::as_str;

enum class FailureKind : std::uint8_t {
  Worker,  // a complete user-facing sentence
  LanguageModel,
  Knowledge,
  KnowledgeRerank,
  Voice,
  Dictation,
  Capture,    // code-only enumerations
  Cancelled,  // the request's task was cancelled
  Runtime,    // a model runtime's own text
};

struct Failure {
  FailureKind kind = FailureKind::Worker;
  std::uint8_t code = 0;
  std::string message;

  static Failure worker(std::string sentence) { return {FailureKind::Worker, 0, std::move(sentence)}; }
  static Failure of(LanguageModelFailure c) { return {FailureKind::LanguageModel, static_cast<std::uint8_t>(c), {}}; }
  static Failure of(KnowledgeFailure c) { return {FailureKind::Knowledge, static_cast<std::uint8_t>(c), {}}; }
  static Failure of(KnowledgeRerankFailure c) {
    return {FailureKind::KnowledgeRerank, static_cast<std::uint8_t>(c), {}};
  }
  static Failure of(VoiceFailure c) { return {FailureKind::Voice, static_cast<std::uint8_t>(c), {}}; }
  static Failure of(DictationFailure c) { return {FailureKind::Dictation, static_cast<std::uint8_t>(c), {}}; }
  static Failure of(CaptureFailure c) { return {FailureKind::Capture, static_cast<std::uint8_t>(c), {}}; }
  static Failure cancellation() { return {FailureKind::Cancelled, 0, {}}; }
  static Failure runtime(std::string text) { return {FailureKind::Runtime, 0, std::move(text)}; }

  // The text sent as `message` of an error frame: the sentence itself, or a generic
  // description naming the enumeration and case for the code-only failures.
  std::string description() const;
  // The case name of a code-only failure for a log line; "none" for a sentence, a runtime text
  // or a cancellation (their text stays out of logs).
  talvorin::platform::log::Token code_name() const;

  bool operator==(const Failure&) const = default;
};

talvorin::platform::log::Token log_name(FailureKind kind);

// Keeps a summary failure, maps a runtime text mentioning memory or allocation to memoryLimit,
// and gives the fallback otherwise.
LanguageModelFailure classify_language_model_failure(const Failure&, LanguageModelFailure fallback);

// A task cancellation or the cancelled case of either knowledge enumeration.
bool is_knowledge_cancellation(const Failure&);

// The knowledge code a failed knowledge.embed reports: its own case, else embeddingFailed.
KnowledgeFailure knowledge_code(const Failure&);

}  // namespace speech::frames
