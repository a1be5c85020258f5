#include "core/audio/converter.hpp"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace talvorin::core::audio {

// The converter's own defaults are a shorter filter (32 taps, 1,024 phases, cut-off 0.97, a
// Kaiser window). The design here is 64 taps over a table of 128 phases, linear interpolation
// between them and a cut-off of 0.95 (scaled by the ratio when lowering the rate). The library
// offers no squared Blackman-Harris window: Blackman-Nuttall is its nearest. It has no
// FFT-based converter either, so the sinc design serves every ratio. The library aligns its
// first output frame with the first input frame, so there is no filter delay to trim.
bool configure_converter(SwrContext* context) {
  return av_opt_set_int(context, "filter_size", 64, 0) >= 0 && av_opt_set_int(context, "phase_shift", 7, 0) >= 0 &&
         av_opt_set_int(context, "linear_interp", 1, 0) >= 0 && av_opt_set_double(context, "cutoff", 0.95, 0) >= 0 &&
         av_opt_set_int(context, "filter_type", SWR_FILTER_TYPE_BLACKMAN_NUTTALL, 0) >= 0;
}

std::uint64_t exact_output_frames(std::uint64_t input_frames, std::uint32_t in_rate, std::uint32_t out_rate) {
  const auto in = static_cast<unsigned __int128>(in_rate);
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(input_frames) * out_rate + in / 2) / in);
}

}  // namespace talvorin::core::audio
