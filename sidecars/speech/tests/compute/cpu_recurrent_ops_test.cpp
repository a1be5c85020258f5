// The operations a recurrent layer of the language model runs on its state, on the loaded CPU
// variant and on more threads than the state has rows: the short convolution over each channel's
// window, the copy of the state out of its cache (one row of many values), and the join of the
// convolution's window with the new tokens along dimension 0 of a single sequence. Every value there
// is a small multiple of a power of two, so each sum is exact in float and the results must equal
// the ones worked out here, value for value. The gated delta rule, a recurrence over the tokens,
// is compared with the same recurrence in double.
#include <gtest/gtest.h>

#include <algorithm>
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

// Whole numbers in [-limit, limit] times `scale`.
std::vector<float> exact_values(std::size_t count, int limit, float scale, std::mt19937& random) {
  std::uniform_int_distribution<int> step(-limit, limit);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(step(random)) * scale;
  return values;
}

struct Input {
  ggml_tensor* tensor;
  const void* data;
};

// Builds one operation with `build` on `threads` threads and returns its output's values.
std::vector<float> compute(int threads, const std::function<ggml_tensor*(ggml_context*, std::vector<Input>&)>& build) {
  ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* context = ggml_init(params);
  std::vector<Input> inputs;
  // A graph runs on as many threads as its most parallel operation asks for, and ggml asks one
  // thread for a row copy; a model's graph runs every operation on all of them, so the output is
  // copied on all threads too.
  ggml_tensor* out = ggml_cont(context, build(context, inputs));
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

// The first value that differs, or an empty string.
std::string first_difference(const std::vector<float>& got, const std::vector<float>& expected) {
  if (got.size() != expected.size()) return "size " + std::to_string(got.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != expected[i])
      return "value " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " +
             std::to_string(expected[i]);
  return "";
}

TEST(CpuRecurrentOps, TheShortConvolutionSumsEachChannelsWindow) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    std::int64_t channels, tokens, sequences;
    int threads;
  };
  const Case cases[] = {
      {"one token, as in writing", 1000, 1, 1, 5},
      {"a prompt's step past a block of tokens", 37, 130, 1, 3},
      {"whole blocks of channels and tokens", 32, 128, 1, 2},
      {"two sequences", 40, 70, 2, 4},
      {"more threads than channels", 5, 65, 1, 8},
  };
  const std::int64_t width = 4;  // the kernel's taps
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    const std::int64_t window = width - 1 + c.tokens;
    const auto x = exact_values(std::size_t(window * c.channels * c.sequences), 127, 1.0F / 128, random);
    const auto w = exact_values(std::size_t(width * c.channels), 15, 1.0F / 16, random);
    const auto got = compute(c.threads, [&](ggml_context* context, std::vector<Input>& inputs) {
      ggml_tensor* tx = ggml_new_tensor_3d(context, GGML_TYPE_F32, window, c.channels, c.sequences);
      ggml_tensor* tw = ggml_new_tensor_2d(context, GGML_TYPE_F32, width, c.channels);
      inputs = {{tx, x.data()}, {tw, w.data()}};
      return ggml_ssm_conv(context, tx, tw);
    });
    // {channels, tokens, sequences}: channel ch of token t sums its window from t on.
    std::vector<float> expected(std::size_t(c.channels * c.tokens * c.sequences));
    for (std::int64_t s = 0; s < c.sequences; ++s)
      for (std::int64_t t = 0; t < c.tokens; ++t)
        for (std::int64_t ch = 0; ch < c.channels; ++ch) {
          double sum = 0;
          for (std::int64_t i = 0; i < width; ++i)
            sum += double(x[std::size_t((s * c.channels + ch) * window + t + i)]) * w[std::size_t(ch * width + i)];
          expected[std::size_t((s * c.tokens + t) * c.channels + ch)] = static_cast<float>(sum);
        }
    EXPECT_EQ(first_difference(got, expected), "");
  }
}

TEST(CpuRecurrentOps, AStateCopiedOutOfItsCacheIsWhole) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    std::int64_t width;
    std::vector<std::int32_t> rows;  // taken from a cache of four
    int threads;
  };
  const Case cases[] = {
      {"one row on five threads", 100003, {2}, 5},
      {"two rows, the second first", 1000, {3, 0}, 6},
      {"a row narrower than the threads' parts", 20, {1}, 8},
      {"as many rows as threads", 333, {0, 1, 2, 3}, 4},
      {"more rows than threads", 50, {3, 3, 1, 0, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(5);
    const auto cache = exact_values(std::size_t(c.width * 4), 1000, 1.0F / 8, random);
    const auto got = compute(c.threads, [&](ggml_context* context, std::vector<Input>& inputs) {
      ggml_tensor* tc = ggml_new_tensor_2d(context, GGML_TYPE_F32, c.width, 4);
      ggml_tensor* ti = ggml_new_tensor_1d(context, GGML_TYPE_I32, std::int64_t(c.rows.size()));
      inputs = {{tc, cache.data()}, {ti, c.rows.data()}};
      return ggml_get_rows(context, tc, ti);
    });
    std::vector<float> expected;
    for (std::int32_t row : c.rows)
      expected.insert(expected.end(), cache.begin() + row * c.width, cache.begin() + (row + 1) * c.width);
    EXPECT_EQ(first_difference(got, expected), "");
  }
}

TEST(CpuRecurrentOps, AJoinPlacesBothPartsOnAnyNumberOfThreads) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    std::int64_t a[4], b[4];
    int dim, threads;
    bool b_transposed;  // b is the transpose of a {channels, tokens} matrix, as the new tokens are
  };
  const Case cases[] = {
      {"a window and one token of one sequence", {3, 1000, 1, 1}, {1, 1000, 1, 1}, 0, 5, true},
      {"a window and a prompt's step", {3, 37, 1, 1}, {70, 37, 1, 1}, 0, 3, true},
      {"along dimension 1", {6, 2, 3, 1}, {6, 5, 3, 1}, 1, 4, false},
      {"along dimension 2, more threads than rows", {4, 1, 1, 2}, {4, 1, 2, 2}, 2, 8, false},
      {"along dimension 3", {5, 3, 2, 1}, {5, 3, 2, 2}, 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(3);
    const auto a = exact_values(std::size_t(c.a[0] * c.a[1] * c.a[2] * c.a[3]), 1000, 0.5F, random);
    const auto b = exact_values(std::size_t(c.b[0] * c.b[1] * c.b[2] * c.b[3]), 1000, 0.25F, random);
    const auto got = compute(c.threads, [&](ggml_context* context, std::vector<Input>& inputs) {
      ggml_tensor* ta = ggml_new_tensor_4d(context, GGML_TYPE_F32, c.a[0], c.a[1], c.a[2], c.a[3]);
      ggml_tensor* tb = c.b_transposed ? ggml_new_tensor_2d(context, GGML_TYPE_F32, c.b[1], c.b[0])
                                       : ggml_new_tensor_4d(context, GGML_TYPE_F32, c.b[0], c.b[1], c.b[2], c.b[3]);
      inputs = {{ta, a.data()}, {tb, b.data()}};
      ggml_tensor* part = c.b_transposed ? ggml_transpose(context, tb) : tb;
      return ggml_concat(context, ta, part, c.dim);
    });
    // b's value at (i0, i1, i2, i3), wherever the tensor keeps it.
    const auto b_at = [&](std::int64_t i0, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
      if (c.b_transposed) return b[std::size_t(i0 * c.b[1] + i1)];
      return b[std::size_t(((i3 * c.b[2] + i2) * c.b[1] + i1) * c.b[0] + i0)];
    };
    std::int64_t n[4];
    for (int d = 0; d < 4; ++d) n[d] = d == c.dim ? c.a[d] + c.b[d] : c.a[d];
    std::vector<float> expected;
    for (std::int64_t i3 = 0; i3 < n[3]; ++i3)
      for (std::int64_t i2 = 0; i2 < n[2]; ++i2)
        for (std::int64_t i1 = 0; i1 < n[1]; ++i1)
          for (std::int64_t i0 = 0; i0 < n[0]; ++i0) {
            const std::int64_t i[4] = {i0, i1, i2, i3};
            if (i[c.dim] < c.a[c.dim]) {
              expected.push_back(a[std::size_t(((i3 * c.a[2] + i2) * c.a[1] + i1) * c.a[0] + i0)]);
            } else {
              std::int64_t j[4] = {i0, i1, i2, i3};
              j[c.dim] -= c.a[c.dim];
              expected.push_back(b_at(j[0], j[1], j[2], j[3]));
            }
          }
    EXPECT_EQ(first_difference(got, expected), "");
  }
}

TEST(CpuRecurrentOps, TheGatedDeltaRuleFollowsItsRecurrence) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    const char* name;
    std::int64_t width, heads, key_heads, tokens, sequences, snapshots;
    bool gate_per_value;
    int threads;
  };
  const Case cases[] = {
      {"a prompt's step over four blocks of columns, heads sharing keys", 128, 4, 2, 40, 1, 1, false, 5},
      {"a gate per value, two sequences", 128, 2, 2, 20, 2, 1, true, 3},
      {"the last three states kept", 64, 3, 3, 17, 1, 3, false, 4},
      {"a width that is not a whole number of vectors", 80, 2, 1, 16, 1, 1, false, 2},
      {"a width of one block of columns", 32, 2, 2, 30, 1, 1, true, 3},
      {"a step of a few tokens, head by head", 128, 4, 4, 3, 1, 2, false, 5},
      // A draft's writing: each row of a head's state in one pass.
      {"one token, heads sharing keys", 128, 4, 2, 1, 1, 1, false, 3},
      {"a few tokens, each from the state the one before left, two sequences", 128, 3, 3, 3, 2, 1, false, 2},
      {"one token with a gate per value", 128, 2, 2, 1, 1, 1, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t w = c.width, h = c.heads, hk = c.key_heads, n = c.tokens, ns = c.sequences;
    std::mt19937 random(13);
    std::uniform_real_distribution<float> unit(-1.0F, 1.0F), decay(-0.5F, 0.0F), rate(0.1F, 0.9F);
    const auto fill = [&](std::size_t count, auto& distribution, float scale) {
      std::vector<float> values(count);
      for (float& v : values) v = scale * distribution(random);
      return values;
    };
    const auto q = fill(std::size_t(w * hk * n * ns), unit, 0.3F);
    const auto k = fill(std::size_t(w * hk * n * ns), unit, 0.3F);
    const auto v = fill(std::size_t(w * h * n * ns), unit, 1.0F);
    const auto g = fill(std::size_t((c.gate_per_value ? w : 1) * h * n * ns), decay, 1.0F);
    const auto beta = fill(std::size_t(h * n * ns), rate, 1.0F);
    const auto state = fill(std::size_t(w * w * h * ns), unit, 0.5F);
    const auto got = compute(c.threads, [&](ggml_context* context, std::vector<Input>& inputs) {
      ggml_tensor* tq = ggml_new_tensor_4d(context, GGML_TYPE_F32, w, hk, n, ns);
      ggml_tensor* tk = ggml_new_tensor_4d(context, GGML_TYPE_F32, w, hk, n, ns);
      ggml_tensor* tv = ggml_new_tensor_4d(context, GGML_TYPE_F32, w, h, n, ns);
      ggml_tensor* tg = ggml_new_tensor_4d(context, GGML_TYPE_F32, c.gate_per_value ? w : 1, h, n, ns);
      ggml_tensor* tb = ggml_new_tensor_4d(context, GGML_TYPE_F32, 1, h, n, ns);
      ggml_tensor* ts = ggml_new_tensor_4d(context, GGML_TYPE_F32, w, w, h, ns);
      inputs = {{tq, q.data()}, {tk, k.data()}, {tv, v.data()}, {tg, g.data()}, {tb, beta.data()}, {ts, state.data()}};
      return ggml_gated_delta_net(context, tq, tk, tv, tg, tb, ts, c.snapshots);
    });

    // The scores [w, h, n, ns], then the states from the last token back, each [w, w, h, ns] and
    // stored transposed: element j * w + i of a head's state is S[i][j].
    const std::int64_t scores = w * h * n * ns, per_snapshot = w * w * h * ns;
    double worst = 0;
    std::string where;
    const auto check = [&](std::int64_t at, double expected) {
      const double error = std::fabs(got[std::size_t(at)] - expected);
      if (error > worst) {
        worst = error;
        where = "value " + std::to_string(at) + ": " + std::to_string(got[std::size_t(at)]) + " instead of " +
                std::to_string(expected);
      }
    };
    for (std::int64_t s = 0; s < ns; ++s)
      for (std::int64_t head = 0; head < h; ++head) {
        std::vector<double> m(std::size_t(w * w));  // m[i * w + j] = S[i][j]
        for (std::int64_t i = 0; i < w; ++i)
          for (std::int64_t j = 0; j < w; ++j)
            m[std::size_t(i * w + j)] = state[std::size_t(((s * h + head) * w + j) * w + i)];
        const std::int64_t kh = head % hk;
        for (std::int64_t t = 0; t < n; ++t) {
          const float* qt = &q[std::size_t(((s * n + t) * hk + kh) * w)];
          const float* kt = &k[std::size_t(((s * n + t) * hk + kh) * w)];
          const float* vt = &v[std::size_t(((s * n + t) * h + head) * w)];
          const float* gt = &g[std::size_t(((s * n + t) * h + head) * (c.gate_per_value ? w : 1))];
          const double b = beta[std::size_t((s * n + t) * h + head)];
          for (std::int64_t i = 0; i < w; ++i)
            for (std::int64_t j = 0; j < w; ++j)
              m[std::size_t(i * w + j)] *= std::exp(double(gt[c.gate_per_value ? i : 0]));
          for (std::int64_t j = 0; j < w; ++j) {
            double sum = 0;
            for (std::int64_t i = 0; i < w; ++i) sum += m[std::size_t(i * w + j)] * kt[i];
            const double delta = (vt[j] - sum) * b;
            for (std::int64_t i = 0; i < w; ++i) m[std::size_t(i * w + j)] += kt[i] * delta;
          }
          for (std::int64_t j = 0; j < w; ++j) {
            double sum = 0;
            for (std::int64_t i = 0; i < w; ++i) sum += m[std::size_t(i * w + j)] * qt[i];
            check(((s * n + t) * h + head) * w + j, sum / std::sqrt(double(w)));
          }
          const std::int64_t slot = n - 1 - t;
          if (slot < c.snapshots)
            for (std::int64_t i = 0; i < w; ++i)
              for (std::int64_t j = 0; j < w; ++j)
                check(scores + slot * per_snapshot + ((s * h + head) * w + j) * w + i, m[std::size_t(i * w + j)]);
        }
      }
    EXPECT_LT(worst, 1e-6) << where;  // float rounding over 40 tokens stays near 1e-7
  }
}

}  // namespace
}  // namespace speech::compute
