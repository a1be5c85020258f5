// The note draft's records as they travel: the draft request (its prompt in the payload) and its
// replies, on the language model loaded by protocol/language_model.hpp. Plain values, standard
// library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/fields.hpp"
#include "protocol/language_model.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

namespace request {

struct GenerateSummary {
  std::optional<std::string> cache_key;      // written as null when absent
  std::optional<std::string> output_schema;  // left out when absent; present: grammar-constrained JSON
  std::uint64_t payload_bytes = 0;
  std::uint64_t max_tokens = 0;  // 1 to 1,536
  float temperature = 0.0F;      // 0 to 1, and 0 with a schema
  std::uint64_t seed = 0;
  LanguageModelPrecision precision{};
  std::optional<std::uint8_t> kv_bits;  // left out when absent; else 8
  static constexpr auto fields() {
    return std::tuple{field("cacheKey", &GenerateSummary::cache_key),
                      field("outputSchema", &GenerateSummary::output_schema, FieldForm::LeftOut),
                      field("payloadBytes", &GenerateSummary::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("maxTokens", &GenerateSummary::max_tokens),
                      field("temperature", &GenerateSummary::temperature),
                      field("seed", &GenerateSummary::seed, FieldForm::WholeRange),
                      field("precision", &GenerateSummary::precision),
                      field("kvBits", &GenerateSummary::kv_bits, FieldForm::LeftOut)};
  }
  friend bool operator==(const GenerateSummary&, const GenerateSummary&) = default;
};

}  // namespace request

struct SummaryText {
  std::string text;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t load_ms = 0;
  std::uint64_t grammar_setup_ms = 0;
  std::uint64_t first_token_ms = 0;
  std::uint64_t cache_limit_bytes = 0;
  bool reached_token_limit = false;

  static constexpr auto fields() {
    return std::tuple{field("text", &SummaryText::text),
                      field("promptTokens", &SummaryText::prompt_tokens),
                      field("generatedTokens", &SummaryText::generated_tokens),
                      field("prefillMs", &SummaryText::prefill_ms),
                      field("decodeMs", &SummaryText::decode_ms),
                      field("loadMs", &SummaryText::load_ms),
                      field("grammarSetupMs", &SummaryText::grammar_setup_ms),
                      field("firstTokenMs", &SummaryText::first_token_ms),
                      field("cacheLimitBytes", &SummaryText::cache_limit_bytes),
                      field("reachedTokenLimit", &SummaryText::reached_token_limit)};
  }
  friend bool operator==(const SummaryText&, const SummaryText&) = default;
};

namespace response {

struct SummaryPreview {
  std::string text;
  static constexpr auto fields() { return std::tuple{field("text", &SummaryPreview::text)}; }
  friend bool operator==(const SummaryPreview&, const SummaryPreview&) = default;
};
using SummaryText = ::talvorin::protocol::SummaryText;

}  // namespace response

}  // namespace talvorin::protocol
