/*
 * Presents stored audio as a WAV file that can be served in pieces, without holding any state.
 * wav_header builds the fixed prefix from a frame count, and byte_range turns a request into
 * bounds within a given length. seek_origin_validated maps an output frame to the stream offset
 * where decoding has to begin, while pcm16 and waveform_peaks convert float values for output and
 * display.
 */
#include "core/audio/wav_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvorin::core::audio::playback {
namespace {

// PCM frames covered by one seek index entry: 64 ADTS frames of 1,024. It must change together
// with the index's own spacing.
constexpr std::uint64_t kSeekBlockFrames = 65'536;
constexpr std::uint64_t kPreRollFrames = 8'192;

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// One optional '+' then 1..n decimal digits within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: 18446744073709551615 is accepted, and
    // the same number ending in 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

WorkspaceError range_unavailable() { return WorkspaceError::validation("This playback range is unavailable."); }

Result<std::array<std::uint8_t, kWavHeaderBytes>> wav_header(std::uint32_t sample_rate, std::uint64_t frames) {
  // The limit is 2^32 - 1 less the 36 header bytes counted below, halved for two-byte samples, so
  // both size fields fit in 32 bits.
  if (frames > 4'294'967'259ULL / 2) {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::AudioTooLarge, "Choose a file smaller than 2 GB."));
  }
  const auto data = static_cast<std::uint32_t>(frames * 2);
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::copy_n("RIFF", 4, h.begin());
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  put32(&h[4], 36 + data);
  std::copy_n("WAVEfmt ", 8, h.begin() + 8);
  put32(&h[16], 16);
  put16(&h[20], 1);
  put16(&h[22], 1);
  put32(&h[24], sample_rate);
  // Bytes per second; doubling a rate from 0x80000000 up would wrap, so it saturates.
  put32(&h[28], sample_rate >= 0x80000000U ? 0xFFFFFFFFU : sample_rate * 2);
  put16(&h[32], 2);
  put16(&h[34], 16);
  std::copy_n("data", 4, h.begin() + 36);
  put32(&h[40], data);
  return h;
}

// For a length of 2,000,000, "bytes=0-" gives 0 to 1,048,575 and "bytes=-500" gives 1,999,500 to
// 1,999,999. A list such as "bytes=0-1,5-6" is refused, because the comma is not a digit.
Result<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::optional<std::string_view> header,
                                                           std::uint64_t length) {
  if (length == 0) return std::unexpected(range_unavailable());
  std::uint64_t first = 0;
  std::uint64_t requested_last = length - 1;
  if (header) {
    std::string_view text = *header;
    if (!text.starts_with("bytes=")) return std::unexpected(range_unavailable());
    text.remove_prefix(6);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::unexpected(range_unavailable());
    const std::string_view start = text.substr(0, dash);
    const std::string_view end = text.substr(dash + 1);
    if (start.empty()) {
      const auto suffix = number(end);
      if (!suffix || *suffix == 0) return std::unexpected(range_unavailable());
      // A suffix longer than the audio means all of it, and the test keeps the subtraction from
      // wrapping.
      first = *suffix > length ? 0 : length - *suffix;
    } else {
      const auto from = number(start);
      if (!from) return std::unexpected(range_unavailable());
      first = *from;
      if (!end.empty()) {
        const auto to = number(end);
        if (!to) return std::unexpected(range_unavailable());
        requested_last = std::min(*to, length - 1);
        if (requested_last < first) return std::unexpected(range_unavailable());
      }
    }
  }
  if (first >= length) return std::unexpected(range_unavailable());
  // The cap counts from the first byte, so a long suffix yields its beginning, not its tail.
  const std::uint64_t last = std::min({first + (kMaxRangeBytes - 1), requested_last, length - 1});
  return std::pair{first, last};
}

std::vector<float> waveform_peaks(std::span<const float> p) {
  std::vector<float> out(100, 0.0f);
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < 100; ++i) {
    const std::size_t lo = i * n / 100;
    // Rounding the start down and the end up lets neighbours share a second: 250 values give 0 to
    // 2, then 2 to 4. With fewer than 100 values, seconds repeat across bars; with none, the range
    // is empty and the bars stay 0.
    const std::size_t hi = std::min(n, std::max((((i + 1) * n) + 99) / 100, lo + 1));
    float peak = 0.0f;
    for (std::size_t k = lo; k < hi; ++k) {
      if (!std::isnan(p[k])) peak = std::max(peak, p[k]);
    }
    out[i] = peak;
  }
  return out;
}

std::int16_t pcm16(float value) {
  // Full scale is asymmetric: 1.0 scales to 32,768 and is limited to 32,767, while -1.0 gives
  // -32,768 exactly.
  const double scaled = std::round(static_cast<double>(value) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

Result<SeekOrigin> seek_origin_validated(std::span<const std::uint32_t> offsets, std::uint64_t pcm_frame,
                                         std::uint32_t encoder_delay) {
  if (offsets.empty() || pcm_frame > std::numeric_limits<std::uint64_t>::max() - encoder_delay) {
    return std::unexpected(WorkspaceError::audio_unreadable());
  }
  const std::uint64_t p = pcm_frame + encoder_delay;
  // Frame 70,000 with a delay of 2,112 is stream frame 72,112. That lies only 6,576 frames into
  // block 1, less than the pre-roll, so block 0 is chosen.
  std::uint64_t g = p < kPreRollFrames ? 0 : (p - kPreRollFrames) / kSeekBlockFrames;
  // A position beyond the index falls back to its last entry; the empty case was refused above, so
  // the subtraction cannot wrap.
  g = std::min<std::uint64_t>(g, offsets.size() - 1);
  return SeekOrigin{offsets[g], g * kSeekBlockFrames};
}

}  // namespace talvorin::core::audio::playback
