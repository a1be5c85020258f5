/*
 * Computes slice and overlap lengths that fall on AAC packet edges, and picks the packets each
 * slice contributes. retained_packets depends on that alignment and refuses lengths that break it.
 */
#include "ondevice/encoders/parallel_encoder_geometry.hpp"

#include <numeric>

#include "ondevice/encoders/audio_encoder.hpp"

namespace talvorin::ondevice::encoders {

namespace {

constexpr std::uint64_t kGeometryOutputRate = 48'000;
constexpr std::uint64_t kPacket = 1'024;

std::uint64_t geometry_ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b == 0 ? 0 : 1); }
std::uint64_t up_to_packet(std::uint64_t frames) { return geometry_ceil_div(frames, kPacket) * kPacket; }

}  // namespace

Result<SourceGeometry> SourceGeometry::create(std::uint32_t rate, std::uint32_t delay, std::uint32_t trailing,
                                              std::uint32_t padding) {
  if (rate < 8'000 || rate > 192'000 || delay > 48'000 || trailing > 48'000 || padding > 48'000) {
    return std::unexpected(prepare_failed());
  }
  const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(rate), kGeometryOutputRate);
  const std::uint64_t out_per_g = kGeometryOutputRate / g;
  // The unit is the shortest span that is whole in both input samples and packets. At 44,100 Hz g
  // is 300, so 4,704 samples become 5,120 frames, or 5 packets.
  const std::uint64_t packets_factor = kPacket / std::gcd(out_per_g, kPacket);
  const std::uint64_t unit_out = out_per_g * packets_factor;
  const std::uint64_t unit_in = packets_factor * (rate / g);

  // Eight seconds make 384,000 output frames, exactly 375 packets, so slices of 32, 16 or 8
  // seconds all end on a packet edge. 96,000 Hz gives 16.
  std::uint64_t seconds = 32;
  std::uint64_t power = 1;
  while (power < geometry_ceil_div(rate, kGeometryOutputRate)) power *= 2;
  seconds /= power;

  SourceGeometry geometry;
  geometry.rate = rate;
  geometry.slice_samples = seconds * rate;
  geometry.lead_in_samples = unit_in * geometry_ceil_div(up_to_packet(delay) + padding + 32'768, unit_out);
  geometry.lead_out_samples =
      unit_in *
      geometry_ceil_div(up_to_packet(static_cast<std::uint64_t>(delay) + trailing + padding) + 8'192, unit_out);
  return geometry;
}

Result<std::pair<std::uint64_t, std::uint64_t>> retained_packets(std::uint64_t skip_frames, std::uint64_t frames,
                                                                 std::uint32_t delay, bool last) {
  if (skip_frames % kPacket != 0 || frames == 0) return std::unexpected(prepare_failed());
  std::uint64_t count = 0;
  if (last) {
    if (frames > UINT64_MAX - delay) return std::unexpected(prepare_failed());
    // Only the last slice adds the delay, to include the audio the encoder still held back: 10,000
    // frames with a delay of 2,048 need 12 packets.
    count = geometry_ceil_div(frames + delay, kPacket);
  } else {
    if (frames % kPacket != 0) return std::unexpected(prepare_failed());
    count = frames / kPacket;
  }
  // The delay is left out here because every slice's stream starts with the same one.
  const std::uint64_t first = skip_frames / kPacket;
  return std::pair{first, first + count};
}

}  // namespace talvorin::ondevice::encoders
