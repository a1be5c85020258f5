// The emotion classifier's input: one line's token ids cut into overlapping windows of 128
// positions with their attention masks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::mood {

inline constexpr std::size_t kWindowPositions = 128;
inline constexpr std::size_t kWindowIds = 126;
inline constexpr std::size_t kWindowStride = 94;
inline constexpr std::uint32_t kMaxTokenId = 50264;
inline constexpr std::int32_t kStartToken = 0;
inline constexpr std::int32_t kPadToken = 1;
inline constexpr std::int32_t kEndToken = 2;

struct TokenWindow {
  std::array<std::int32_t, kWindowPositions> ids{};
  std::array<std::int32_t, kWindowPositions> mask{};
  friend bool operator==(const TokenWindow&, const TokenWindow&) = default;
};

Result<std::vector<TokenWindow>> windows(const std::vector<std::uint32_t>& token_ids);

}  // namespace talvorin::domain::mood
