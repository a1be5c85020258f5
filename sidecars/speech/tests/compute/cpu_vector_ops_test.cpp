// Operations the CPU variants compute a vector at a time, against the same results worked out one
// value at a time here, on every variant this processor runs (the loaded one first; the SSE4.2 and
// AVX-without-AVX2 ones take vector forms of their own, the x86-64 baseline only SSE2's sigmoid):
// the sigmoid of f32, f16 and bf16 values (rows whose length is no multiple of a vector, values
// where the exponential overflows or vanishes); the depthwise convolution of a contiguous image at
// strides one and two, whose outputs with every tap inside the row go a vector at a time and whose
// edges go one at a time (rows narrower than a vector or a vector and a few values wide, odd
// widths, dilation, padding wider than the kernel reaches, a 2-D kernel, a 16-bit kernel); and the
// concatenation of 32-, 16- and 8-bit values along each dimension. The convolution's values are
// small multiples of a power of two, so every sum is exact in float in any order and must match
// value for value, as every concatenated byte must.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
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

namespace fs = std::filesystem;

struct Variant {
  std::string name;
  ggml_backend_reg_t reg;  // nullptr: the variant the worker loads, through cpu_backend.hpp
};

bool runs_here(const fs::path& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  auto score = reinterpret_cast<int (*)()>(dlsym(handle, "ggml_backend_score"));
  const bool runs = score != nullptr && score() > 0;
  dlclose(handle);
  return runs;
}

// The loaded variant first, then every other one in its folder that this processor runs, each
// loaded once for the whole program.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = [] {
    std::vector<Variant> found;
    if (!load_cpu_backend()) return found;
    found.push_back({cpu_variant(), nullptr});
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return found;
    const fs::path folder = fs::canonical(info.dli_fname).parent_path();
    const std::string prefix = "libggml-cpu-", suffix = ".so";
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with(prefix) || !file.ends_with(suffix)) continue;
      const std::string name = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
      if (name == found.front().name || !runs_here(entry.path())) continue;
      if (ggml_backend_reg_t reg = ggml_backend_load(entry.path().c_str())) found.push_back({name, reg});
    }
    return found;
  }();
  return all;
}

ggml_backend_t start(const Variant& variant, int threads) {
  if (variant.reg == nullptr) return new_cpu_backend(threads).value();
  ggml_backend_t backend = ggml_backend_dev_init(ggml_backend_reg_dev_get(variant.reg, 0), nullptr);
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
      ggml_backend_reg_get_proc_address(variant.reg, "ggml_backend_set_n_threads"));
  if (backend != nullptr && set_threads != nullptr) set_threads(backend, threads);
  return backend;
}

struct Input {
  ggml_tensor* tensor;
  const void* data;
};

// Builds one operation with `build`, computes it on `threads` threads of `variant` and returns its
// output's bytes.
std::vector<std::uint8_t> compute(const Variant& variant, int threads,
                                  const std::function<ggml_tensor*(ggml_context*, std::vector<Input>&)>& build) {
  ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* context = ggml_init(params);
  std::vector<Input> inputs;
  ggml_tensor* out = build(context, inputs);
  ggml_cgraph* graph = ggml_new_graph(context);
  ggml_build_forward_expand(graph, out);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());
  for (const Input& input : inputs) ggml_backend_tensor_set(input.tensor, input.data, 0, ggml_nbytes(input.tensor));
  ggml_backend_t backend = start(variant, threads);
  EXPECT_NE(backend, nullptr);
  std::vector<std::uint8_t> got(ggml_nbytes(out));
  if (backend != nullptr) {
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    ggml_backend_tensor_get(out, got.data(), 0, got.size());
    ggml_backend_free(backend);
  }
  ggml_backend_buffer_free(buffer);
  ggml_free(context);
  return got;
}

template <typename T>
std::vector<T> as(const std::vector<std::uint8_t>& bytes) {
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The distance from `exact` to the nearest value of a float format with `mantissa` stored bits
// whose smallest normal exponent is `min_exponent`: half its spacing there.
double half_spacing(double exact, int mantissa, int min_exponent) {
  const int exponent = std::max(exact > 0 ? std::ilogb(exact) : min_exponent, min_exponent);
  return std::ldexp(0.5, exponent - mantissa);
}

TEST(CpuVectorOps, SigmoidMatchesTheExactFormOnEveryValue) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    ggml_type type;
    std::int64_t row, rows;
    float spread;
  };
  const Case cases[] = {
      {"a gate's rows", GGML_TYPE_F32, 4096, 3, 6.0F},
      {"rows shorter than a vector", GGML_TYPE_F32, 5, 7, 6.0F},
      {"a row and a tail", GGML_TYPE_F32, 37, 2, 6.0F},
      {"beyond the exponential's range", GGML_TYPE_F32, 64, 1, 120.0F},
      {"16-bit rows", GGML_TYPE_F16, 1000, 3, 8.0F},
      {"16-bit rows shorter than a vector", GGML_TYPE_F16, 3, 5, 8.0F},
      {"16-bit results below the normal range", GGML_TYPE_F16, 77, 2, 30.0F},
      {"bf16 rows and a tail", GGML_TYPE_BF16, 333, 2, 60.0F},
  };
  for (const Variant& variant : variants()) {
    SCOPED_TRACE(variant.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::mt19937 random(5);
      std::uniform_real_distribution<float> value(-c.spread, c.spread);
      std::vector<float> x(std::size_t(c.row * c.rows));
      for (float& v : x) v = value(random);
      x[0] = -c.spread;
      x[1 % x.size()] = c.spread;
      std::vector<std::uint16_t> narrow(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (c.type == GGML_TYPE_F16) {
          narrow[i] = ggml_fp32_to_fp16(x[i]);
          x[i] = ggml_fp16_to_fp32(narrow[i]);
        } else if (c.type == GGML_TYPE_BF16) {
          narrow[i] = ggml_fp32_to_bf16(x[i]).bits;
          x[i] = ggml_bf16_to_fp32(ggml_bf16_t{narrow[i]});
        }
      }
      const auto bytes = compute(variant, 3, [&](ggml_context* context, std::vector<Input>& inputs) {
        ggml_tensor* t = ggml_new_tensor_2d(context, c.type, c.row, c.rows);
        inputs = {{t, c.type == GGML_TYPE_F32 ? static_cast<const void*>(x.data()) : narrow.data()}};
        return ggml_sigmoid(context, t);
      });
      std::vector<float> got;
      if (c.type == GGML_TYPE_F32) {
        got = as<float>(bytes);
      } else {
        for (std::uint16_t h : as<std::uint16_t>(bytes))
          got.push_back(c.type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(h) : ggml_bf16_to_fp32(ggml_bf16_t{h}));
      }
      ASSERT_EQ(got.size(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double exact = 1.0 / (1.0 + std::exp(-double(x[i])));
        // The f32 result within the exponential's error, then rounded to the narrower format.
        double tolerance = 4e-7 * exact + 1e-37;
        if (c.type == GGML_TYPE_F16) tolerance += half_spacing(exact, 10, -14);
        if (c.type == GGML_TYPE_BF16) tolerance += half_spacing(exact, 7, -126);
        ASSERT_NEAR(got[i], exact, tolerance) << "value " << i << " of " << x[i];
      }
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
      // The vocabulary model's subsampling: 3x3 at stride two over the bands, twice.
      {"stride two over 40 bands", 40, 11, 4, 3, 3, 2, 2, 1, 1, 1, 1, false},
      {"stride two over 20 bands", 20, 6, 4, 3, 3, 2, 2, 1, 1, 1, 1, false},
      {"stride two, an odd width", 41, 9, 3, 3, 3, 2, 2, 1, 1, 1, 1, false},
      {"stride two, a vector and one more", 37, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1, false},
      {"stride two, a row narrower than a vector", 9, 4, 2, 3, 3, 2, 2, 1, 1, 1, 1, false},
      {"stride two, no padding", 70, 2, 2, 5, 1, 2, 1, 0, 0, 1, 1, false},
      {"stride two, padding wider than the kernel reaches", 50, 1, 2, 3, 1, 2, 1, 7, 0, 1, 1, false},
      {"stride two, dilated taps", 81, 5, 2, 3, 3, 2, 1, 2, 1, 3, 2, false},
      {"stride two, a 16-bit kernel", 66, 5, 3, 3, 3, 2, 2, 1, 1, 1, 1, true},
      {"stride two along rows only", 33, 9, 2, 3, 3, 1, 2, 1, 1, 1, 1, false},
      {"stride three", 100, 3, 2, 3, 3, 3, 3, 1, 1, 1, 1, false},
  };
  for (const Variant& variant : variants()) {
    SCOPED_TRACE(variant.name);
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
      const auto got = as<float>(compute(variant, 3, [&](ggml_context* context, std::vector<Input>& inputs) {
        ggml_tensor* k = ggml_new_tensor_4d(context, c.half_kernel ? GGML_TYPE_F16 : GGML_TYPE_F32, c.kernel_w,
                                            c.kernel_h, 1, c.channels);
        ggml_tensor* x = ggml_new_tensor_4d(context, GGML_TYPE_F32, c.width, c.height, c.channels, 1);
        inputs = {{k, c.half_kernel ? static_cast<const void*>(half.data()) : kernel.data()}, {x, image.data()}};
        ggml_tensor* y = ggml_conv_2d_dw_direct(context, k, x, c.stride_x, c.stride_y, c.pad_x, c.pad_y,
                                                c.dilation_x, c.dilation_y);
        out_w = y->ne[0];
        out_h = y->ne[1];
        return y;
      }));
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
}

TEST(CpuVectorOps, ConcatenationCopiesEveryByteAlongEachDimension) {
  ASSERT_TRUE(load_cpu_backend());
  struct Type {
    ggml_type type;
    std::size_t size;
  };
  const Type types[] = {{GGML_TYPE_F32, 4}, {GGML_TYPE_F16, 2}, {GGML_TYPE_BF16, 2}, {GGML_TYPE_I8, 1}};
  // Odd sizes everywhere; the first source's rows wider than a vector along dimension 0.
  const std::int64_t first[4] = {37, 3, 5, 2};
  for (const Variant& variant : variants()) {
    SCOPED_TRACE(variant.name);
    for (const Type& t : types) {
      SCOPED_TRACE(ggml_type_name(t.type));
      for (int dim = 0; dim < 4; ++dim) {
        // The second source differs from the first along `dim` only; with `transposed` it is read
        // through a view whose first two dimensions are swapped.
        for (const bool transposed : {false, true}) {
          SCOPED_TRACE("dimension " + std::to_string(dim) + (transposed ? ", a transposed source" : ""));
          std::int64_t second[4] = {first[0], first[1], first[2], first[3]};
          second[dim] = dim == 0 ? 19 : 4;
          std::int64_t out[4] = {first[0], first[1], first[2], first[3]};
          out[dim] += second[dim];
          std::mt19937 random(11);
          std::uniform_int_distribution<int> byte(0, 255);
          std::vector<std::uint8_t> a(std::size_t(first[0] * first[1] * first[2] * first[3]) * t.size);
          std::vector<std::uint8_t> b(std::size_t(second[0] * second[1] * second[2] * second[3]) * t.size);
          // Bytes of whole numbers in each format, so no value is a NaN a copy could quieten.
          auto fill = [&](std::vector<std::uint8_t>& v) {
            for (std::size_t i = 0; i < v.size(); i += t.size) {
              const float f = float(byte(random) - 128);
              if (t.type == GGML_TYPE_F32) std::memcpy(&v[i], &f, 4);
              if (t.type == GGML_TYPE_F16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(f);
                std::memcpy(&v[i], &h, 2);
              }
              if (t.type == GGML_TYPE_BF16) {
                const ggml_bf16_t h = ggml_fp32_to_bf16(f);
                std::memcpy(&v[i], &h, 2);
              }
              if (t.type == GGML_TYPE_I8) v[i] = std::uint8_t(byte(random));
            }
          };
          fill(a);
          fill(b);
          const auto got = compute(variant, 3, [&](ggml_context* context, std::vector<Input>& inputs) {
            ggml_tensor* ta = ggml_new_tensor_4d(context, t.type, first[0], first[1], first[2], first[3]);
            ggml_tensor* tb = nullptr;
            ggml_tensor* part = nullptr;
            if (transposed) {
              tb = ggml_new_tensor_4d(context, t.type, second[1], second[0], second[2], second[3]);
              part = ggml_permute(context, tb, 1, 0, 2, 3);
            } else {
              tb = part = ggml_new_tensor_4d(context, t.type, second[0], second[1], second[2], second[3]);
            }
            inputs = {{ta, a.data()}, {tb, b.data()}};
            return ggml_concat(context, ta, part, dim);
          });
          std::vector<std::uint8_t> expected;
          for (std::int64_t i3 = 0; i3 < out[3]; ++i3)
            for (std::int64_t i2 = 0; i2 < out[2]; ++i2)
              for (std::int64_t i1 = 0; i1 < out[1]; ++i1)
                for (std::int64_t i0 = 0; i0 < out[0]; ++i0) {
                  std::int64_t i[4] = {i0, i1, i2, i3};
                  const bool in_first = i[dim] < first[dim];
                  if (!in_first) i[dim] -= first[dim];
                  const std::int64_t* n = in_first ? first : second;
                  std::int64_t at = 0;
                  if (in_first || !transposed) {
                    at = ((i[3] * n[2] + i[2]) * n[1] + i[1]) * n[0] + i[0];
                  } else {
                    at = ((i[3] * n[2] + i[2]) * n[0] + i[0]) * n[1] + i[1];
                  }
                  const auto& from = in_first ? a : b;
                  expected.insert(expected.end(), from.begin() + at * std::int64_t(t.size),
                                  from.begin() + (at + 1) * std::int64_t(t.size));
                }
          ASSERT_EQ(got, expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace speech::compute
