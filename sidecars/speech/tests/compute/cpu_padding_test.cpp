// Zero padding on the loaded CPU variant puts every source value where its margins say and zeros
// everywhere else, whether the source's rows are adjacent values or a permuted view, on any number
// of threads, and a negative margin (a crop) still takes its part of the source.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace speech::compute {
namespace {

using Extent = std::array<std::int64_t, 4>;
using Margins = std::array<int, 8>;  // left and right of each axis

struct Case {
  const char* name;
  Extent source;     // of the tensor as stored
  bool permuted;     // padded through a view with the first two axes swapped
  Margins margins;
  int threads;
};

float value_at(const Extent& extent, std::int64_t i0, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
  return float(((i3 * extent[2] + i2) * extent[1] + i1) * extent[0] + i0 + 1);
}

// The padded values in order, computed by ggml.
std::vector<float> padded(const Case& c, Extent& out) {
  ggml_init_params params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* context = ggml_init(params);
  ggml_tensor* source = ggml_new_tensor_4d(context, GGML_TYPE_F32, c.source[0], c.source[1], c.source[2], c.source[3]);
  ggml_tensor* input = c.permuted ? ggml_permute(context, source, 1, 0, 2, 3) : source;
  const Margins& m = c.margins;
  ggml_tensor* result = ggml_pad_ext(context, input, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
  ggml_cgraph* graph = ggml_new_graph(context);
  ggml_build_forward_expand(graph, result);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());

  std::vector<float> values(std::size_t(ggml_nelements(source)));
  std::size_t at = 0;
  for (std::int64_t i3 = 0; i3 < c.source[3]; ++i3)
    for (std::int64_t i2 = 0; i2 < c.source[2]; ++i2)
      for (std::int64_t i1 = 0; i1 < c.source[1]; ++i1)
        for (std::int64_t i0 = 0; i0 < c.source[0]; ++i0) values[at++] = value_at(c.source, i0, i1, i2, i3);
  ggml_backend_tensor_set(source, values.data(), 0, ggml_nbytes(source));
  // Whatever the buffer held before: every value of the result must be written.
  std::vector<float> stale(std::size_t(ggml_nelements(result)), -7.0F);
  ggml_backend_tensor_set(result, stale.data(), 0, ggml_nbytes(result));

  ggml_backend_t backend = new_cpu_backend(c.threads).value();
  EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  for (int axis = 0; axis < 4; ++axis) out[std::size_t(axis)] = result->ne[axis];
  std::vector<float> got(stale.size());
  ggml_backend_tensor_get(result, got.data(), 0, ggml_nbytes(result));
  ggml_backend_free(backend);
  ggml_backend_buffer_free(buffer);
  ggml_free(context);
  return got;
}

TEST(CpuPadding, EveryValueLandsInsideItsMarginsAndZerosFillTheRest) {
  ASSERT_TRUE(load_cpu_backend());
  const std::vector<Case> cases = {
      // The attention's shapes: keys' rows to a multiple of four, probabilities' sums to eight.
      {"rows of a 3-D tensor", {64, 375, 3, 1}, false, {0, 0, 0, 1, 0, 0, 0, 0}, 2},
      {"sums and rows", {375, 375, 2, 1}, false, {0, 5, 0, 1, 0, 0, 0, 0}, 3},
      {"a left margin on every axis", {7, 5, 3, 2}, false, {2, 1, 1, 2, 1, 1, 1, 1}, 4},
      {"one thread", {7, 5, 3, 2}, false, {1, 3, 2, 0, 0, 1, 1, 0}, 1},
      {"more threads than rows", {9, 2, 1, 1}, false, {1, 1, 0, 0, 0, 0, 0, 0}, 8},
      {"a permuted view", {6, 11, 3, 1}, true, {1, 2, 0, 3, 1, 0, 0, 0}, 3},
      {"no margins", {16, 4, 2, 1}, false, {0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"a crop", {10, 6, 2, 1}, false, {-2, 1, 0, -1, 0, 0, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extent out{};
    const std::vector<float> got = padded(c, out);
    // The padded view's extent, in the order its axes are read.
    const Extent view = c.permuted ? Extent{c.source[1], c.source[0], c.source[2], c.source[3]} : c.source;
    const Margins& m = c.margins;
    std::size_t at = 0, wrong = 0;
    std::string first;
    for (std::int64_t i3 = 0; i3 < out[3]; ++i3)
      for (std::int64_t i2 = 0; i2 < out[2]; ++i2)
        for (std::int64_t i1 = 0; i1 < out[1]; ++i1)
          for (std::int64_t i0 = 0; i0 < out[0]; ++i0, ++at) {
            const std::array<std::int64_t, 4> s{i0 - m[0], i1 - m[2], i2 - m[4], i3 - m[6]};
            bool inside = true;
            for (std::size_t axis = 0; axis < 4; ++axis) inside = inside && s[axis] >= 0 && s[axis] < view[axis];
            float expected = 0.0F;
            if (inside)
              expected = c.permuted ? value_at(c.source, s[1], s[0], s[2], s[3]) : value_at(c.source, s[0], s[1], s[2], s[3]);
            if (got[at] != expected && wrong++ == 0)
              first = "at (" + std::to_string(i0) + ", " + std::to_string(i1) + ", " + std::to_string(i2) + ", " +
                      std::to_string(i3) + "): " + std::to_string(got[at]) + " instead of " + std::to_string(expected);
          }
    EXPECT_EQ(wrong, 0U) << first;
  }
}

}  // namespace
}  // namespace speech::compute
