#include "speaker/packed_product.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cassert>

namespace speech::speaker {
namespace {

// Columns of a tile: AVX2 keeps 6 columns by two vectors of a panel's 16 rows in its registers,
// AVX-512 12 columns by one.
constexpr int kTileColumns = 6;
constexpr int kWideTileColumns = 12;
// A panel's block of depth (16 KB) stays in the first-level cache while the column block (48 KB)
// passes under it from the second.
constexpr std::int64_t kDepthBlock = 256;
// Taps whose chunks add up to at most this go in one piece: a 3×3 convolution over 32 channels,
// or three taps over 128, in one pass.
constexpr std::int64_t kTapsDepth = 384;
constexpr std::int64_t kColumnBlock = 48;

// One tile: `Columns` columns by the panel's 16 rows over `taps` chunks of `chunk` values, column
// j's chunk t read from sources[t * Columns + j]; added to what `out` holds when `accumulate`,
// and on the last block given the bias and the rectifier.
template <int Columns>
__attribute__((target("avx2,fma"))) void tile(const float* panel, int taps, std::int64_t chunk,
                                              const float* const* sources, float* out, std::int64_t out_stride,
                                              bool accumulate, const float* bias, const float* residual, bool rectify) {
  __m256 low[Columns], high[Columns];
#pragma GCC unroll 6
  for (int j = 0; j < Columns; ++j) low[j] = high[j] = _mm256_setzero_ps();
  for (int t = 0; t < taps; ++t, panel += chunk * kPanelRows) {
    const float* column[Columns];
#pragma GCC unroll 6
    for (int j = 0; j < Columns; ++j) column[j] = sources[t * Columns + j];
    for (std::int64_t l = 0; l < chunk; ++l) {
      const __m256 a = _mm256_loadu_ps(panel + l * kPanelRows), b = _mm256_loadu_ps(panel + l * kPanelRows + 8);
#pragma GCC unroll 6
      for (int j = 0; j < Columns; ++j) {
        const __m256 v = _mm256_broadcast_ss(column[j] + l);
        low[j] = _mm256_fmadd_ps(a, v, low[j]);
        high[j] = _mm256_fmadd_ps(b, v, high[j]);
      }
    }
  }
#pragma GCC unroll 6
  for (int j = 0; j < Columns; ++j) {
    float* o = out + j * out_stride;
    if (accumulate) {
      low[j] = _mm256_add_ps(_mm256_loadu_ps(o), low[j]);
      high[j] = _mm256_add_ps(_mm256_loadu_ps(o + 8), high[j]);
    }
    if (bias) {
      low[j] = _mm256_add_ps(low[j], _mm256_loadu_ps(bias));
      high[j] = _mm256_add_ps(high[j], _mm256_loadu_ps(bias + 8));
    }
    if (residual) {
      low[j] = _mm256_add_ps(low[j], _mm256_loadu_ps(residual + j * out_stride));
      high[j] = _mm256_add_ps(high[j], _mm256_loadu_ps(residual + j * out_stride + 8));
    }
    if (rectify) {
      low[j] = _mm256_max_ps(low[j], _mm256_setzero_ps());
      high[j] = _mm256_max_ps(high[j], _mm256_setzero_ps());
    }
    _mm256_storeu_ps(o, low[j]);
    _mm256_storeu_ps(o + 8, high[j]);
  }
}

// The same tile with the panel's 16 rows in one vector: each output's sums in the same order, so
// the same bits.
template <int Columns>
__attribute__((target("avx512f"))) void wide_tile(const float* panel, int taps, std::int64_t chunk,
                                                  const float* const* sources, float* out, std::int64_t out_stride,
                                                  bool accumulate, const float* bias, const float* residual,
                                                  bool rectify) {
  __m512 sum[Columns];
#pragma GCC unroll 12
  for (int j = 0; j < Columns; ++j) sum[j] = _mm512_setzero_ps();
  for (int t = 0; t < taps; ++t, panel += chunk * kPanelRows) {
    const float* column[Columns];
#pragma GCC unroll 12
    for (int j = 0; j < Columns; ++j) column[j] = sources[t * Columns + j];
    for (std::int64_t l = 0; l < chunk; ++l) {
      const __m512 a = _mm512_loadu_ps(panel + l * kPanelRows);
#pragma GCC unroll 12
      for (int j = 0; j < Columns; ++j) sum[j] = _mm512_fmadd_ps(a, _mm512_set1_ps(column[j][l]), sum[j]);
    }
  }
#pragma GCC unroll 12
  for (int j = 0; j < Columns; ++j) {
    float* o = out + j * out_stride;
    if (accumulate) sum[j] = _mm512_add_ps(_mm512_loadu_ps(o), sum[j]);
    if (bias) sum[j] = _mm512_add_ps(sum[j], _mm512_loadu_ps(bias));
    if (residual) sum[j] = _mm512_add_ps(sum[j], _mm512_loadu_ps(residual + j * out_stride));
    // Masked on every lane: GCC 12 reads the unmasked form's undefined source as uninitialised.
    if (rectify) sum[j] = _mm512_maskz_max_ps(static_cast<__mmask16>(0xFFFF), sum[j], _mm512_setzero_ps());
    _mm512_storeu_ps(o, sum[j]);
  }
}

using Tile = void (*)(const float*, int, std::int64_t, const float* const*, float*, std::int64_t, bool, const float*,
                      const float*, bool);
constexpr Tile kTiles[kTileColumns + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
constexpr Tile kWideTiles[kWideTileColumns + 1] = {
    nullptr,      wide_tile<1>, wide_tile<2>, wide_tile<3>,  wide_tile<4>,  wide_tile<5>, wide_tile<6>,
    wide_tile<7>, wide_tile<8>, wide_tile<9>, wide_tile<10>, wide_tile<11>, wide_tile<12>};

bool wide_tiles_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

// Columns [first, last) whose depth is `taps` chunks of `chunk` values; locate(j, t, count, at,
// step) writes where chunks t .. t + count - 1 of column j lie to at[0], at[step] ...: blocks of columns, and within
// them pieces of depth (whole taps together, or a long tap in parts), each piece over every panel.
template <typename Source>
void gathered_product(const float* packed, std::int64_t rows, int taps, std::int64_t chunk, const Source& locate,
                      float* out, std::int64_t out_stride, std::int64_t first, std::int64_t last, const float* bias,
                      bool rectify, const float* residual) {
  assert(packed_products_available() && rows % kPanelRows == 0);
  const bool wide = wide_tiles_available();
  const int tile_columns = wide ? kWideTileColumns : kTileColumns;
  const Tile* tiles = wide ? kWideTiles : kTiles;
  struct Piece {
    int tap, count;
    std::int64_t offset, length;
  };
  std::vector<Piece> pieces;
  if (chunk <= kTapsDepth) {
    const int group = int(std::max<std::int64_t>(1, kTapsDepth / chunk));
    for (int t = 0; t < taps; t += group) pieces.push_back({t, std::min(group, taps - t), 0, chunk});
  } else {
    for (int t = 0; t < taps; ++t)
      for (std::int64_t o = 0; o < chunk; o += kDepthBlock)
        pieces.push_back({t, 1, o, std::min(kDepthBlock, chunk - o)});
  }
  const std::int64_t depth = taps * chunk;
  std::vector<const float*> sources(std::size_t(kColumnBlock * std::min(taps, int(kTapsDepth))));
  for (std::int64_t block = first; block < last; block += kColumnBlock) {
    const std::int64_t end = std::min(last, block + kColumnBlock);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const Piece& piece = pieces[k];
      const bool final_piece = k + 1 == pieces.size();
      // Tile by tile, tap by tap, column by column: the order a tile reads them.
      if (sources.size() < std::size_t(kColumnBlock * piece.count))
        sources.resize(std::size_t(kColumnBlock * piece.count));
      for (std::int64_t j = block; j < end; j += tile_columns) {
        const auto columns = std::min<std::int64_t>(tile_columns, end - j);
        const float** at = sources.data() + (j - block) * piece.count;
        for (std::int64_t c = 0; c < columns; ++c) locate(j + c, piece.tap, piece.count, at + c, columns);
        for (std::int64_t k = 0; k < piece.count * columns; ++k) at[k] += piece.offset;
      }
      for (std::int64_t p = 0; p < rows / kPanelRows; ++p) {
        const float* panel = packed + (p * depth + piece.tap * chunk + piece.offset) * kPanelRows;
        const float* panel_bias = final_piece && bias ? bias + p * kPanelRows : nullptr;
        for (std::int64_t j = block; j < end; j += tile_columns) {
          const auto columns = int(std::min<std::int64_t>(tile_columns, end - j));
          tiles[columns](panel, piece.count, piece.length, sources.data() + (j - block) * piece.count,
                         out + j * out_stride + p * kPanelRows, out_stride, k > 0, panel_bias,
                         final_piece && residual ? residual + j * out_stride + p * kPanelRows : nullptr,
                         final_piece && rectify);
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void rectified_affine_avx2(const float* in, const float* scale, const float* shift,
                                                           float* out, std::int64_t count) {
  std::int64_t c = 0;
  for (; c + 8 <= count; c += 8) {
    const __m256 v =
        _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(in + c), _mm256_loadu_ps(scale + c)), _mm256_loadu_ps(shift + c));
    _mm256_storeu_ps(out + c, _mm256_max_ps(v, _mm256_setzero_ps()));
  }
  for (; c < count; ++c) {
    const float v = in[c] * scale[c] + shift[c];
    out[c] = v > 0.0F ? v : 0.0F;
  }
}

// No FMA in the target: each multiplication and addition rounds on its own, as the scalar forms do.
__attribute__((target("avx2"))) void add_scaled_avx2(const float* in, float weight, float* out, std::int64_t count) {
  const __m256 w = _mm256_set1_ps(weight);
  std::int64_t c = 0;
  for (; c + 8 <= count; c += 8)
    _mm256_storeu_ps(out + c, _mm256_add_ps(_mm256_loadu_ps(out + c), _mm256_mul_ps(_mm256_loadu_ps(in + c), w)));
  for (; c < count; ++c) out[c] += in[c] * weight;
}

__attribute__((target("avx2"))) void rectified_sum_avx2(const float* a, const float* b, const float* c, float* out,
                                                        std::int64_t count) {
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v =
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)), _mm256_loadu_ps(c + i));
    _mm256_storeu_ps(out + i, _mm256_max_ps(v, _mm256_setzero_ps()));
  }
  for (; i < count; ++i) {
    const float v = (a[i] + b[i]) + c[i];
    out[i] = v > 0.0F ? v : 0.0F;
  }
}

}  // namespace

void add_scaled(const float* in, float weight, float* out, std::int64_t count) {
  if (packed_products_available()) return add_scaled_avx2(in, weight, out, count);
  for (std::int64_t c = 0; c < count; ++c) out[c] += in[c] * weight;
}

void rectified_sum(const float* a, const float* b, const float* c, float* out, std::int64_t count) {
  if (packed_products_available()) return rectified_sum_avx2(a, b, c, out, count);
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = (a[i] + b[i]) + c[i];
    out[i] = v > 0.0F ? v : 0.0F;
  }
}

bool packed_products_available() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

void rectified_affine(const float* in, const float* scale, const float* shift, float* out, std::int64_t count) {
  if (packed_products_available()) return rectified_affine_avx2(in, scale, shift, out, count);
  for (std::int64_t c = 0; c < count; ++c) {
    const float v = in[c] * scale[c] + shift[c];
    out[c] = v > 0.0F ? v : 0.0F;
  }
}

std::vector<float> pack_rows(std::span<const float> rows, std::int64_t count, std::int64_t depth) {
  assert(count % kPanelRows == 0 && std::int64_t(rows.size()) == count * depth);
  std::vector<float> packed(rows.size());
  for (std::int64_t p = 0; p < count / kPanelRows; ++p)
    for (std::int64_t l = 0; l < depth; ++l)
      for (std::int64_t r = 0; r < kPanelRows; ++r)
        packed[std::size_t((p * depth + l) * kPanelRows + r)] = rows[std::size_t((p * kPanelRows + r) * depth + l)];
  return packed;
}

void packed_product(const float* packed, std::int64_t rows, std::int64_t depth, const float* x, std::int64_t x_stride,
                    float* out, std::int64_t out_stride, std::int64_t first, std::int64_t last, const float* bias,
                    bool rectify, const float* residual) {
  gathered_product(
      packed, rows, 1, depth, [&](std::int64_t j, int, int, const float** at, std::int64_t) { *at = x + j * x_stride; },
      out, out_stride, first, last, bias, rectify, residual);
}

void packed_convolution(const float* packed, std::int64_t rows, const ConvolutionInput& in, float* out,
                        std::int64_t out_stride, std::int64_t first, std::int64_t last, const float* bias, bool rectify,
                        const float* residual) {
  const std::int64_t time_pad = std::int64_t(in.time_taps - 1) / 2 * in.dilation, band_pad = (in.band_taps - 1) / 2;
  thread_local std::vector<float> zeros;
  if (zeros.size() < std::size_t(in.channels)) zeros.assign(std::size_t(in.channels), 0.0F);
  // Where each tap lies from a column's first tap: a column clear of every edge takes its taps at
  // these steps from one base, the same addresses as tap by tap.
  const int taps = in.time_taps * in.band_taps;
  thread_local std::vector<std::int64_t> steps;
  steps.resize(std::size_t(taps));
  for (int kb = 0; kb < in.band_taps; ++kb)
    for (int kt = 0; kt < in.time_taps; ++kt)
      steps[std::size_t(kb * in.time_taps + kt)] = (kb * in.frames + std::int64_t(kt) * in.dilation) * in.channels;
  const std::int64_t time_reach = std::int64_t(in.time_taps - 1) * in.dilation, band_reach = in.band_taps - 1;
  // Columns come in order, so each one's position steps on from the last one's.
  std::int64_t at_column = -2, t = 0, b = 0, n = 0;
  const auto locate = [&](std::int64_t j, int tap, int count, const float** at, std::int64_t step) {
    if (j == at_column + 1) {
      if (++t == in.out_frames && (t = 0, ++b == in.out_bands)) b = 0, ++n;
    } else if (j != at_column) {
      t = j % in.out_frames, b = j / in.out_frames % in.out_bands, n = j / (in.out_frames * in.out_bands);
    }
    at_column = j;
    const std::int64_t first_band = b * in.band_stride - band_pad, first_frame = t * in.time_stride - time_pad;
    if (first_band >= 0 && first_band + band_reach < in.bands && first_frame >= 0 &&
        first_frame + time_reach < in.frames) {
      const float* base = in.x + ((n * in.bands + first_band) * in.frames + first_frame) * in.channels;
      const std::int64_t* from = steps.data() + tap;
      for (int k = 0; k < count; ++k, at += step) *at = base + from[k];
      return;
    }
    int kb = tap / in.time_taps, kt = tap % in.time_taps;
    for (int k = 0; k < count; ++k, at += step) {
      const std::int64_t sb = b * in.band_stride + kb - band_pad, st = t * in.time_stride + kt * in.dilation - time_pad;
      *at = sb < 0 || sb >= in.bands || st < 0 || st >= in.frames
                ? zeros.data()
                : in.x + ((n * in.bands + sb) * in.frames + st) * in.channels;
      if (++kt == in.time_taps) kt = 0, ++kb;
    }
  };
  gathered_product(packed, rows, in.time_taps * in.band_taps, in.channels, locate, out, out_stride, first, last, bias,
                   rectify, residual);
}

}  // namespace speech::speaker
