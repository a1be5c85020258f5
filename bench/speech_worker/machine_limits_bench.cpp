// What this machine can do on the cores this process may run on, the limits the recogniser's
// figures are read against:
// - BM_MatMul: ggml's matrix product at the encoder's shape (a 30 s window's 375 frames through a
//   1024 x 4096 feed-forward matrix), per matrix layout and thread count, in GFLOP/s;
// - BM_MatMulSideBySide: k such products at once, cores / k threads each (how the recogniser runs
//   k windows), the GFLOP/s of all together;
// - BM_MemoryRead: streaming reads of a buffer far larger than the caches, in GB/s.
// At the end: the encoder's work per second of audio at the real width (24 layers of 1024, 30 s
// windows with 2 s overlap), the GFLOP/s 30x real time needs, and what the best case measured
// allows. Read against one another in one run, not as absolute figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "frames/allowed_processors.hpp"
#include "compute/cpu_backend.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

constexpr std::int64_t kWidth = 1024, kInner = 4096, kFrames = 375, kLayers = 24;
constexpr double kProductFlop = 2.0 * kWidth * kInner * kFrames;

const ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K};

int cores() { return std::clamp(speech::frames::allowed_processors(), 1, 64); }

std::map<std::string, double>& best() {
  static std::map<std::string, double> m;
  return m;
}

// One product's graph with its own memory and work buffer.
class Product {
 public:
  Product(ggml_type type, int threads) : threads_(threads) {
    const std::size_t bytes = ggml_row_size(type, kWidth) * kInner + 4 * kWidth * kFrames + 4 * kInner * kFrames;
    ggml_init_params params{bytes + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20), nullptr, false};
    context_ = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(context_, type, kWidth, kInner);
    ggml_tensor* x = ggml_new_tensor_2d(context_, GGML_TYPE_F32, kWidth, kFrames);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-0.03F, 0.03F);
    std::vector<float> values(std::size_t(kWidth * kInner));
    for (auto& v : values) v = unit(random);
    if (type == GGML_TYPE_F32)
      std::copy(values.begin(), values.end(), static_cast<float*>(w->data));
    else if (type == GGML_TYPE_F16)
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(w->data), kWidth * kInner);
    else
      ggml_quantize_chunk(type, values.data(), w->data, 0, kInner, kWidth, nullptr);
    for (std::int64_t i = 0; i < kWidth * kFrames; ++i) static_cast<float*>(x->data)[i] = unit(random);
    graph_ = ggml_new_graph(context_);
    ggml_build_forward_expand(graph_, ggml_mul_mat(context_, w, x));
    // The variant the worker would choose, computing in this context's memory in place.
    backend_ = speech::compute::new_cpu_backend(threads_).value();
  }
  ~Product() {
    ggml_backend_free(backend_);
    ggml_free(context_);
  }
  bool compute() { return ggml_backend_graph_compute(backend_, graph_) == GGML_STATUS_SUCCESS; }

 private:
  int threads_;
  ggml_context* context_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_t backend_ = nullptr;
};

void record(const std::string& key, double value) { best()[key] = std::max(best()[key], value); }

// Arguments: the layout (index into kTypes), then threads (0: every allowed core).
void BM_MatMul(benchmark::State& state) {
  const ggml_type type = kTypes[state.range(0)];
  const int threads = state.range(1) > 0 ? int(state.range(1)) : cores();
  Product product(type, threads);
  product.compute();
  for (auto _ : state)
    if (!product.compute()) return state.SkipWithError("the graph failed");
  const double rate = kProductFlop * double(state.iterations());
  state.counters["GFLOP_per_s"] = benchmark::Counter(rate / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel(std::string(ggml_type_name(type)) + " threads " + std::to_string(threads));
}

// Arguments: the layout, then k products at once.
void BM_MatMulSideBySide(benchmark::State& state) {
  const ggml_type type = kTypes[state.range(0)];
  const int k = int(state.range(1)), threads = std::max(1, cores() / k);
  std::vector<std::unique_ptr<Product>> products;
  for (int i = 0; i < k; ++i) products.push_back(std::make_unique<Product>(type, threads));
  constexpr int kRounds = 4;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> pool;
      for (auto& p : products)
        pool.emplace_back([&p] {
          for (int r = 0; r < kRounds; ++r) p->compute();
        });
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double gflops = kProductFlop * k * kRounds * double(state.iterations()) / seconds / 1e9;
  state.counters["GFLOP_per_s"] = gflops;
  record(ggml_type_name(type), gflops);
  state.SetLabel(std::string(ggml_type_name(type)) + " " + std::to_string(k) + " x " + std::to_string(threads) +
                 " threads");
}

// Arguments: threads. Each sums its share of a 1 GiB buffer.
void BM_MemoryRead(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? int(state.range(0)) : cores();
  static std::vector<std::uint64_t> buffer(std::size_t(1) << 27, 1);
  std::atomic<std::uint64_t> total{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> pool;
      const std::size_t share = buffer.size() / std::size_t(threads);
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          std::uint64_t sum = 0;
          const auto* p = buffer.data() + std::size_t(t) * share;
          for (std::size_t i = 0; i < share; ++i) sum += p[i];
          total += sum;
        });
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(total.load());
  const double gbs = double(buffer.size() * 8) * double(state.iterations()) / seconds / 1e9;
  state.counters["GB_per_s"] = gbs;
  record("memory", gbs);
  state.SetLabel("threads " + std::to_string(threads));
}

void cases(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }
BENCHMARK(BM_MatMul)->ArgsProduct({{0, 1, 2, 3}, {1, 4, 0}})->Apply(cases);
BENCHMARK(BM_MatMulSideBySide)->ArgsProduct({{2, 1}, {1, 2, 4, 8}})->Apply(cases)->Iterations(3);
BENCHMARK(BM_MemoryRead)->Arg(1)->Arg(4)->Arg(0)->Apply(cases)->Iterations(5);

// Multiply-adds per encoder frame and layer at width d over a window of T frames: the two
// feed-forward blocks (32 d^2), the attention projections with the positional one (12 d^2), the
// convolution's pointwise layers (6 d^2) and the scores against content and position (8 T d).
double encoder_gflop_per_audio_second() {
  const double d = kWidth, t = kFrames;
  const double per_frame = kLayers * (50 * d * d + 8 * t * d);
  const double frames_per_second = 100.0 / 8.0, overlap = 30.0 / 28.0;
  return per_frame * frames_per_second * overlap / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double need = encoder_gflop_per_audio_second();
  std::printf("\ncores %d (affinity mask)\n", cores());
  std::printf("encoder work %.1f GFLOP per audio second; 30x real time needs %.0f GFLOP/s\n", need, 30 * need);
  for (const auto& [name, value] : best()) {
    if (name == "memory")
      std::printf("memory read  %.1f GB/s\n", value);
    else
      std::printf("%-5s best side by side %.0f GFLOP/s: at most %.1fx real time for the encoder alone\n", name.c_str(),
                  value, value / need);
  }
  return 0;
}
