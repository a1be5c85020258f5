// Operations the loaded CPU variant computes a vector at a time, against the same sums worked out
// one value at a time here: the sigmoid of f32 values (rows whose length is no multiple of a vector,
// values where the exponential overflows or vanishes), and the depthwise convolution of a
// contiguous image, whose outputs with every tap inside the row go a vector at a time and whose
// edges go one at a time (narrower rows than a vector, dilation, padding wider than the kernel
// reaches, a 2-D kernel, a 16-bit kernel, stride two). The convolution's values are small multiples
// of a power of two, so every sum is exact in float in any order and must match value for value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace speech::compute {
namespace {

struct Input {
  ggml_tensor* tensor;
  const void* data;
};

// Builds one operation with `build` on `threads` threads and returns its output's values.
std::vector<float> compute(int threads, const std::function<ggml_tensor*(ggml_context*, std::vector<Input>&)>& build) {
  ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* context = ggml_init(params);
  std::vector<Input> inputs;
  ggml_tensor* out = build(context, inputs);
  ggml_cgraph* graph = ggml_new_graph(context);
  ggml_build_forward_expand(graph, out);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());
  for (const Input& input : inputs) ggml_backend_tensor_set(input.tensor, input.data, 0, ggml_nbytes(input.tensor));
  ggml_backend_t backend = new_cpu_backend(threads).value();
  EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  std::vector<float> got(static_cast<std::size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
  ggml_backend_free(backend);
  ggml_backend_buffer_free(buffer);
  ggml_free(context);
  return got;
}

TEST(CpuVectorOps, SigmoidMatchesTheExactFormOnEveryValue) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    std::int64_t row, rows;
    float spread;
  };
  const Case cases[] = {
      {"a gate's rows", 4096, 3, 6.0F},
      {"rows shorter than a vector", 5, 7, 6.0F},
      {"a row and a tail", 37, 2, 6.0F},
      {"beyond the exponential's range", 64, 1, 120.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-c.spread, c.spread);
    std::vector<float> x(std::size_t(c.row * c.rows));
    for (float& v : x) v = value(random);
    x[0] = -c.spread;
    x[1 % x.size()] = c.spread;
    const auto got = compute(3, [&](ggml_context* context, std::vector<Input>& inputs) {
      ggml_tensor* t = ggml_new_tensor_2d(context, GGML_TYPE_F32, c.row, c.rows);
      inputs = {{t, x.data()}};
      return ggml_sigmoid(context, t);
    });
    ASSERT_EQ(got.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double exact = 1.0 / (1.0 + std::exp(-double(x[i])));
      ASSERT_NEAR(got[i], exact, 4e-7 * exact + 1e-37) << "value " << i << " of " << x[i];
    }
  }
}

TEST(CpuVectorOps, DepthwiseConvolutionMatchesTheSumOfItsTaps) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    std::int64_t width, height, channels, kernel_w, kernel_h;
    int stride_x, stride_y, pad_x, pad_y, dilation_x, dilation_y;
    bool half_kernel;
  };
  const Case cases[] = {
      // The vocabulary model's convolution module: nine taps over time, one row per channel.
      {"a conformer's module", 75, 1, 24, 9, 1, 1, 1, 4, 0, 1, 1, false},
      {"a row narrower than a vector", 5, 1, 3, 9, 1, 1, 1, 4, 0, 1, 1, false},
      {"a row of one vector and a tail", 13, 1, 2, 3, 1, 1, 1, 1, 0, 1, 1, false},
      {"dilated taps", 40, 1, 3, 3, 1, 1, 1, 2, 0, 2, 1, false},
      {"no padding", 30, 1, 2, 5, 1, 1, 1, 0, 0, 1, 1, false},
      {"padding wider than the kernel reaches", 20, 1, 2, 3, 1, 1, 1, 6, 0, 1, 1, false},
      {"a 2-D kernel", 33, 9, 4, 3, 3, 1, 1, 1, 1, 1, 1, false},
      {"a 16-bit kernel", 50, 2, 3, 9, 1, 1, 1, 4, 0, 1, 1, true},
      {"stride two", 41, 9, 3, 3, 3, 2, 2, 1, 1, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> step(-8, 8);
    std::vector<float> image(std::size_t(c.width * c.height * c.channels));
    std::vector<float> kernel(std::size_t(c.kernel_w * c.kernel_h * c.channels));
    for (float& v : image) v = float(step(random)) * 0.25F;
    for (float& v : kernel) v = float(step(random)) * 0.5F;
    std::vector<ggml_fp16_t> half(kernel.size());
    for (std::size_t i = 0; i < kernel.size(); ++i) half[i] = ggml_fp32_to_fp16(kernel[i]);
    std::int64_t out_w = 0, out_h = 0;
    const auto got = compute(3, [&](ggml_context* context, std::vector<Input>& inputs) {
      ggml_tensor* k = ggml_new_tensor_4d(context, c.half_kernel ? GGML_TYPE_F16 : GGML_TYPE_F32, c.kernel_w,
                                          c.kernel_h, 1, c.channels);
      ggml_tensor* x = ggml_new_tensor_4d(context, GGML_TYPE_F32, c.width, c.height, c.channels, 1);
      inputs = {{k, c.half_kernel ? static_cast<const void*>(half.data()) : kernel.data()}, {x, image.data()}};
      ggml_tensor* y = ggml_conv_2d_dw_direct(context, k, x, c.stride_x, c.stride_y, c.pad_x, c.pad_y, c.dilation_x,
                                              c.dilation_y);
      out_w = y->ne[0];
      out_h = y->ne[1];
      return y;
    });
    std::vector<float> expected;
    for (std::int64_t ch = 0; ch < c.channels; ++ch)
      for (std::int64_t oy = 0; oy < out_h; ++oy)
        for (std::int64_t ox = 0; ox < out_w; ++ox) {
          float sum = 0;
          for (std::int64_t ky = 0; ky < c.kernel_h; ++ky)
            for (std::int64_t kx = 0; kx < c.kernel_w; ++kx) {
              const std::int64_t sx = ox * c.stride_x + kx * c.dilation_x - c.pad_x;
              const std::int64_t sy = oy * c.stride_y + ky * c.dilation_y - c.pad_y;
              if (sx < 0 || sx >= c.width || sy < 0 || sy >= c.height) continue;
              sum += kernel[std::size_t((ch * c.kernel_h + ky) * c.kernel_w + kx)] *
                     image[std::size_t((ch * c.height + sy) * c.width + sx)];
            }
          expected.push_back(sum);
        }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "value " << i;
  }
}

}  // namespace
}  // namespace speech::compute
