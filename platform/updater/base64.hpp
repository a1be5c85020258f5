// Strict standard base64 (padded, no line breaks): only the canonical text of some bytes
// decodes. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::platform::updater {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// None for anything but the canonical encoding of some bytes.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace talvorin::platform::updater
