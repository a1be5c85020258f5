// The sample-rate converter of both decoding roads (a chosen file on import, stored audio for
// transcription): one windowed-sinc design for every ratio, its output time-aligned with its
// input, and the exact output length an input implies. Plain functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct SwrContext;

namespace talvorin::core::audio {

// The most the converter's flush may end short of the exact length, by its rounding; that much
// is silence, anything shorter did not decode.
inline constexpr std::size_t kConverterSlackFrames = 16;

// Sets the design on an allocated context before it is initialised; false when refused.
bool configure_converter(SwrContext* context);

// The output frames `input_frames` at `in_rate` imply at `out_rate`: the exact rational length
// rounded half up. Both rates are non-zero.
std::uint64_t exact_output_frames(std::uint64_t input_frames, std::uint32_t in_rate, std::uint32_t out_rate);

}  // namespace talvorin::core::audio
