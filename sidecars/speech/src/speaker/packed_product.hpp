// The speaker network's float products on weights packed once at load: out[j][i] = Σ_l w[i][l] · x[j][l]
// for every column j of x, with w's rows regrouped 16 at a time as [panel][l][16]. An output tile of
// 16 rows by 6 columns (12 with AVX-512) then stays in registers while one pass over l reads the
// panel's 16 values and broadcasts one value of each column: no transpose, no copy of x, any depth l
// (the first convolution has 9 taps) and any column count.
//
// Each column's sums run over l in the same order whatever the tile, thread or batch it falls in,
// and whatever the vector width, so a span's vector does not depend on what it was computed beside
// nor on the processor's AVX-512. The kernels need AVX2 and FMA;
// on a processor without them `packed_products_available` is false and the network keeps ggml's
// product on the unpacked rows.
//
// Thread safety: pure functions; calls over disjoint column ranges of one output may run together.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace speech::speaker {

inline constexpr std::int64_t kPanelRows = 16;

// Whether this processor runs the packed kernels.
bool packed_products_available();

// The row-major [rows][depth] matrix in panels of `kPanelRows` rows, each laid out depth by depth.
// `rows` is a multiple of `kPanelRows`.
std::vector<float> pack_rows(std::span<const float> rows, std::int64_t count, std::int64_t depth);

// Columns [first, last) of out (`out_stride` floats apart, `rows` values each) from the packed
// rows and the columns of x (`x_stride` floats apart, `depth` values each); then `bias` (`rows`
// values, or null) is added to each column, then `residual` (columns `out_stride` apart, or
// null), and when `rectify` negatives are set to zero: the roundings of the separate operations.
void packed_product(const float* packed, std::int64_t rows, std::int64_t depth, const float* x, std::int64_t x_stride,
                    float* out, std::int64_t out_stride, std::int64_t first, std::int64_t last,
                    const float* bias = nullptr, bool rectify = false, const float* residual = nullptr);

// A convolution's input as its product reads it: x [channels, frames, bands, spans], contiguous,
// and each output position's taps along time and bands (centred, zero past the edges; tap =
// band tap × time taps + time tap), the dilation along time and the strides.
struct ConvolutionInput {
  const float* x = nullptr;
  std::int64_t channels = 0, frames = 0, bands = 0;
  int time_taps = 1, band_taps = 1, dilation = 1, time_stride = 1, band_stride = 1;
  std::int64_t out_frames = 0, out_bands = 0;
};

// The convolution's output positions [first, last) (time fastest, then bands, then spans) as
// `packed_product` gives them for the gathered taps, without gathering them: each tap's channel
// vector is read where it lies.
void packed_convolution(const float* packed, std::int64_t rows, const ConvolutionInput& in, float* out,
                        std::int64_t out_stride, std::int64_t first, std::int64_t last, const float* bias = nullptr,
                        bool rectify = false, const float* residual = nullptr);

// out[c] = max(0, in[c] · scale[c] + shift[c]) for c < count: a multiplication and an addition
// rounded apart, as ggml's separate operations round them.
void rectified_affine(const float* in, const float* scale, const float* shift, float* out, std::int64_t count);

// out[c] += in[c] · weight for c < count, the multiplication and the addition rounded apart.
void add_scaled(const float* in, float weight, float* out, std::int64_t count);

// out[i] = max(0, (a[i] + b[i]) + c[i]) for i < count, each addition rounded on its own.
void rectified_sum(const float* a, const float* b, const float* c, float* out, std::int64_t count);

}  // namespace speech::speaker
