// Our sample-rate converters against FFmpeg's resampler set as the import used it before (64
// taps, 128 phases with linear interpolation, cut-off 0.95, Blackman-Nuttall), side by side in
// one run on the same audio: 60 s of a wandering tone under noise at the source rate, mono float,
// pushed in decoder-sized pieces of 1,152 frames and flushed. Compare each pair's times at the
// same ratio; `load` is the one-minute load average when the pair ran.
// Run by hand on an optimised build, interleaved:
//   audio_converter_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/support/load_average.hpp"
#include "core/audio/converter.hpp"

namespace {

using namespace talvorin;
using core::audio::ResampleMode;

constexpr std::size_t kPiece = 1'152;
constexpr std::uint32_t kSeconds = 60;

// Phase is accumulated sample by sample rather than computed from t, so the tone can glide without
// jumps. The fixed seed repeats the same noise on each call, so both converters of a pair get
// identical input. At 44,100 Hz this makes 2,646,000 samples.
std::vector<float> source(std::uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(rate) * kSeconds);
  std::mt19937 noise(7);
  std::normal_distribution<float> hiss(0.0f, 0.02f);
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The frequency swings between 160 and 280 Hz; dividing by the rate turns it into the phase
    // step of one sample.
    phase += 2.0 * std::numbers::pi * (220.0 + 60.0 * std::sin(0.7 * t)) / rate;
    out[i] = static_cast<float>(0.3 * std::sin(phase)) + hiss(noise);
  }
  return out;
}

void ours(benchmark::State& state, std::uint32_t in, std::uint32_t out, ResampleMode mode) {
  const auto input = source(in);
  std::uint64_t frames = 0;
  float keep = 0.0f;
  // Summing one sample per slice into keep, which later goes to DoNotOptimize, stops the output
  // from looking unused. front() requires a non-empty slice.
  const core::audio::ChunkSink sink = [&](std::span<const float> slice) -> Status {
    keep += slice.front();
    return {};
  };
  const core::audio::UntilCheck never = [] { return Status{}; };
  for (auto _ : state) {
    // Built inside the timed loop, as the FFmpeg context is, so both sides pay for set-up and each
    // pass starts without filter history.
    auto pipeline = core::audio::Pipeline::with_resampling(in, out, mode);
    if (!pipeline) {
      state.SkipWithError("no converter");
      return;
    }
    for (std::size_t at = 0; at < input.size(); at += kPiece) {
      // The last piece may be short: 2,646,000 samples give 2,296 full pieces and one of 1,008.
      const auto piece = std::span<const float>(input).subspan(at, std::min(kPiece, input.size() - at));
      if (!pipeline->push_mono_until(piece, sink, never)) state.SkipWithError("push failed");
    }
    // Flushing yields the frame count for the whole pass, so nothing is summed in the sink.
    const auto total = pipeline->finish_until(sink, never);
    if (!total) state.SkipWithError("finish failed");
    frames = total ? *total : 0;
  }
  benchmark::DoNotOptimize(keep);
  state.counters["out_frames"] = static_cast<double>(frames);
  state.counters["load"] = bench::load_average();
}

void ffmpeg(benchmark::State& state, std::uint32_t in, std::uint32_t out) {
  const auto input = source(in);
  std::vector<float> buffer;
  std::uint64_t frames = 0;
  float keep = 0.0f;
  for (auto _ : state) {
    SwrContext* ctx = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // Output parameters come before input ones. The chain stops at the first failure, and the
    // options must be set before swr_init, which builds the filter from them. A phase_shift of 7
    // means 2^7 = 128 phases.
    if (swr_alloc_set_opts2(&ctx, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(out), &mono, AV_SAMPLE_FMT_FLT,
                            static_cast<int>(in), 0, nullptr) < 0 ||
        av_opt_set_int(ctx, "filter_size", 64, 0) < 0 || av_opt_set_int(ctx, "phase_shift", 7, 0) < 0 ||
        av_opt_set_int(ctx, "linear_interp", 1, 0) < 0 || av_opt_set_double(ctx, "cutoff", 0.95, 0) < 0 ||
        av_opt_set_int(ctx, "filter_type", SWR_FILTER_TYPE_BLACKMAN_NUTTALL, 0) < 0 || swr_init(ctx) < 0) {
      // This early return bypasses the free at the end of the pass; swr_free accepts a null
      // context.
      swr_free(&ctx);
      state.SkipWithError("no resampler");
      return;
    }
    // convert adds to this count, so without the reset it would grow with the number of passes.
    frames = 0;
    auto convert = [&](const float* samples, int count) {
      // This upper bound includes samples still buffered in the context, so it can exceed what
      // count alone would produce.
      const int room = swr_get_out_samples(ctx, count);
      // The extra 16 keep the buffer non-empty even when room is 0. Its capacity is reused between
      // calls.
      buffer.resize(static_cast<std::size_t>(room) + 16);
      auto* to = reinterpret_cast<std::uint8_t*>(buffer.data());
      const auto* from = reinterpret_cast<const std::uint8_t*>(samples);
      const int got = swr_convert(ctx, &to, static_cast<int>(buffer.size()), samples ? &from : nullptr, count);
      if (got > 0) {
        keep += buffer.front();
        frames += static_cast<std::uint64_t>(got);
      }
    };
    for (std::size_t at = 0; at < input.size(); at += kPiece) {
      convert(input.data() + at, static_cast<int>(std::min(kPiece, input.size() - at)));
    }
    // Null input makes swr_convert drain its delayed tail, matching finish_until; it must come
    // before the context is freed.
    convert(nullptr, 0);
    swr_free(&ctx);
  }
  benchmark::DoNotOptimize(keep);
  state.counters["out_frames"] = static_cast<double>(frames);
  state.counters["load"] = bench::load_average();
}

struct Ratio {
  const char* name;
  std::uint32_t in, out;
  ResampleMode mode;
};

// The suffix is only a label, not derived from mode. The FFmpeg runs carry it too, to show their
// pair, but never receive the mode.
const Ratio kRatios[] = {
    {"44100_to_48000_fft", 44'100, 48'000, ResampleMode::prefer_fft()},
    {"96000_to_48000_fft", 96'000, 48'000, ResampleMode::prefer_fft()},
    {"8000_to_48000_sinc", 8'000, 48'000, ResampleMode::prefer_fft()},
    {"44100_to_16000_sinc", 44'100, 16'000, ResampleMode::sinc()},
    {"48000_to_16000_sinc", 48'000, 16'000, ResampleMode::sinc()},
};

// Initialising this constant registers the pairs before main runs. kRatios must stay defined above
// it, since initialisation within a file follows definition order.
const bool registered = [] {
  for (const Ratio& r : kRatios) {
    benchmark::RegisterBenchmark((std::string("ours/") + r.name).c_str(), ours, r.in, r.out, r.mode)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("ffmpeg/") + r.name).c_str(), ffmpeg, r.in, r.out)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
