// Attention for one query (a draft's or a chat's writing) over an f16 or a Q8_0 key and value cache
// on the loaded CPU variant equals the exact softmax of the same values: short caches that run head
// by head, long ones split between threads, grouped heads, and a masked tail that leaves a thread's
// whole part of the cache out. So does the attention of a prompt's step, many queries in tiles over
// an f16 or a Q8_0 cache with a causal mask. Every value is a whole multiple of its block's scale with a ±127 in
// each block, so converting to f16 or quantising is exact and only float rounding separates the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace speech::compute {
namespace {

// An attention's shape: `queries` rows per head over `cache` rows of keys and values.
struct Shape {
  ggml_type cache_type;
  std::int64_t width;  // of a head
  std::int64_t queries, cache, heads, kv_heads;
  int threads;
};

// Which keys query i sees.
using Sees = std::function<bool(std::int64_t i, std::int64_t j)>;

// Rows of `width` values, each block of 32 a multiple of its own scale between -127 and 127 times it,
// with a ±127 in it: `scale`, twice or four times it, block by block, so that a block read with
// another's scale is wrong.
std::vector<float> exact_rows(std::int64_t rows, std::int64_t width, float scale, std::mt19937& random) {
  std::uniform_int_distribution<int> step(-127, 127);
  std::vector<float> values(static_cast<std::size_t>(rows * width));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float block_scale = scale * static_cast<float>(1 << (i / 32 % 3));
    values[i] = (i % 32 == 0 ? (random() % 2 == 0 ? 127.0F : -127.0F) : static_cast<float>(step(random))) * block_scale;
  }
  return values;
}

std::vector<std::uint8_t> stored(ggml_type type, const std::vector<float>& values, std::int64_t rows,
                                 std::int64_t width) {
  std::vector<std::uint8_t> bytes(ggml_row_size(type, width) * static_cast<std::size_t>(rows));
  if (type == GGML_TYPE_F16)
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), std::int64_t(values.size()));
  else
    ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, width, nullptr);
  return bytes;
}

float scale_of(const Shape& s) { return 1.0F / std::sqrt(static_cast<float>(s.width)); }

// ggml's attention on the loaded variant. q is query by query, head by head; keys and values are
// each kv head's rows in turn; the output is [width, heads, queries].
std::vector<float> attend(const Shape& s, const std::vector<float>& q, const std::vector<float>& k,
                          const std::vector<float>& v, const Sees& sees) {
  const std::int64_t w = s.width, nq = s.queries;
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(s.cache * nq));
  for (std::int64_t i = 0; i < nq; ++i)
    for (std::int64_t j = 0; j < s.cache; ++j)
      mask[std::size_t(i * s.cache + j)] = ggml_fp32_to_fp16(sees(i, j) ? 0.0F : -INFINITY);
  // ggml's q is [width, queries, heads]
  std::vector<float> q_rows(q.size());
  for (std::int64_t h = 0; h < s.heads; ++h)
    for (std::int64_t i = 0; i < nq; ++i)
      for (std::int64_t d = 0; d < w; ++d)
        q_rows[std::size_t((h * nq + i) * w + d)] = q[std::size_t((i * s.heads + h) * w + d)];

  ggml_init_params params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* context = ggml_init(params);
  ggml_tensor* tq = ggml_new_tensor_4d(context, GGML_TYPE_F32, w, nq, s.heads, 1);
  ggml_tensor* tk = ggml_new_tensor_4d(context, s.cache_type, w, s.cache, s.kv_heads, 1);
  ggml_tensor* tv = ggml_new_tensor_4d(context, s.cache_type, w, s.cache, s.kv_heads, 1);
  ggml_tensor* tm = ggml_new_tensor_2d(context, GGML_TYPE_F16, s.cache, nq);
  ggml_tensor* out = ggml_flash_attn_ext(context, tq, tk, tv, tm, scale_of(s), 0.0F, 0.0F);
  ggml_cgraph* graph = ggml_new_graph(context);
  ggml_build_forward_expand(graph, out);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());
  ggml_backend_tensor_set(tq, q_rows.data(), 0, ggml_nbytes(tq));
  const auto kq = stored(s.cache_type, k, s.cache * s.kv_heads, w);
  const auto vq = stored(s.cache_type, v, s.cache * s.kv_heads, w);
  ggml_backend_tensor_set(tk, kq.data(), 0, ggml_nbytes(tk));
  ggml_backend_tensor_set(tv, vq.data(), 0, ggml_nbytes(tv));
  ggml_backend_tensor_set(tm, mask.data(), 0, ggml_nbytes(tm));
  ggml_backend_t backend = new_cpu_backend(s.threads).value();
  EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  std::vector<float> got(static_cast<std::size_t>(nq * s.heads * w));
  ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
  ggml_backend_free(backend);
  ggml_backend_buffer_free(buffer);
  ggml_free(context);
  return got;
}

// The largest distance of `got` from the exact softmax of the same values in double, and where.
std::pair<double, std::string> distance_from_exact(const Shape& s, const std::vector<float>& q,
                                                   const std::vector<float>& k, const std::vector<float>& v,
                                                   const Sees& sees, const std::vector<float>& got) {
  const std::int64_t w = s.width;
  double worst = 0;
  std::string where;
  for (std::int64_t i = 0; i < s.queries; ++i)
    for (std::int64_t h = 0; h < s.heads; ++h) {
      const std::int64_t g = h / (s.heads / s.kv_heads);
      std::vector<double> p(static_cast<std::size_t>(s.cache), -INFINITY);
      for (std::int64_t j = 0; j < s.cache; ++j) {
        if (!sees(i, j)) continue;
        double dot = 0;
        for (std::int64_t d = 0; d < w; ++d)
          dot += double(q[std::size_t((i * s.heads + h) * w + d)]) * double(k[std::size_t((g * s.cache + j) * w + d)]);
        p[std::size_t(j)] = dot * scale_of(s);
      }
      const double top = *std::max_element(p.begin(), p.end());
      double sum = 0;
      for (double& e : p) sum += e = std::exp(e - top);
      for (std::int64_t d = 0; d < w; ++d) {
        double expected = 0;
        for (std::int64_t j = 0; j < s.cache; ++j)
          expected += p[std::size_t(j)] * v[std::size_t((g * s.cache + j) * w + d)];
        expected /= sum;
        const std::size_t at = std::size_t((i * s.heads + h) * w + d);
        const double error = std::fabs(got[at] - expected);
        if (error > worst) {
          worst = error;
          where = "query " + std::to_string(i) + " head " + std::to_string(h) + " value " + std::to_string(d) + ": " +
                  std::to_string(got[at]) + " instead of " + std::to_string(expected);
        }
      }
    }
  return {worst, where};
}

TEST(CpuAttention, OneQueryOverAQuantisedCacheIsTheExactSoftmax) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    ggml_type cache_type;
    std::int64_t width, cache, heads, kv_heads;
    std::int64_t masked_tail;  // rows at the end the mask leaves out, as a cache's unused room
    int threads;
    double bound = 1e-5;  // float sums of a few thousand rows of values up to 4 err by about 1e-6
    // The query's values' scale. At 1/16 a few keys take almost all the weight, so a wrong score
    // elsewhere hardly shows; at 1/1024 the weights are near each other and every score counts.
    float query_scale = 1.0F / 16;
  };
  const Case cases[] = {
      {"a cache too short to split, head by head", GGML_TYPE_Q8_0, 160, 511, 16, 16, 0, 6},
      {"the shortest cache that is split", GGML_TYPE_Q8_0, 160, 512, 16, 16, 0, 6},
      {"a long cache on five threads, its tail unused", GGML_TYPE_Q8_0, 160, 4096, 16, 16, 300, 5},
      {"grouped heads, one thread's part wholly masked", GGML_TYPE_Q8_0, 128, 1024, 8, 2, 200, 8},
      {"one thread", GGML_TYPE_Q8_0, 64, 2000, 4, 4, 1, 1},
      {"f16, a long cache on five threads, its tail unused", GGML_TYPE_F16, 160, 4096, 16, 16, 300, 5},
      {"f16, grouped heads, one thread's part wholly masked", GGML_TYPE_F16, 128, 1024, 8, 2, 200, 8},
      {"f16, heads of 72 values: no whole vector at their end", GGML_TYPE_F16, 72, 1500, 4, 4, 0, 3},
      // Keys are scored two rows at a time: a thread's part of odd length ends on a row alone, and
      // the mask's edge can fall between the two rows of a pair.
      {"f16, a thread's part of odd length", GGML_TYPE_F16, 160, 1001, 16, 16, 0, 3, 1e-5, 1.0F / 1024},
      {"f16, the mask's edge inside a pair of rows", GGML_TYPE_F16, 160, 1000, 16, 16, 149, 3, 1e-5, 1.0F / 1024},
      // Head by head, ggml sums f16 values (up to 4) in f16.
      {"f16, a cache too short to split", GGML_TYPE_F16, 96, 300, 4, 4, 17, 3, 8e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    const Shape shape{c.cache_type, c.width, 1, c.cache, c.heads, c.kv_heads, c.threads};
    const std::vector<float> q = exact_rows(c.heads, c.width, c.query_scale, random);
    const std::vector<float> k = exact_rows(c.cache * c.kv_heads, c.width, 1.0F / 256, random);
    const std::vector<float> v = exact_rows(c.cache * c.kv_heads, c.width, 1.0F / 128, random);
    const Sees sees = [&](std::int64_t, std::int64_t j) { return j < c.cache - c.masked_tail; };
    const auto [worst, where] = distance_from_exact(shape, q, k, v, sees, attend(shape, q, k, v, sees));
    EXPECT_LT(worst, c.bound) << where;
  }
}

TEST(CpuAttention, APromptStepOverAnF16OrAQuantisedCacheIsTheExactSoftmax) {
  ASSERT_TRUE(load_cpu_backend());
  struct Step {
    const char* name;
    std::int64_t width, queries, cache, heads, kv_heads;
    std::int64_t hidden;  // the first keys no query sees: whole tiles of the cache skipped
    int threads;
  };
  const Step steps[] = {
      {"a tile of queries and a few more, a partial last tile of keys", 160, 70, 300, 4, 2, 0, 5},
      {"the first two tiles of keys hidden from every query", 128, 64, 260, 2, 2, 128, 3},
      {"a key tile that is not whole", 96, 65, 100, 2, 1, 5, 2},
      {"a long cache behind the step, as a long prompt's later steps", 160, 128, 4224, 4, 2, 0, 7},
  };
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0})
    for (const Step& c : steps) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + ", " + c.name);
      std::mt19937 random(9);
      const Shape shape{type, c.width, c.queries, c.cache, c.heads, c.kv_heads, c.threads};
      const std::vector<float> q = exact_rows(c.queries * c.heads, c.width, 1.0F / 16, random);
      const std::vector<float> k = exact_rows(c.cache * c.kv_heads, c.width, 1.0F / 256, random);
      const std::vector<float> v = exact_rows(c.cache * c.kv_heads, c.width, 1.0F / 128, random);
      // query i sees the keys from `hidden` up to the last new one of its own, as a step's causal mask
      const std::int64_t past = c.cache - c.queries;
      const Sees sees = [&](std::int64_t i, std::int64_t j) { return j >= c.hidden && j <= past + i; };
      const auto [worst, where] = distance_from_exact(shape, q, k, v, sees, attend(shape, q, k, v, sees));
      EXPECT_LT(worst, 1e-5) << where;
    }
}

}  // namespace
}  // namespace speech::compute
