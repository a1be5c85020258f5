// The full-window attention's relative-position scores of one encoder layer, on one thread, at a
// road window's 349 frames (8 heads of 128): blocks of queries, each multiplying only the positions
// it uses, in 2 to 8 blocks (the engine takes 8 at this length), against the baseline, every query
// multiplied with all 697 positions and the scores shifted into place by a pad, a roll and a copy,
// as the engine did before. Both add them to the same content scores. Each pair runs the two one
// after the other (the first of the two alternating), 9 pairs by default (TALVORIN_BENCH_ROUNDS);
// printed are the medians of each side's time and of the pairs' ratios blocks ÷ whole, the
// one-minute load at the start and end, and whether the two give the same scores byte for byte.
//
//   taskset -c N speech_worker_position_scores_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/load_average.hpp"
#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "parakeet-position-scores.h"

namespace {

constexpr std::int64_t kFrames = 349;
constexpr std::int64_t kHeadWidth = 128;
constexpr std::int64_t kHeads = 8;

// The whole product and its shift, as the engine built them before.
ggml_tensor* whole_product(ggml_context* c, ggml_tensor* content, ggml_tensor* pos, ggml_tensor* q) {
  const std::int64_t t = kFrames, n_pos = 2 * kFrames - 1;
  ggml_tensor* queries = ggml_cont(c, ggml_permute(c, q, 0, 2, 1, 3));
  ggml_tensor* s = ggml_mul_mat(c, ggml_pad(c, pos, 0, int((n_pos + 3) / 4 * 4 - n_pos), 0, 0), queries);
  s = ggml_view_3d(c, s, n_pos, t, kHeads, s->nb[1], s->nb[2], 0);
  s = ggml_roll(c, ggml_pad(c, s, 1, 0, 0, 0), 1, 0, 0, 0);
  s = ggml_reshape_3d(c, s, t, n_pos + 1, kHeads);
  s = ggml_view_3d(c, s, t, t, kHeads, std::size_t(n_pos) * sizeof(float), s->nb[2], std::size_t(t) * sizeof(float));
  s = ggml_cont(c, s);
  return ggml_add(c, ggml_view_3d(c, content, t, t, kHeads, content->nb[1], content->nb[2], 0), s);
}

// One side: its graph over inputs of the same values, timed `repetitions` at a time.
class Side {
 public:
  Side(int blocks, ggml_backend_t backend) : backend_(backend) {
    ggml_init_params params{1024 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    context_ = ggml_init(params);
    const std::int64_t keys = (kFrames + 3) / 4 * 4;
    content_ = ggml_new_tensor_3d(context_, GGML_TYPE_F32, keys, kFrames, kHeads);
    pos_ = ggml_new_tensor_3d(context_, GGML_TYPE_F32, kHeadWidth, 2 * kFrames - 1, kHeads);
    q_ = ggml_new_tensor_3d(context_, GGML_TYPE_F32, kHeadWidth, kHeads, kFrames);
    if (blocks == 0) {
      out_ = whole_product(context_, content_, pos_, q_);
    } else {
      ggml_tensor* scores = parakeet_add_position_scores(context_, content_, pos_, q_, blocks);
      out_ = ggml_cont(context_,
                       ggml_view_3d(context_, scores, kFrames, kFrames, kHeads, scores->nb[1], scores->nb[2], 0));
    }
    graph_ = ggml_new_graph(context_);
    ggml_build_forward_expand(graph_, out_);
    buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(context_, ggml_backend_cpu_buffer_type());
    std::mt19937 random(3);
    std::uniform_real_distribution<float> d(-1.0F, 1.0F);
    for (ggml_tensor* t : {pos_, q_}) {
      std::vector<float> v(std::size_t(ggml_nelements(t)));
      for (float& x : v) x = d(random);
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    content_values_.resize(std::size_t(ggml_nelements(content_)));
    for (float& x : content_values_) x = d(random);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
  }

  // The blocks add into the content scores in place: each run starts from them again, on both
  // sides alike.
  double time(int repetitions) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; ++i) {
      ggml_backend_tensor_set(content_, content_values_.data(), 0, ggml_nbytes(content_));
      if (ggml_backend_graph_compute(backend_, graph_) != GGML_STATUS_SUCCESS) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repetitions;
  }

  std::vector<float> output() {
    (void)time(1);
    std::vector<float> v(std::size_t(ggml_nelements(out_)));
    ggml_backend_tensor_get(out_, v.data(), 0, ggml_nbytes(out_));
    return v;
  }

 private:
  ggml_backend_t backend_;
  ggml_context* context_ = nullptr;
  ggml_tensor* content_ = nullptr;
  ggml_tensor* pos_ = nullptr;
  ggml_tensor* q_ = nullptr;
  ggml_tensor* out_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::vector<float> content_values_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  auto backend = speech::compute::new_cpu_backend(1);
  if (!backend) {
    std::printf("no CPU kernels for this processor\n");
    return 1;
  }
  const char* rounds_env = std::getenv("TALVORIN_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 9;
  Side whole(0, *backend);
  const std::vector<float> expected = whole.output();
  std::printf("one thread, %d pairs each, %s; %lld frames, %lld heads of %lld\n", rounds,
              speech::compute::cpu_variant().c_str(), (long long)kFrames, (long long)kHeads, (long long)kHeadWidth);
  std::printf("%-8s %10s %10s %12s %11s  %s\n", "blocks", "whole us", "blocks us", "blocks/whole", "load", "scores");
  for (const int blocks : {2, 3, 4, 5, 6, 8}) {
    Side ours(blocks, *backend);
    const double start_load = talvorin::bench::load_average();
    const int repetitions = std::clamp(int(0.2 / std::max(whole.time(1), 1e-9)), 1, 1000);
    std::vector<double> whole_times, our_times, ratios;
    for (int round = 0; round < rounds; ++round) {
      double w = 0, o = 0;
      if (round % 2 == 0) {
        w = whole.time(repetitions);
        o = ours.time(repetitions);
      } else {
        o = ours.time(repetitions);
        w = whole.time(repetitions);
      }
      whole_times.push_back(w);
      our_times.push_back(o);
      ratios.push_back(o / w);
    }
    const std::vector<float> got = ours.output();
    const bool same =
        got.size() == expected.size() && std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)) == 0;
    char load[32];
    std::snprintf(load, sizeof load, "%.1f-%.1f", start_load, talvorin::bench::load_average());
    std::printf("%-8d %10.1f %10.1f %12.3f %11s  %s\n", blocks, median(whole_times) * 1e6, median(our_times) * 1e6,
                median(ratios), load, same ? "equal" : "DIFFER");
  }
  ggml_backend_free(*backend);
  return 0;
}
