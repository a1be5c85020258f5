// The full-window attention's position scores, multiplied by blocks of queries, on the loaded CPU
// variant: every query's score for every key is its content score plus, bit for bit, the whole
// product's score of that query with the position n_time - 1 - i + j, whatever the number of
// blocks, a last block shorter than the rest or more blocks asked than there are queries, and the
// padded keys past n_time keep their content scores.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "parakeet-position-scores.h"

namespace speech::recognition {
namespace {

struct Case {
  const char* name;
  std::int64_t frames;
  int blocks;
  int threads;
};

constexpr std::int64_t kHeadWidth = 128;  // the model's
constexpr std::int64_t kHeads = 2;

std::vector<float> random_values(std::size_t n, std::mt19937& random) {
  std::uniform_real_distribution<float> d(-1.0F, 1.0F);
  std::vector<float> out(n);
  for (float& v : out) v = d(random);
  return out;
}

TEST(ParakeetPositionScores, EveryScoreIsItsContentPlusItsOwnPosition) {
  ASSERT_TRUE(compute::load_cpu_backend());
  const std::vector<Case> cases = {
      {"the road's window: eight blocks, the last shorter", 349, 8, 1},
      {"frames a multiple of the blocks", 48, 4, 2},
      {"one block, the whole product", 37, 1, 1},
      {"more blocks asked than pairs of frames", 5, 8, 3},
      {"one frame", 1, 8, 1},
      {"a last block of one query", 13, 4, 2},
  };
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t t = c.frames;
    const std::int64_t keys = (t + 3) / 4 * 4;
    const std::int64_t positions = 2 * t - 1;
    ggml_init_params params{(4 * std::size_t(t) + 64) * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* context = ggml_init(params);
    ggml_tensor* content = ggml_new_tensor_3d(context, GGML_TYPE_F32, keys, t, kHeads);
    ggml_tensor* pos = ggml_new_tensor_3d(context, GGML_TYPE_F32, kHeadWidth, positions, kHeads);
    ggml_tensor* q = ggml_new_tensor_3d(context, GGML_TYPE_F32, kHeadWidth, kHeads, t);
    ggml_tensor* result = parakeet_add_position_scores(context, content, pos, q, c.blocks);
    // Every query against every position, in one product.
    ggml_tensor* whole = ggml_mul_mat(context, ggml_pad(context, pos, 0, int((positions + 3) / 4 * 4 - positions), 0, 0),
                                      ggml_cont(context, ggml_permute(context, q, 0, 2, 1, 3)));
    ggml_cgraph* graph = ggml_new_graph(context);
    ggml_build_forward_expand(graph, whole);
    ggml_build_forward_expand(graph, result);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());

    const auto content_values = random_values(std::size_t(ggml_nelements(content)), random);
    const auto pos_values = random_values(std::size_t(ggml_nelements(pos)), random);
    const auto q_values = random_values(std::size_t(ggml_nelements(q)), random);
    ggml_backend_tensor_set(content, content_values.data(), 0, ggml_nbytes(content));
    ggml_backend_tensor_set(pos, pos_values.data(), 0, ggml_nbytes(pos));
    ggml_backend_tensor_set(q, q_values.data(), 0, ggml_nbytes(q));

    ggml_backend_t backend = compute::new_cpu_backend(c.threads).value();
    ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    ASSERT_EQ(result->ne[0], keys);
    ASSERT_EQ(result->ne[1], t);
    std::vector<float> got(content_values.size());
    ggml_backend_tensor_get(result, got.data(), 0, ggml_nbytes(result));
    std::vector<float> products(std::size_t(ggml_nelements(whole)));
    ggml_backend_tensor_get(whole, products.data(), 0, ggml_nbytes(whole));

    std::size_t wrong = 0;
    std::string first;
    for (std::int64_t h = 0; h < kHeads; ++h)
      for (std::int64_t i = 0; i < t; ++i)
        for (std::int64_t j = 0; j < keys; ++j) {
          const std::size_t at = std::size_t((h * t + i) * keys + j);
          float expected = content_values[at];
          if (j < t) expected += products[std::size_t((h * t + i) * whole->ne[0] + t - 1 - i + j)];
          if (std::memcmp(&got[at], &expected, sizeof expected) != 0 && wrong++ == 0)
            first = "head " + std::to_string(h) + " query " + std::to_string(i) + " key " + std::to_string(j) + ": " +
                    std::to_string(got[at]) + " instead of " + std::to_string(expected);
        }
    EXPECT_EQ(wrong, 0U) << first;
    ggml_backend_free(backend);
    ggml_backend_buffer_free(buffer);
    ggml_free(context);
  }
}

}  // namespace
}  // namespace speech::recognition
