// Slice arithmetic of the parallel import encoder: how long a slice's body is, how much
// source audio travels before it (lead-in) and after it (lead-out), and which AAC packets of
// a slice's independent stream are kept so that the joined stream has no gap and no repeat.
// Pure integer functions.
#pragma once

#include <cstdint>
#include <utility>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::ondevice::encoders {

struct SourceGeometry {
  std::uint64_t slice_samples = 0;
  std::uint64_t lead_in_samples = 0;
  std::uint64_t lead_out_samples = 0;
  std::uint32_t rate = 0;

  // From the input rate and the encoder's priming, trailing and resampler padding frames.
  static Result<SourceGeometry> create(std::uint32_t rate, std::uint32_t encoder_delay_frames,
                                       std::uint32_t encoder_trailing_frames, std::uint32_t resampler_padding_frames);

  friend bool operator==(const SourceGeometry&, const SourceGeometry&) = default;
};

// The half-open range of packets (first, end) to keep from one slice's stream.
Result<std::pair<std::uint64_t, std::uint64_t>> retained_packets(std::uint64_t skip_frames, std::uint64_t frames,
                                                                 std::uint32_t encoder_delay_frames, bool last);

}  // namespace talvorin::ondevice::encoders
