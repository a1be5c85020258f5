/*
 * Converts raw audio payloads to float samples, checking the declared count and format against the
 * payload size before any sample is written. append_audio_samples grows the vector, lets
 * copy_audio_samples fill the new tail, and cuts it off again on failure.
 */
#include "frames/audio_samples.hpp"

#include <bit>
#include <cstring>

namespace speech::frames {
namespace {

static_assert(std::endian::native == std::endian::little, "payloads are little-endian");

Status check_shape(std::span<const std::uint8_t> payload, std::int64_t count, SampleFormat format) {
  const std::int64_t width = format == SampleFormat::Pcm16 ? 2 : 4;
  // The count limit is tested before the product, which therefore cannot overflow.
  if (count < 1 || count > kMaxChunkSamples || static_cast<std::int64_t>(payload.size()) != count * width)
    return Failure::worker("An audio chunk does not match its declared format.");
  return ok();
}

}  // namespace

Status copy_audio_samples(std::span<const std::uint8_t> payload, std::int64_t count, SampleFormat format,
                          std::span<float> destination) {
  TRY(check_shape(payload, count, format));
  if (static_cast<std::int64_t>(destination.size()) != count)
    return Failure::worker("An audio chunk does not match its declared format.");
  if (format == SampleFormat::Pcm16) {
    // Maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767, stays just below 1.0.
    constexpr float kScale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < destination.size(); ++i) {
      std::int16_t value;
      // memcpy because the payload bytes need not be aligned for a 16-bit read.
      std::memcpy(&value, payload.data() + 2 * i, 2);
      destination[i] = static_cast<float>(value) * kScale;
    }
    return ok();
  }
  std::memcpy(destination.data(), payload.data(), payload.size());
  for (float sample : destination) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    // An exponent of all ones means infinity or NaN. The destination is already filled by then, so
    // its contents are not usable after this failure.
    if ((bits & 0x7f800000u) == 0x7f800000u) return Failure::worker("An audio sample is not finite.");
  }
  return ok();
}

Status append_audio_samples(std::span<const std::uint8_t> payload, std::int64_t count, SampleFormat format,
                            std::vector<float>& samples) {
  // Checked before the resize, so a bad count never changes the vector's size.
  TRY(check_shape(payload, count, format));
  const std::size_t before = samples.size();
  samples.resize(before + static_cast<std::size_t>(count));
  auto copied = copy_audio_samples(payload, count, format, std::span<float>(samples).subspan(before));
  if (!copied) samples.resize(before);
  return copied;
}

}  // namespace speech::frames
