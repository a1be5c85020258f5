// The speaker network's packed float products against plain sums: every tile width and tail,
// depths across the blocking, column ranges and strides, the bias and the rectifier; the
// convolutions that read their taps in place against their definition; and the normalisation
// pass against the separate operations it replaces.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "speaker/packed_product.hpp"

namespace speech::speaker {
namespace {

std::vector<float> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, 1.0F);
  std::vector<float> out(n);
  for (auto& v : out) v = d(random);
  return out;
}

TEST(PackedProduct, MatchesPlainSumsOverEveryTileBlockAndRange) {
  if (!packed_products_available()) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  struct Case {
    std::int64_t rows, depth, columns, first, last;
    bool bias, rectify;
  };
  const Case cases[] = {
      {16, 9, 1, 0, 1, false, false},      // the first convolution's depth, a lone column
      {32, 288, 13, 0, 13, true, true},    // two full tiles and a tail of one
      {48, 257, 50, 3, 50, true, false},   // one past a depth block; a range crossing a column block
      {16, 512, 7, 0, 7, false, true},     // exactly two depth blocks
      {64, 1600, 97, 40, 95, true, true},  // the widest layer's depth, a range inside the columns
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.depth << " columns " << c.first << ".." << c.last);
    const std::int64_t x_stride = c.depth + 3, out_stride = c.rows + 5;
    const auto w = random_values(std::size_t(c.rows * c.depth), seed++);
    const auto x = random_values(std::size_t(c.columns * x_stride), seed++);
    const auto bias = random_values(std::size_t(c.rows), seed++);
    const float untouched = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> out(std::size_t(c.columns * out_stride), untouched);
    const auto packed = pack_rows(w, c.rows, c.depth);
    packed_product(packed.data(), c.rows, c.depth, x.data(), x_stride, out.data(), out_stride, c.first, c.last,
                   c.bias ? bias.data() : nullptr, c.rectify);
    for (std::int64_t j = 0; j < c.columns; ++j)
      for (std::int64_t i = 0; i < out_stride; ++i) {
        const float got = out[std::size_t(j * out_stride + i)];
        if (j < c.first || j >= c.last || i >= c.rows) {
          ASSERT_TRUE(std::isnan(got)) << "wrote outside its columns at " << j << "," << i;
          continue;
        }
        double want = 0.0, magnitude = 0.0;
        for (std::int64_t l = 0; l < c.depth; ++l) {
          const double term = double(w[std::size_t(i * c.depth + l)]) * x[std::size_t(j * x_stride + l)];
          want += term;
          magnitude += std::fabs(term);
        }
        if (c.bias) want += bias[std::size_t(i)];
        if (c.rectify) want = std::max(want, 0.0);
        ASSERT_NEAR(got, want, double(c.depth + 1) * FLT_EPSILON * (magnitude + 1.0)) << j << "," << i;
      }
    // A column gives the same bits alone as beside the others: its sums run in one order.
    std::vector<float> alone(out.size(), untouched);
    const std::int64_t j = c.last - 1;
    packed_product(packed.data(), c.rows, c.depth, x.data(), x_stride, alone.data(), out_stride, j, j + 1,
                   c.bias ? bias.data() : nullptr, c.rectify);
    for (std::int64_t i = 0; i < c.rows; ++i)
      ASSERT_EQ(alone[std::size_t(j * out_stride + i)], out[std::size_t(j * out_stride + i)]) << i;
  }
}

TEST(PackedProduct, ConvolvesReadingEachTapInPlace) {
  if (!packed_products_available()) GTEST_SKIP() << "this processor has no AVX2 and FMA";
  struct Case {
    std::int64_t rows, channels, frames, bands, spans;
    int time_taps, band_taps, dilation, time_stride, band_stride;
    bool residual;
  };
  const Case cases[] = {
      {32, 5, 7, 6, 2, 3, 3, 1, 1, 2, false},    // the front end's 3×3 taps, bands halved, edges zero
      {32, 6, 5, 4, 2, 3, 3, 1, 1, 1, true},     // a residual block's second convolution, its shortcut added
      {16, 300, 9, 2, 1, 3, 1, 2, 2, 1, false},  // dilated and strided along time, a tap longer than a block
      {16, 32, 11, 1, 3, 5, 1, 1, 2, 1, false},  // five taps over many tiles of positions
  };
  std::uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.channels << " channels, taps " << c.time_taps << "x"
                                    << c.band_taps);
    const int taps = c.time_taps * c.band_taps;
    const std::int64_t depth = taps * c.channels;
    const std::int64_t time_pad = std::int64_t(c.time_taps - 1) / 2 * c.dilation, band_pad = (c.band_taps - 1) / 2;
    const std::int64_t out_frames = (c.frames + 2 * time_pad - c.dilation * (c.time_taps - 1) - 1) / c.time_stride + 1;
    const std::int64_t out_bands = (c.bands + 2 * band_pad - c.band_taps) / c.band_stride + 1;
    const std::int64_t positions = out_frames * out_bands * c.spans;
    const auto w = random_values(std::size_t(c.rows * depth), seed++);
    const auto x = random_values(std::size_t(c.channels * c.frames * c.bands * c.spans), seed++);
    const auto bias = random_values(std::size_t(c.rows), seed++);
    const ConvolutionInput in{.x = x.data(),
                              .channels = c.channels,
                              .frames = c.frames,
                              .bands = c.bands,
                              .time_taps = c.time_taps,
                              .band_taps = c.band_taps,
                              .dilation = c.dilation,
                              .time_stride = c.time_stride,
                              .band_stride = c.band_stride,
                              .out_frames = out_frames,
                              .out_bands = out_bands};
    const auto residual = random_values(std::size_t(positions * c.rows), seed++);
    std::vector<float> out(std::size_t(positions * c.rows));
    packed_convolution(pack_rows(w, c.rows, depth).data(), c.rows, in, out.data(), c.rows, 0, positions, bias.data(),
                       true, c.residual ? residual.data() : nullptr);
    for (std::int64_t j = 0; j < positions; ++j) {
      const std::int64_t t = j % out_frames, b = j / out_frames % out_bands, n = j / (out_frames * out_bands);
      for (std::int64_t i = 0; i < c.rows; ++i) {
        double want = bias[std::size_t(i)], magnitude = 0.0;
        for (int kb = 0; kb < c.band_taps; ++kb)
          for (int kt = 0; kt < c.time_taps; ++kt) {
            const std::int64_t sb = b * c.band_stride + kb - band_pad;
            const std::int64_t st = t * c.time_stride + kt * c.dilation - time_pad;
            if (sb < 0 || sb >= c.bands || st < 0 || st >= c.frames) continue;
            for (std::int64_t ch = 0; ch < c.channels; ++ch) {
              const double term = double(w[std::size_t(i * depth + (kb * c.time_taps + kt) * c.channels + ch)]) *
                                  x[std::size_t(((n * c.bands + sb) * c.frames + st) * c.channels + ch)];
              want += term;
              magnitude += std::fabs(term);
            }
          }
        if (c.residual) want += residual[std::size_t(j * c.rows + i)];
        want = std::max(want, 0.0);
        ASSERT_NEAR(out[std::size_t(j * c.rows + i)], want, double(depth + 1) * FLT_EPSILON * (magnitude + 1.0))
            << "position " << j << ", row " << i;
      }
    }
  }
}

TEST(PackedProduct, RectifiedAffineRoundsAsTheSeparateOperations) {
  for (const std::int64_t count : {1, 8, 19, 1024}) {
    const auto in = random_values(std::size_t(count), 7), scale = random_values(std::size_t(count), 8),
               shift = random_values(std::size_t(count), 9);
    std::vector<float> out(static_cast<std::size_t>(count));
    rectified_affine(in.data(), scale.data(), shift.data(), out.data(), count);
    for (std::size_t c = 0; c < out.size(); ++c) {
      volatile float product = in[c] * scale[c];  // rounded on its own, as ggml's multiplication
      const float sum = product + shift[c];
      ASSERT_EQ(out[c], sum > 0.0F ? sum : 0.0F) << count << " at " << c;
    }
  }
}

// The segment pooling's sums and its context's rectified sums, each rounding apart as its scalar form.
TEST(PackedProduct, PoolingStepsRoundAsTheScalarForms) {
  for (const std::int64_t count : {1, 8, 19, 1024}) {
    const auto a = random_values(std::size_t(count), 10), b = random_values(std::size_t(count), 11),
               c = random_values(std::size_t(count), 12);
    auto added = b;
    add_scaled(a.data(), 0.37F, added.data(), count);
    std::vector<float> rectified(static_cast<std::size_t>(count));
    rectified_sum(a.data(), b.data(), c.data(), rectified.data(), count);
    for (std::size_t i = 0; i < a.size(); ++i) {
      volatile float product = a[i] * 0.37F;
      ASSERT_EQ(added[i], b[i] + product) << count << " at " << i;
      volatile float pair = a[i] + b[i];
      const float sum = pair + c[i];
      ASSERT_EQ(rectified[i], sum > 0.0F ? sum : 0.0F) << count << " at " << i;
    }
  }
}

}  // namespace
}  // namespace speech::speaker
