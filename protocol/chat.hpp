// The assistant chat's records as they travel: warming the shared prompt, a generation (its
// messages in the JSON payload), releasing a cached conversation, and the replies of each.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/language_model.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// The source tags an answer may quote and those its prose may cite.
struct ChatSourcePermissions {
  std::vector<std::string> quote_ids;
  std::vector<std::string> prose_ids;
  static constexpr auto fields() {
    return std::tuple{field("quoteIds", &ChatSourcePermissions::quote_ids),
                      field("proseIds", &ChatSourcePermissions::prose_ids)};
  }
  friend bool operator==(const ChatSourcePermissions&, const ChatSourcePermissions&) = default;
};

// The JSON payload of chat.generate. The messages (role, content, tool_calls, tool_call_id) and
// the tool schemas keep the chat template's own keys and travel as the JSON the template reads:
// the worker checks each message by hand, as the template needs it.
struct ChatGeneratePayload {
  std::string messages;  // a JSON array
  std::string tools;     // a JSON array of objects
  bool require_tool_call = false;
  bool final_answer_only = false;
  ChatSourcePermissions source_permissions;
  std::optional<std::string> static_system;  // written as null when absent
  static constexpr auto fields() {
    return std::tuple{field("messages", &ChatGeneratePayload::messages, FieldForm::JsonText),
                      field("tools", &ChatGeneratePayload::tools, FieldForm::JsonText),
                      field("requireToolCall", &ChatGeneratePayload::require_tool_call),
                      field("finalAnswerOnly", &ChatGeneratePayload::final_answer_only),
                      field("sourcePermissions", &ChatGeneratePayload::source_permissions),
                      field("staticSystem", &ChatGeneratePayload::static_system)};
  }
  friend bool operator==(const ChatGeneratePayload&, const ChatGeneratePayload&) = default;
};

}  // namespace talvorin::protocol

namespace talvorin::protocol::request {

struct WarmChat {
  std::uint64_t payload_bytes = 0;
  LanguageModelPrecision precision{};
  std::optional<std::uint8_t> kv_bits;  // written as null when absent; else 8
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &WarmChat::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("precision", &WarmChat::precision), field("kvBits", &WarmChat::kv_bits)};
  }
  friend bool operator==(const WarmChat&, const WarmChat&) = default;
};
struct ChatGenerate {
  std::string cache_key;
  std::uint64_t payload_bytes = 0;
  std::uint64_t max_tokens = 0;       // 1 to 1,536
  std::uint64_t thinking_budget = 0;  // at most 64
  bool use_cache = false;
  LanguageModelPrecision precision{};
  std::optional<std::uint8_t> kv_bits;
  static constexpr auto fields() {
    return std::tuple{field("cacheKey", &ChatGenerate::cache_key),
                      field("payloadBytes", &ChatGenerate::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("maxTokens", &ChatGenerate::max_tokens),
                      field("thinkingBudget", &ChatGenerate::thinking_budget),
                      field("useCache", &ChatGenerate::use_cache),
                      field("precision", &ChatGenerate::precision),
                      field("kvBits", &ChatGenerate::kv_bits)};
  }
  friend bool operator==(const ChatGenerate&, const ChatGenerate&) = default;
};
struct ChatRelease {
  std::optional<std::string> cache_key;  // absent: every cached conversation
  static constexpr auto fields() {
    return std::tuple{field("cacheKey", &ChatRelease::cache_key, FieldForm::NothingWhenMistyped)};
  }
  friend bool operator==(const ChatRelease&, const ChatRelease&) = default;
};

}  // namespace talvorin::protocol::request

namespace talvorin::protocol::response {

struct ChatWarmed {
  friend bool operator==(const ChatWarmed&, const ChatWarmed&) = default;
};
struct ChatWarmCancelled {
  friend bool operator==(const ChatWarmCancelled&, const ChatWarmCancelled&) = default;
};
// Token counts only while reading the conversation; the other stages carry zeros.
struct ChatProgress {
  ChatProgressStage stage{};
  std::uint64_t completed_tokens = 0;
  std::uint64_t total_tokens = 0;
  static constexpr auto fields() {
    return std::tuple{field("stage", &ChatProgress::stage), field("completedTokens", &ChatProgress::completed_tokens),
                      field("totalTokens", &ChatProgress::total_tokens)};
  }
  friend bool operator==(const ChatProgress&, const ChatProgress&) = default;
};
struct ChatToolProgress {
  std::string text;
  static constexpr auto fields() { return std::tuple{field("text", &ChatToolProgress::text)}; }
  friend bool operator==(const ChatToolProgress&, const ChatToolProgress&) = default;
};
struct ChatDelta {
  std::string text;
  static constexpr auto fields() { return std::tuple{field("text", &ChatDelta::text)}; }
  friend bool operator==(const ChatDelta&, const ChatDelta&) = default;
};
struct ChatToolCall {
  std::string name;
  std::string arguments;
  std::string call_id;
  static constexpr auto fields() {
    return std::tuple{field("name", &ChatToolCall::name), field("arguments", &ChatToolCall::arguments),
                      field("callId", &ChatToolCall::call_id)};
  }
  friend bool operator==(const ChatToolCall&, const ChatToolCall&) = default;
};
struct ChatReleased {
  friend bool operator==(const ChatReleased&, const ChatReleased&) = default;
};
struct ChatDone {
  std::string text;
  std::uint64_t wire_prompt_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t first_token_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t grammar_compile_ms = 0;
  std::uint64_t thinking_tokens = 0;
  bool wire_prefix_reused = false;
  bool grammar_reused = false;
  std::uint64_t peak_rss_bytes = 0;
  bool reused_cache = false;
  std::uint64_t rejected_calls = 0;
  std::uint64_t recovered_calls = 0;
  LanguageModelPrecision precision{};  // the weights' precision the answer was generated at
  static constexpr auto fields() {
    return std::tuple{field("text", &ChatDone::text),
                      field("promptTokens", &ChatDone::prompt_tokens),
                      field("wirePromptTokens", &ChatDone::wire_prompt_tokens),
                      field("generatedTokens", &ChatDone::generated_tokens),
                      field("firstTokenMs", &ChatDone::first_token_ms),
                      field("totalMs", &ChatDone::total_ms),
                      field("prefillMs", &ChatDone::prefill_ms),
                      field("decodeMs", &ChatDone::decode_ms),
                      field("grammarCompileMs", &ChatDone::grammar_compile_ms),
                      field("thinkingTokens", &ChatDone::thinking_tokens),
                      field("wirePrefixReused", &ChatDone::wire_prefix_reused),
                      field("grammarReused", &ChatDone::grammar_reused),
                      field("peakRssBytes", &ChatDone::peak_rss_bytes),
                      field("reusedCache", &ChatDone::reused_cache),
                      field("rejectedCalls", &ChatDone::rejected_calls),
                      field("recoveredCalls", &ChatDone::recovered_calls),
                      field("precision", &ChatDone::precision)};
  }
  friend bool operator==(const ChatDone&, const ChatDone&) = default;
};

}  // namespace talvorin::protocol::response
