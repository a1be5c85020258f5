#include "speaker/packed_product.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cassert>

namespace speech::speaker {
namespace {

constexpr int kTileColumns = 6;
// A panel's block of depth (16 KB) stays in the first-level cache while the column block (48 KB)
// passes under it from the second.
constexpr std::int64_t kDepthBlock = 256;
constexpr std::int64_t kColumnBlock = 48;

// One tile: `Columns` columns by the panel's 16 rows over `depth`, added to what `out` holds when
// `accumulate`, and on the last block given the bias and the rectifier.
template <int Columns>
__attribute__((target("avx2,fma"))) void tile(const float* panel, std::int64_t depth, const float* x,
                                              std::int64_t x_stride, float* out, std::int64_t out_stride,
                                              bool accumulate, const float* bias, bool rectify) {
  __m256 low[Columns], high[Columns];
#pragma GCC unroll 6
  for (int j = 0; j < Columns; ++j) low[j] = high[j] = _mm256_setzero_ps();
  for (std::int64_t l = 0; l < depth; ++l) {
    const __m256 a = _mm256_loadu_ps(panel + l * kPanelRows), b = _mm256_loadu_ps(panel + l * kPanelRows + 8);
#pragma GCC unroll 6
    for (int j = 0; j < Columns; ++j) {
      const __m256 v = _mm256_broadcast_ss(x + j * x_stride + l);
      low[j] = _mm256_fmadd_ps(a, v, low[j]);
      high[j] = _mm256_fmadd_ps(b, v, high[j]);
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
    if (rectify) {
      low[j] = _mm256_max_ps(low[j], _mm256_setzero_ps());
      high[j] = _mm256_max_ps(high[j], _mm256_setzero_ps());
    }
    _mm256_storeu_ps(o, low[j]);
    _mm256_storeu_ps(o + 8, high[j]);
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

using Tile = void (*)(const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t, bool, const float*,
                      bool);
constexpr Tile kTiles[kTileColumns + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

}  // namespace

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
                    bool rectify) {
  assert(packed_products_available() && rows % kPanelRows == 0);
  for (std::int64_t block = first; block < last; block += kColumnBlock) {
    const std::int64_t end = std::min(last, block + kColumnBlock);
    for (std::int64_t from = 0; from < depth; from += kDepthBlock) {
      const std::int64_t to = std::min(depth, from + kDepthBlock);
      const bool final_block = to == depth;
      for (std::int64_t p = 0; p < rows / kPanelRows; ++p) {
        const float* panel = packed + (p * depth + from) * kPanelRows;
        const float* panel_bias = final_block && bias ? bias + p * kPanelRows : nullptr;
        for (std::int64_t j = block; j < end; j += kTileColumns) {
          const auto columns = int(std::min<std::int64_t>(kTileColumns, end - j));
          kTiles[columns](panel, to - from, x + j * x_stride + from, x_stride, out + j * out_stride + p * kPanelRows,
                          out_stride, from > 0, panel_bias, final_block && rectify);
        }
      }
    }
  }
}

}  // namespace speech::speaker
