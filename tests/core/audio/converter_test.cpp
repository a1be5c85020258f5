// The sample-rate pipeline: which converter each pair of rates gets and its shape, the exact
// output length in 65,536-sample slices, the converters' quality (a tone below the cut-off keeps
// its amplitude and its time once the delay is trimmed, a tone above the output's Nyquist
// frequency is gone, a click stays where it was), cancellation and the stored-window helper.
#include "core/audio/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace talvorin::core::audio {
namespace {

// Runs generated signals through the resampling pipeline and measures what reaches the sink.
// convert does the common work: it builds a pipeline, pushes the input in pieces, finishes, and
// keeps both the joined samples and the size of each slice. The tests on top of it check lengths,
// amplitude, timing and attenuation, while others look at the converter directly or stop a run
// through its until check or its sink. Samples still held by the pipeline come out only on finish,
// so an output is complete only after that call.
struct Run {
  std::vector<float> samples;
  std::vector<std::size_t> slices;
};

// Lets the work run to its end; for tests that do not cancel.
const UntilCheck kNever = [] { return Status{}; };

// Pushes `input` in pieces of `piece` frames, as a decoder hands out its buffers.
Run convert(std::uint32_t in, std::uint32_t out, ResampleMode mode, const std::vector<float>& input,
            std::size_t piece = 1'152) {
  Run run;
  auto pipeline = Pipeline::with_resampling(in, out, mode);
  EXPECT_TRUE(pipeline.has_value());
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed setup is recorded
  // above and leaves here with an empty run.
  if (!pipeline) return run;
  const ChunkSink sink = [&](std::span<const float> slice) -> Status {
    run.slices.push_back(slice.size());
    run.samples.insert(run.samples.end(), slice.begin(), slice.end());
    return {};
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const auto part = std::span<const float>(input).subspan(at, std::min(piece, input.size() - at));
    EXPECT_TRUE(pipeline->push_mono_until(part, sink, kNever).has_value());
  }
  // Hands out what is still held back and returns the total number of output samples, which must
  // agree with what the sink has collected.
  const auto total = pipeline->finish_until(sink, kNever);
  EXPECT_TRUE(total.has_value());
  if (total) {
    EXPECT_EQ(*total, run.samples.size());
  }
  return run;
}

// A sine that starts at phase zero. The tests use it for the input and again for the expected
// output at the other rate, so the two can be compared sample by sample.
std::vector<float> tone(std::uint32_t rate, double frequency, std::size_t frames, double amplitude = 0.5) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / static_cast<double>(rate)));
  }
  return out;
}

TEST(ResamplePipeline, EachPairOfRatesGetsItsConverterAndShape) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    ResampleMode mode;
    bool fft;
    std::size_t input_block, output_block, chunk;
    std::uint64_t delay;
  };
  // FFT blocks are multiples of the reduced ratio: 44,100 to 48,000 is 147 to 160, and 14 times
  // that gives 2,058 and 2,240, with a delay of half the output block. The sinc's chunk is 1,024 *
  // in / out rounded down, kept between 1 and 1,024, and its delay is 32 input samples at the
  // output rate: from 16 to 48 kHz that makes 341 and 96. The 8 kHz and 11.025 kHz cases prefer
  // the FFT but get the sinc because their output block would be too large.
  const Case cases[] = {
      {"44.1 kHz to 48 kHz", 44'100, 48'000, ResampleMode::prefer_fft(), true, 2'058, 2'240, 4'096, 1'120},
      {"22.05 kHz to 48 kHz", 22'050, 48'000, ResampleMode::prefer_fft(), true, 2'058, 4'480, 4'096, 2'240},
      {"96 kHz to 48 kHz", 96'000, 48'000, ResampleMode::prefer_fft(), true, 2'048, 1'024, 4'096, 512},
      {"8 kHz to 48 kHz: an output block of 12,288", 8'000, 48'000, ResampleMode::prefer_fft(), false, 0, 0, 170, 192},
      {"11.025 kHz to 48 kHz: an output block of 8,960", 11'025, 48'000, ResampleMode::prefer_fft(), false, 0, 0, 235,
       139},
      {"48 kHz to 16 kHz", 48'000, 16'000, ResampleMode::sinc(), false, 0, 0, 1'024, 10},
      {"16 kHz to 48 kHz", 16'000, 48'000, ResampleMode::sinc(), false, 0, 0, 341, 96},
      {"44.1 kHz to 48 kHz asked for the sinc", 44'100, 48'000, ResampleMode::sinc(), false, 0, 0, 940, 34},
      {"a ratio over 1,024", 8'000, 8'200'000, ResampleMode::sinc(), false, 0, 0, 1, 32'800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pipeline = Pipeline::with_resampling(c.in, c.out, c.mode);
    ASSERT_TRUE(pipeline.has_value());
    ASSERT_TRUE(pipeline->kernel().has_value());
    const Kernel& kernel = *pipeline->kernel();
    EXPECT_EQ(kernel.is_fft(), c.fft);
    EXPECT_EQ(kernel.chunk(), c.chunk);
    EXPECT_EQ(kernel.output_delay(), c.delay);
    if (c.fft) {
      EXPECT_EQ(fft_blocks(c.in, c.out).input, c.input_block);
      EXPECT_EQ(fft_blocks(c.in, c.out).output, c.output_block);
      // A chunk of 4,096 can complete as many blocks as it takes to cover it: with input blocks of
      // 2,058 that is 2, so at most 4,480 samples come out.
      EXPECT_EQ(kernel.max_output(), (4'096 + c.input_block - 1) / c.input_block * c.output_block);
    } else {
      // The chunk's length at the output rate plus 10 to spare: from 48 to 16 kHz, 341 + 10 = 351.
      EXPECT_EQ(kernel.max_output(), static_cast<std::size_t>(std::uint64_t{c.out} * c.chunk / c.in) + 10);
    }
  }
}

TEST(ResamplePipeline, TheSincCutOffFollowsTheRatio) {
  const auto up = SincKernel::create(16'000, 48'000);
  const auto down = SincKernel::create(48'000, 16'000);
  ASSERT_TRUE(up && down);
  EXPECT_EQ(up->cutoff(), 0.95f);
  // The cut-off is relative to the input's Nyquist frequency, so going down it shrinks with the
  // ratio: 0.95 / 3 of 24,000 Hz is 7,600 Hz, or 0.95 of the output's 8,000 Hz.
  EXPECT_EQ(down->cutoff(), static_cast<float>(0.95 / 3.0));
}

TEST(ResamplePipeline, RatesItCannotTakeAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    ResampleMode mode;
    WorkspaceErrorCode code;
  };
  // Native mode accepts only its own rate on both sides. In the last case a single input sample
  // stands for 4,000,000,000 output floats, about 16 GB, so creation must fail before such a
  // buffer is allocated.
  const Case cases[] = {
      {"a source rate of 0", 0, 48'000, ResampleMode::prefer_fft(), WorkspaceErrorCode::AudioUnreadable},
      {"a target rate of 0", 48'000, 0, ResampleMode::sinc(), WorkspaceErrorCode::AudioUnreadable},
      {"native at another source rate", 44'100, 48'000, ResampleMode::native(48'000),
       WorkspaceErrorCode::AudioUnreadable},
      {"native at another target rate", 44'100, 44'100, ResampleMode::native(48'000),
       WorkspaceErrorCode::AudioUnreadable},
      {"a sinc whose one call would be gigabytes", 1, 4'000'000'000, ResampleMode::sinc(),
       WorkspaceErrorCode::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pipeline = Pipeline::with_resampling(c.in, c.out, c.mode);
    ASSERT_FALSE(pipeline.has_value());
    EXPECT_EQ(pipeline.error().code(), c.code);
    if (c.code == WorkspaceErrorCode::Internal) {
      EXPECT_EQ(pipeline.error().message(), "The recording could not be resampled.");
    }
  }
  const auto same = Pipeline::with_resampling(48'000, 48'000, ResampleMode::native(48'000));
  ASSERT_TRUE(same.has_value());
  // With equal rates there is no converter, and samples only pass through the slicing.
  EXPECT_FALSE(same->kernel().has_value());
}

TEST(ResamplePipeline, TheOutputHasExactlyTheImpliedLengthInWholeSlices) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    ResampleMode mode;
    std::size_t frames;
    std::vector<std::size_t> slices;
  };
  // The length is frames * out / in rounded to nearest, halves up: 100,000 * 48,000 / 44,100 =
  // 108,843.5 gives 108,844, which is 65,536 + 43,308. Seven frames halved are 3.5, so 4. One
  // frame to 16 kHz is a third of a sample and rounds to none, and then the sink is not called at
  // all.
  const Case cases[] = {
      {"100,000 frames at 44.1 kHz", 44'100, 48'000, ResampleMode::prefer_fft(), 100'000, {65'536, 43'308}},
      {"the same through the sinc", 44'100, 48'000, ResampleMode::sinc(), 100'000, {65'536, 43'308}},
      {"48 kHz kept as it is", 48'000, 48'000, ResampleMode::prefer_fft(), 140'000, {65'536, 65'536, 8'928}},
      {"an exact multiple of a slice", 16'000, 48'000, ResampleMode::sinc(), 65'536, {65'536, 65'536, 65'536}},
      {"96 kHz halved", 96'000, 48'000, ResampleMode::prefer_fft(), 7, {4}},
      {"8 kHz through the sinc", 8'000, 48'000, ResampleMode::prefer_fft(), 1'001, {6'006}},
      {"one frame to 16 kHz", 48'000, 16'000, ResampleMode::sinc(), 1, {}},
      {"two frames to 16 kHz round up to one", 48'000, 16'000, ResampleMode::sinc(), 2, {1}},
      {"ten frames at 22.05 kHz", 22'050, 48'000, ResampleMode::prefer_fft(), 10, {22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = tone(c.in, 440.0, c.frames);
    const auto run = convert(c.in, c.out, c.mode, input);
    // Comparing the list of sizes also catches an empty slice after an exact multiple, which a
    // comparison of totals would miss.
    EXPECT_EQ(run.slices, c.slices);
    EXPECT_EQ(run.samples.size(), exact_output_frames(c.frames, c.in, c.out));
    if (c.in == c.out) {
      // Without a converter the samples must come through bit for bit.
      EXPECT_EQ(run.samples, input);
    }
  }
}

// Both converters against the tone they should reproduce: the sinc's 64 taps at the input rate
// leave the band up to cut-off − 0.25 of the input's Nyquist flat; the FFT's filter spans a
// whole block, flat to its cut-off just below the lower rate's Nyquist frequency.
TEST(ResamplePipeline, AToneBelowTheCutOffKeepsItsAmplitudeAndItsTime) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    ResampleMode mode;
    double fraction;  // of the lower rate's Nyquist frequency
    double tolerance;
  };
  // The sinc's window gives it a far wider transition than the FFT's, so its tones sit at 0.3 of
  // the Nyquist frequency, not 0.9, and its bound is ten times looser.
  const Case cases[] = {
      {"FFT 44.1 to 48 kHz", 44'100, 48'000, ResampleMode::prefer_fft(), 0.9, 1e-5},
      {"FFT 22.05 to 48 kHz", 22'050, 48'000, ResampleMode::prefer_fft(), 0.9, 1e-5},
      {"FFT 96 to 48 kHz", 96'000, 48'000, ResampleMode::prefer_fft(), 0.9, 1e-5},
      {"FFT 88.2 to 48 kHz", 88'200, 48'000, ResampleMode::prefer_fft(), 0.9, 1e-5},
      {"sinc 8 to 48 kHz", 8'000, 48'000, ResampleMode::prefer_fft(), 0.3, 1e-4},
      {"sinc 16 to 48 kHz", 16'000, 48'000, ResampleMode::sinc(), 0.3, 1e-4},
      {"sinc 44.1 to 48 kHz", 44'100, 48'000, ResampleMode::sinc(), 0.3, 1e-4},
      {"sinc 48 to 16 kHz", 48'000, 16'000, ResampleMode::sinc(), 0.3, 1e-4},
      {"sinc 44.1 to 16 kHz", 44'100, 16'000, ResampleMode::sinc(), 0.3, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double frequency = c.fraction * std::min(c.in, c.out) / 2.0;
    const auto run = convert(c.in, c.out, c.mode, tone(c.in, frequency, 2 * c.in));
    // Both tones start at phase zero, so a delay left untrimmed shows up as an error. At 19,845 Hz
    // a shift of one output sample would already give differences of up to about 0.96 against a
    // bound of 0.00001.
    const auto want = tone(c.out, frequency, run.samples.size());
    // The edges see the silence around the signal; the middle must be the tone itself.
    double worst = 0.0;
    // Skips the first and last eighth: of 96,000 samples, 12,000 to 83,999 are compared.
    for (std::size_t m = run.samples.size() / 8; m < run.samples.size() * 7 / 8; ++m) {
      worst = std::max(worst, static_cast<double>(std::fabs(run.samples[m] - want[m])));
    }
    EXPECT_LT(worst, c.tolerance);
  }
}

// Past the window's main lobe (a quarter of the input's Nyquist frequency beyond the sinc's
// cut-off, 16/n of it for an FFT block of n) only the squared window's side lobes and the
// float arithmetic remain, both far under the bound.
TEST(ResamplePipeline, AToneAboveTheOutputNyquistFrequencyIsRemoved) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    ResampleMode mode;
    double fraction;  // of the output's Nyquist frequency
    double min_attenuation_db;
  };
  // The sinc's tones must lie past its cut-off plus a quarter of the input's Nyquist frequency.
  // From 48 to 16 kHz that is 7,600 + 6,000 = 13,600 Hz, or 1.7 times the output's Nyquist
  // frequency, so 1.75 is just beyond. The FFT's transition is so narrow that 1.05 is enough.
  const Case cases[] = {
      {"FFT 96 to 48 kHz", 96'000, 48'000, ResampleMode::prefer_fft(), 1.05, 120.0},
      {"FFT 88.2 to 48 kHz", 88'200, 48'000, ResampleMode::prefer_fft(), 1.05, 120.0},
      {"FFT 96 to 48 kHz near the input's Nyquist", 96'000, 48'000, ResampleMode::prefer_fft(), 1.9, 120.0},
      {"sinc 48 to 16 kHz", 48'000, 16'000, ResampleMode::sinc(), 1.75, 100.0},
      {"sinc 44.1 to 16 kHz", 44'100, 16'000, ResampleMode::sinc(), 1.7, 100.0},
      {"sinc 96 to 16 kHz", 96'000, 16'000, ResampleMode::sinc(), 2.5, 100.0},
      {"sinc 48 to 16 kHz near the input's Nyquist", 48'000, 16'000, ResampleMode::sinc(), 2.9, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For example 1.05 * 24,000 = 25,200 Hz. If the filter let it through, it would fold back to
    // 22,800 Hz at 48 kHz, and the energy below would show it.
    const double frequency = c.fraction * c.out / 2.0;
    const auto run = convert(c.in, c.out, c.mode, tone(c.in, frequency, 2 * c.in));
    double energy = 0.0;
    const std::size_t from = run.samples.size() / 8;
    const std::size_t to = run.samples.size() * 7 / 8;
    for (std::size_t m = from; m < to; ++m) energy += static_cast<double>(run.samples[m]) * run.samples[m];
    const double rms = std::sqrt(energy / static_cast<double>(to - from));
    // The RMS of a sine is its amplitude, here 0.5, divided by the square root of two.
    const double input_rms = 0.5 / std::numbers::sqrt2;
    // The floor of 1e-300 keeps the logarithm finite when the output is pure silence.
    EXPECT_LT(20.0 * std::log10(std::max(rms, 1e-300) / input_rms), -c.min_attenuation_db);
  }
}

// Level of the middle three quarters in decibels against reference_rms, leaving out the edges
// where the signal meets silence. It needs at least two samples, since with fewer the range is
// empty and the division has no meaning.
double rms_db(const std::vector<float>& samples, double reference_rms) {
  double energy = 0.0;
  const std::size_t from = samples.size() / 8;
  const std::size_t to = samples.size() * 7 / 8;
  for (std::size_t m = from; m < to; ++m) energy += static_cast<double>(samples[m]) * samples[m];
  return 20.0 * std::log10(std::max(std::sqrt(energy / static_cast<double>(to - from)), 1e-300) / reference_rms);
}

// The sinc's roll-off is its window's: a squared Blackman-Harris main lobe a quarter of the
// input's Nyquist frequency wide on either side of the cut-off, half the amplitude at the cut-off
// itself. Another window or tap count moves these points by decibels.
TEST(ResamplePipeline, TheSincRollsOffAsItsWindowShapesIt) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    double fraction;  // of the lower rate's Nyquist frequency
    double gain_db;
  };
  // The gain depends on the distance from the cut-off, measured in the input's Nyquist frequency.
  // That is why 0.8 going down and 0.9 going up share -1.402 dB: 0.15 / 3 and 0.05 are the same
  // distance. At the cut-off half the amplitude is left, which is -6.021 dB.
  const Case cases[] = {
      {"48 to 16 kHz at 0.6", 48'000, 16'000, 0.6, -0.055},
      {"48 to 16 kHz at 0.8", 48'000, 16'000, 0.8, -1.402},
      {"48 to 16 kHz at the cut-off", 48'000, 16'000, 0.95, -6.021},
      {"48 to 16 kHz at 1.1", 48'000, 16'000, 1.1, -16.53},
      {"48 to 16 kHz at 1.3", 48'000, 16'000, 1.3, -44.05},
      {"16 to 48 kHz at 0.9", 16'000, 48'000, 0.9, -1.402},
      {"16 to 48 kHz at the cut-off", 16'000, 48'000, 0.95, -6.021},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double frequency = c.fraction * std::min(c.in, c.out) / 2.0;
    const auto run = convert(c.in, c.out, ResampleMode::sinc(), tone(c.in, frequency, 2 * c.in));
    // 0.05 dB is roughly 0.6 percent of the amplitude.
    EXPECT_NEAR(rms_db(run.samples, 0.5 / std::numbers::sqrt2), c.gain_db, 0.05);
  }
}

TEST(ResamplePipeline, AClickStaysAtItsTime) {
  struct Case {
    const char* name;
    std::uint32_t in, out;
    ResampleMode mode;
  };
  const Case cases[] = {
      {"FFT 44.1 to 48 kHz", 44'100, 48'000, ResampleMode::prefer_fft()},
      {"FFT 22.05 to 48 kHz", 22'050, 48'000, ResampleMode::prefer_fft()},
      {"FFT 96 to 48 kHz", 96'000, 48'000, ResampleMode::prefer_fft()},
      {"sinc 8 to 48 kHz", 8'000, 48'000, ResampleMode::prefer_fft()},
      {"sinc 48 to 16 kHz", 48'000, 16'000, ResampleMode::sinc()},
      {"sinc 44.1 to 16 kHz", 44'100, 16'000, ResampleMode::sinc()},
      {"sinc 16 to 48 kHz", 16'000, 48'000, ResampleMode::sinc()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Position 0 shows that trimming the delay does not cut off the first sample, and 30,001 falls
    // between output samples when the ratio is 3 to 1.
    for (const std::size_t at : {std::size_t{0}, std::size_t{5'000}, std::size_t{30'001}}) {
      SCOPED_TRACE(at);
      std::vector<float> input(40'000, 0.0f);
      input[at] = 0.9f;
      const auto run = convert(c.in, c.out, c.mode, input);
      // Compared by magnitude, because the filter's ringing also has negative lobes.
      const auto loudest = std::max_element(run.samples.begin(), run.samples.end(),
                                            [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      const double expected = static_cast<double>(at) * c.out / c.in;
      // The peak lands on the nearest output sample, at most half a sample away: 30,001 / 3 =
      // 10,000.33, so index 10,000 is 0.33 off. The tiny extra allows for rounding in the
      // division.
      EXPECT_NEAR(static_cast<double>(loudest - run.samples.begin()), expected, 0.5 + 1e-9);
    }
  }
}

TEST(ResamplePipeline, AFailingUntilCheckStopsBeforeTheNextChunk) {
  auto pipeline = Pipeline::with_resampling(48'000, 16'000, ResampleMode::sinc());
  ASSERT_TRUE(pipeline.has_value());
  std::size_t slices = 0;
  int checks = 0;
  const ChunkSink sink = [&](std::span<const float>) -> Status {
    ++slices;
    return {};
  };
  // Passes the push's own check and three chunks, then says stop.
  const UntilCheck until = [&]() -> Status {
    // Check 1 belongs to the push and checks 2 to 4 let three chunks of 1,024 through, so the
    // fifth is the one that fails.
    if (++checks > 4) return std::unexpected(WorkspaceError::cancelled("Audio import cancelled."));
    return {};
  };
  // Uncancelled, this would make about 133,333 output samples, enough for two full slices. Three
  // chunks make only about 1,024, so the sink has seen nothing when the push stops.
  const std::vector<float> input(400'000, 0.25f);
  const auto pushed = pipeline->push_mono_until(input, sink, until);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message(), "Audio import cancelled.");
  EXPECT_EQ(slices, 0u);
  EXPECT_EQ(checks, 5);
  // The check goes on failing, so finishing is refused too and the partly filled slice does not
  // reach the sink.
  const auto finished = pipeline->finish_until(sink, until);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(slices, 0u);
}

TEST(ResamplePipeline, ASinkErrorComesBackUnchanged) {
  auto pipeline = Pipeline::with_resampling(44'100, 48'000, ResampleMode::prefer_fft());
  ASSERT_TRUE(pipeline.has_value());
  std::size_t slices = 0;
  const ChunkSink sink = [&](std::span<const float>) -> Status {
    if (++slices == 2) return std::unexpected(WorkspaceError::cancelled("Transcription cancelled."));
    return {};
  };
  // 200,000 frames become about 217,687, more than three slices. A third would therefore be ready
  // within this push, and a count of 2 shows that the sink is not called again after its error.
  const auto pushed = pipeline->push_mono_until(std::vector<float>(200'000, 0.1f), sink, kNever);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message(), "Transcription cancelled.");
  EXPECT_EQ(slices, 2u);
}

TEST(ResampleStoredWindow, ItTakesOneToTwoToTheNineteenPlusOneFiniteSamples) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::optional<std::size_t> length;  // none: refused as unreadable
  };
  std::vector<float> with_nan(9'000, 0.1f);
  with_nan[4'000] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_infinity(9'000, 0.1f);
  // The very last sample, so a check that stops short of the end would miss it.
  with_infinity[8'999] = -std::numeric_limits<float>::infinity();
  // Accepted lengths are a third of the input, rounded to nearest: 96,132 gives 32,044. A single
  // sample is valid input and gives an empty result, not an error; an empty input is refused.
  const Case cases[] = {
      {"no samples", {}, std::nullopt},
      {"one sample too many", std::vector<float>(524'290, 0.1f), std::nullopt},
      {"a NaN", with_nan, std::nullopt},
      {"minus infinity", with_infinity, std::nullopt},
      {"three samples", {0.1f, 0.2f, 0.3f}, 1},
      {"one sample", {0.5f}, 0},
      {"the most it takes", std::vector<float>(524'289, 0.1f), (std::size_t{524'289} * 16'000 + 24'000) / 48'000},
      {"a window with its margins", tone(48'000, 300.0, 96'132), 32'044},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = resample_stored_window(c.samples);
    if (!c.length) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code(), WorkspaceErrorCode::AudioUnreadable);
      // A refused window has no values to look at.
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->values().size(), *c.length);
    // Room for a third of the input plus one is reserved once and is enough: 32,045 places for
    // 32,044 values. A buffer that had to grow would not normally keep this capacity.
    EXPECT_EQ(out->values().capacity(), c.samples.size() / 3 + 1);
  }
}

// A decoder's buffers come in any size: the converters see the same chunks whatever the cut.
TEST(ResamplePipeline, TheOutputDoesNotDependOnHowTheInputIsCut) {
  const auto input = tone(48'000, 1'250.0, 50'000);
  const auto window = resample_stored_window(input);
  ASSERT_TRUE(window.has_value());
  // The helper must match the 48 to 16 kHz sinc pipeline bit for bit, even when that is fed 7
  // frames at a time, far below its chunk of 1,024.
  EXPECT_EQ(window->values(), convert(48'000, 16'000, ResampleMode::sinc(), input, 7).samples);
  // The same samples are simply taken as 44.1 kHz here; the pitch does not matter, only that both
  // runs get equal input.
  const auto fft_whole = convert(44'100, 48'000, ResampleMode::prefer_fft(), input, input.size());
  // Pieces of 333 do not divide the FFT's chunk of 4,096, so chunks end in the middle of a piece.
  EXPECT_EQ(fft_whole.samples, convert(44'100, 48'000, ResampleMode::prefer_fft(), input, 333).samples);
}

}  // namespace
}  // namespace talvorin::core::audio
