// A graph's operations counted from its nodes' shapes match sums worked out by hand for each kind
// of node the speech models use: products on quantized weights at the int8 unit and on float ones at
// the fp32 unit (batched ones per batch), depthwise and short convolutions per tap, arithmetic per
// value written (an addition into part of a tensor per value added), copies and views nothing, and
// a custom node by its maker's count when given one.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "compute/graph_operations.hpp"
#include "ggml.h"

namespace speech::compute {
namespace {

struct Case {
  const char* name;
  std::function<ggml_tensor*(ggml_context*)> build;
  GraphOperations expected;
};

TEST(GraphOperations, EachNodeCountsAsWorkedOutByHand) {
  const auto f32 = [](ggml_context* g, auto... ne) {
    const std::int64_t shape[] = {ne...};
    return ggml_new_tensor(g, GGML_TYPE_F32, int(sizeof...(ne)), shape);
  };
  const Case cases[] = {
      {"product on q8_0 weights: 2 x depth 64 x 32 rows x 5 columns",
       [&](ggml_context* g) { return ggml_mul_mat(g, ggml_new_tensor_2d(g, GGML_TYPE_Q8_0, 64, 32), f32(g, 64, 5)); },
       {.int8 = 2 * 64 * 32 * 5}},
      {"product on f16 weights",
       [&](ggml_context* g) { return ggml_mul_mat(g, ggml_new_tensor_2d(g, GGML_TYPE_F16, 64, 16), f32(g, 64, 5)); },
       {.fp32 = 2 * 64 * 16 * 5}},
      {"batched f32 product, three heads",
       [&](ggml_context* g) { return ggml_mul_mat(g, f32(g, 8, 6, 3), f32(g, 8, 4, 3)); }, {.fp32 = 2 * 8 * 6 * 4 * 3}},
      {"depthwise 3x3 convolution of 4 channels over 10x7",
       [&](ggml_context* g) { return ggml_conv_2d_dw_direct(g, f32(g, 3, 3, 1, 4), f32(g, 10, 7, 4, 1), 1, 1, 1, 1, 1, 1); },
       {.fp32 = 2 * 9 * 10 * 7 * 4}},
      {"short convolution, 4 taps, 8 channels, 6 steps",
       [&](ggml_context* g) { return ggml_ssm_conv(g, f32(g, 3 + 6, 8, 1), f32(g, 4, 8)); }, {.fp32 = 2 * 4 * 8 * 6}},
      {"arithmetic: one a value", [&](ggml_context* g) { return ggml_silu(g, ggml_add(g, f32(g, 10, 3), f32(g, 10, 3))); },
       {.elementwise = 2 * 30}},
      {"an addition into part of a tensor: one a value added",
       [&](ggml_context* g) { return ggml_acc_inplace(g, f32(g, 10, 6), f32(g, 4, 2), 40, 240, 240, 8); },
       {.elementwise = 4 * 2}},
      {"copies and views: nothing",
       [&](ggml_context* g) {
         ggml_tensor* x = ggml_cont(g, ggml_permute(g, f32(g, 4, 5, 6), 1, 0, 2, 3));
         return ggml_pad(g, ggml_reshape_2d(g, x, 20, 6), 2, 0, 0, 0);
       },
       {}},
      {"custom node without a count: one a value",
       [&](ggml_context* g) {
         return ggml_map_custom1(g, f32(g, 7, 3), [](ggml_tensor*, const ggml_tensor*, int, int, void*) {}, 1, nullptr);
       },
       {.elementwise = 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* g = ggml_init(params);
    ggml_cgraph* graph = ggml_new_graph(g);
    ggml_build_forward_expand(graph, c.build(g));
    const GraphOperations got = graph_operations(graph);
    EXPECT_DOUBLE_EQ(got.int8, c.expected.int8);
    EXPECT_DOUBLE_EQ(got.fp32, c.expected.fp32);
    EXPECT_DOUBLE_EQ(got.elementwise, c.expected.elementwise);
    ggml_free(g);
  }
}

TEST(GraphOperations, CustomNodeTakesItsMakersCount) {
  ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* g = ggml_init(params);
  ggml_tensor* args[] = {ggml_new_tensor_2d(g, GGML_TYPE_F32, 9, 16), ggml_new_tensor_2d(g, GGML_TYPE_F32, 9, 5)};
  ggml_tensor* out = ggml_custom_4d(g, GGML_TYPE_F32, 16, 5, 1, 1, args, 2,
                                    [](ggml_tensor*, int, int, void*) {}, GGML_N_TASKS_MAX, nullptr);
  ggml_cgraph* graph = ggml_new_graph(g);
  ggml_build_forward_expand(graph, ggml_add(g, out, out));
  const CustomCount product = [&](const ggml_tensor& node) -> std::optional<GraphOperations> {
    if (node.src[0] != args[0]) return std::nullopt;
    return GraphOperations{.fp32 = 2.0 * 9 * 16 * 5};
  };
  const GraphOperations got = graph_operations(graph, product);
  EXPECT_DOUBLE_EQ(got.fp32, 2.0 * 9 * 16 * 5);
  EXPECT_DOUBLE_EQ(got.elementwise, 16 * 5);  // the addition after it
  ggml_free(g);
}

}  // namespace
}  // namespace speech::compute
