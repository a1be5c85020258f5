// The records of a note-draft request as the language model sees them: the decoded parameters,
// the result and the two reporting callbacks. Free of any JSON library, so the model code and
// the request handling can each use their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire_enums.hpp"

namespace speech::frames {

struct SummaryParameters {
  std::optional<std::string> cache_key;
  std::optional<std::string> output_schema;  // present: grammar-constrained JSON
  std::int64_t max_tokens = 0;
  float temperature = 0.0F;
  std::uint64_t seed = 0;
  talvorin::protocol::SummaryPrecision precision{};
  std::optional<std::int64_t> kv_bits;
};

struct SummaryText {
  std::string text;
  std::int64_t prompt_tokens = 0;
  std::int64_t generated_tokens = 0;
  std::int64_t prefill_ms = 0;
  std::int64_t decode_ms = 0;
  std::int64_t load_ms = 0;
  std::int64_t grammar_setup_ms = 0;
  std::int64_t first_token_ms = 0;
  std::uint64_t cache_limit_bytes = 0;
  bool reached_token_limit = false;
  // Guided drafts: tokens where the grammar allowed the best-scored token of all (not on the wire).
  std::int64_t first_choice_tokens = 0;
};

// Called on the generating thread; neither may block. A stage with a total of 0 carries no counts.
struct SummaryCallbacks {
  std::function<void(std::string_view stage, std::int64_t completed, std::int64_t total)> progress;
  std::function<void(const std::string& text)> preview;
};

}  // namespace speech::frames
