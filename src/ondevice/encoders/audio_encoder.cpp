/*
 * Checks encoded audio by arithmetic and by packet headers, without decoding it: one function
 * compares a frame count with the input length, the other splits a byte stream into packets.
 * Neither keeps state, and both report a mismatch as unreadable audio.
 */
#include "ondevice/encoders/audio_encoder.hpp"

namespace talvorin::ondevice::encoders {

Result<std::uint64_t> validate_encoded_frames(std::uint64_t input_frames, std::uint32_t input_rate,
                                              std::uint64_t encoded_frames) {
  const bool valid_input = input_frames > 0 && input_rate >= 8'000 && input_rate <= 192'000 &&
                           input_frames <= static_cast<std::uint64_t>(input_rate) * 9'000;
  if (!valid_input || encoded_frames == 0) return std::unexpected(WorkspaceError::audio_unreadable());
  const unsigned __int128 scaled = static_cast<unsigned __int128>(input_frames) * 48'000;
  // 1,000 frames at 44,100 Hz scale to about 1,088.4, so 1,088 and 1,089 both pass. When the
  // division is exact the two bounds are equal and one count passes.
  const auto floor = static_cast<std::uint64_t>(scaled / input_rate);
  const auto ceil = floor + (scaled % input_rate == 0 ? 0 : 1);
  if (encoded_frames < floor || encoded_frames > ceil) return std::unexpected(WorkspaceError::audio_unreadable());
  return encoded_frames;
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> complete_packet_ranges(std::span<const std::byte> bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[at + i]); };
  while (at < bytes.size()) {
    if (bytes.size() - at < 7) return std::unexpected(WorkspaceError::audio_unreadable());
    const bool sync = byte(0) == 0xFF && byte(1) == 0xF1;
    const unsigned profile = byte(2) >> 6;             // 1 = AAC-LC
    const unsigned rate_index = (byte(2) >> 2) & 0xF;  // 3 = 48 kHz
    const unsigned channels = ((byte(2) & 0x1) << 2) | (byte(3) >> 6);
    // The 13-bit length is spread over three bytes and counts the header too: 0x40, 0x20, 0x1F
    // give 256.
    const std::size_t length = ((byte(3) & 0x3) << 11) | (byte(4) << 3) | (byte(5) >> 5);
    const unsigned blocks = byte(6) & 0x3;  // raw data blocks minus one
    // A zero length must fail, or `at` would never advance. A length beyond the remaining bytes
    // means the last packet is cut short.
    if (!sync || profile != 1 || rate_index != 3 || channels != 1 || blocks != 0 || length == 0 ||
        length > bytes.size() - at) {
      return std::unexpected(WorkspaceError::audio_unreadable());
    }
    ranges.emplace_back(at, at + length);
    at += length;
  }
  return ranges;
}

}  // namespace talvorin::ondevice::encoders
