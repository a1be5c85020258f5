// The assistant chat's requests as they travel: warming the shared prompt, a generation (its
// messages in the JSON payload) and releasing a cached conversation.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire_enums.hpp"

namespace talvorin::protocol::request {

struct WarmChat {
  std::uint64_t payload_bytes = 0;
  SummaryPrecision precision{};
  std::optional<std::uint8_t> kv_bits;  // written as null when absent; else 8
  friend bool operator==(const WarmChat&, const WarmChat&) = default;
};
struct ChatGenerate {
  std::string cache_key;
  std::uint64_t payload_bytes = 0;
  std::uint64_t max_tokens = 0;       // 1 to 1,536
  std::uint64_t thinking_budget = 0;  // at most 64
  bool use_cache = false;
  SummaryPrecision precision{};
  std::optional<std::uint8_t> kv_bits;
  friend bool operator==(const ChatGenerate&, const ChatGenerate&) = default;
};
struct ChatRelease {
  std::optional<std::string> cache_key;  // absent: every cached conversation
  friend bool operator==(const ChatRelease&, const ChatRelease&) = default;
};

}  // namespace talvorin::protocol::request
