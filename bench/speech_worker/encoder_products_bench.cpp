// The recogniser's matrix products beside a peer's, in one run: every distinct weight product of an
// encoder layer (width 1024, a 30 s window's 375 frames) through ggml as the recogniser computes it
// (its weights in the buffer type the CPU variant prefers, repacked where it has a layout for them)
// and through onnxruntime's CPU kernels (bench/peers/onnx_products.mjs), on every allowed core and
// on one thread, in interleaved rounds (ours, the peer's, ours ...). Beside them the machine's
// limits measured in the same run on the widest units the processor has (bench/support/machine_peaks.hpp):
// fp32 FMA chains, int8 dot sums and streaming memory reads. Prints each figure's median over the
// rounds and the ratios:
// - q8_0 / DynamicQuantizeMatMul: both quantise the float activations inside the timed product
//   (q8plain: the same weights in the plain buffer, the kernels q8_0 ran on before it was repacked);
// - q8_0 / best of MatMulInteger and QLinearMatMul: the peer's activations quantised beforehand;
// - f32 / MatMul.
// The peer's int8 operators run twice: as it runs them by default, and with its exact products
// ("x" in the column names; see onnx_products.mjs), which on processors without VNNI are not its
// default: its default products there can overflow for full-range weights such as q8_0's. A table
// after the rates says how far the default outputs were from the exact ones. Ours are exact. Then a
// line per thread count with the highest int8 rate, ours or the peer's, against the int8 peak,
// and any that ran above it (none may: the peak is measured on the processor's fastest units).
// Needs the peer installed (bench/peers/install DEST, then TALVORIN_BENCH_PEERS=DEST); without it
// only our side and the limits are printed. TALVORIN_BENCH_ROUNDS sets the rounds (default 3).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/load_average.hpp"
#include "bench/support/machine_peaks.hpp"
#include "compute/cpu_backend.hpp"
#include "frames/allowed_processors.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "sidecars/speech/tests/weight_buffer_type.hpp"

namespace {

struct Shape {
  const char* name;
  std::int64_t k, n, m;  // a k x n weight matrix times m rows of k activations
};

// One layer's products: the feed-forward blocks in and out, the attention projections (query, key,
// value, output) and the convolution's second pointwise layer, the positional projection over
// 2T-1 relative positions, and the convolution's first pointwise layer (to the gate's two halves);
// then the decoder's recurrent step, a product of one row, whose kernels are the single-row ones.
constexpr Shape kShapes[] = {
    {"ff_in", 1024, 4096, 375},    {"ff_out", 4096, 1024, 375},   {"attn_qkvo", 1024, 1024, 375},
    {"attn_pos", 1024, 1024, 749}, {"conv_pw1", 1024, 2048, 375}, {"dec_lstm", 640, 2560, 1},
};

int cores() { return std::clamp(speech::frames::allowed_processors(), 1, 64); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One product's graph: the weight in its preferred buffer, activations and result in a CPU buffer.
class Product {
 public:
  // `preferred`: the weight in the buffer type the loader would choose, else in the plain CPU one.
  Product(const Shape& shape, ggml_type type, bool preferred, int threads) : shape_(shape) {
    ggml_init_params params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    weights_ = ggml_init(params);
    data_ = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(weights_, type, shape.k, shape.n);
    ggml_backend_buffer_type_t buffer_type =
        preferred ? speech::testing::weight_buffer_type(w, shape.m) : ggml_backend_cpu_buffer_type();
    buffer_type_ = ggml_backend_buft_name(buffer_type);
    weight_buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(weights_, buffer_type);
    ggml_tensor* x = ggml_new_tensor_2d(data_, GGML_TYPE_F32, shape.k, shape.m);
    graph_ = ggml_new_graph(data_);
    ggml_build_forward_expand(graph_, ggml_mul_mat(data_, w, x));
    data_buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(data_, ggml_backend_cpu_buffer_type());

    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-0.03F, 0.03F);
    std::vector<float> values(std::size_t(shape.k * shape.n));
    for (auto& v : values) v = unit(random);
    std::vector<std::uint8_t> bytes(ggml_nbytes(w));
    if (type == GGML_TYPE_F32)
      std::memcpy(bytes.data(), values.data(), bytes.size());
    else
      ggml_quantize_chunk(type, values.data(), bytes.data(), 0, shape.n, shape.k, nullptr);
    ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
    std::vector<float> input(std::size_t(shape.k * shape.m));
    for (auto& v : input) v = unit(random) * 30;
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
    backend_ = speech::compute::new_cpu_backend(threads).value();
    // Without a pool of its own ggml starts and joins a graph's threads for every graph, a cost the
    // encoder's one graph of many products pays once; so a product here gets a pool, as the peer's
    // session keeps one.
    if (threads > 1) {
      pool_ = speech::compute::new_threadpool(threads);
      using SetPool = void (*)(ggml_backend_t, ggml_threadpool*);
      ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend_));
      auto set = reinterpret_cast<SetPool>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
      if (pool_ != nullptr && set != nullptr) set(backend_, pool_);
    }
  }
  ~Product() {
    ggml_backend_free(backend_);
    speech::compute::free_threadpool(pool_);
    ggml_backend_buffer_free(data_buffer_);
    ggml_backend_buffer_free(weight_buffer_);
    ggml_free(data_);
    ggml_free(weights_);
  }
  Product(const Product&) = delete;
  Product& operator=(const Product&) = delete;

  bool compute() { return ggml_backend_graph_compute(backend_, graph_) == GGML_STATUS_SUCCESS; }
  const std::string& buffer_type() const { return buffer_type_; }

  // GOP/s: the median of `runs` timed products after one untimed.
  double rate(int runs) {
    compute();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!compute()) return 0;
      times.push_back(seconds_since(start));
    }
    return 2.0 * double(shape_.k * shape_.n * shape_.m) / median(times) / 1e9;
  }

 private:
  Shape shape_;
  ggml_context* weights_ = nullptr;
  ggml_context* data_ = nullptr;
  ggml_backend_buffer_t weight_buffer_ = nullptr;
  ggml_backend_buffer_t data_buffer_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool* pool_ = nullptr;
  std::string buffer_type_;
};

// One round of the peer: "shape op GOP/s" lines, keyed by shape and op.
std::map<std::string, double> run_peer(const std::string& peers, int threads, int runs) {
  std::map<std::string, double> rates;
  std::string command = "TALVORIN_BENCH_PEERS='" + peers +
                        "' node '" TALVORIN_SOURCE_ROOT "/bench/peers/onnx_products.mjs' " + std::to_string(threads) +
                        " " + std::to_string(runs);
  for (const auto& shape : kShapes)
    command += " " + std::to_string(shape.k) + ":" + std::to_string(shape.n) + ":" + std::to_string(shape.m) + ":" +
               shape.name;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return rates;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string shape, op;
    double rate = 0;
    if (in >> shape >> op >> rate) rates[shape + " " + op] = rate;
  }
  if (::pclose(pipe) != 0) std::fprintf(stdout, "the peer failed (is TALVORIN_BENCH_PEERS installed?)\n");
  return rates;
}

std::string load() {
  const double average = talvorin::bench::load_average();
  if (average < 0) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", average);
  return text;
}

}  // namespace

int main() {
  if (!speech::compute::load_cpu_backend()) {
    std::printf("the CPU kernels could not be loaded\n");
    return 1;
  }
  const int all = cores();
  const char* rounds_env = std::getenv("TALVORIN_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  const char* peers_env = std::getenv("TALVORIN_BENCH_PEERS");
  const std::string peers = peers_env ? peers_env : "";
  constexpr int kRuns = 9;
  const int thread_counts[] = {all, 1};
  // Our products: q8_0 as the loader places it, q8_0 in the plain buffer (the tinyBLAS or dot
  // kernels, where every variant ran it before the repacked kernel), f32.
  struct Ours {
    const char* op;
    ggml_type type;
    bool preferred;
  };
  const Ours ours[] = {{"ggml_q8_0", GGML_TYPE_Q8_0, true},
                       {"ggml_q8_0_plain", GGML_TYPE_Q8_0, false},
                       {"ggml_f32", GGML_TYPE_F32, true}};

  std::printf("CPU variant %s, %d cores (affinity mask), %d rounds\n", speech::compute::cpu_variant().c_str(), all,
              rounds);
  // Figures per round, keyed "threads shape op".
  std::map<std::string, std::vector<double>> figures;
  std::vector<talvorin::bench::MachinePeaks> limits, single;
  std::vector<std::string> loads;
  std::map<std::string, std::string> buffer_types;
  for (int round = 0; round < rounds; ++round) {
    loads.push_back(load());
    limits.push_back(talvorin::bench::measure_machine_peaks(all));
    single.push_back(talvorin::bench::measure_machine_peaks(1));
    for (const int threads : thread_counts) {
      for (const auto& shape : kShapes)
        for (const Ours& our : ours) {
          Product product(shape, our.type, our.preferred, threads);
          buffer_types[our.op] = product.buffer_type();
          figures[std::to_string(threads) + " " + shape.name + " " + our.op].push_back(product.rate(kRuns));
        }
      if (peers.empty()) continue;
      for (const auto& [key, rate] : run_peer(peers, threads, kRuns))
        figures[std::to_string(threads) + " " + key].push_back(rate);
    }
  }

  std::printf("load (1 min) per round:");
  for (const auto& l : loads) std::printf(" %s", l.c_str());
  std::printf("\nweights of q8_0 in %s (q8plain in %s), of f32 in %s\n", buffer_types["ggml_q8_0"].c_str(),
              buffer_types["ggml_q8_0_plain"].c_str(), buffer_types["ggml_f32"].c_str());
  std::vector<double> fp32, int8, memory, fp32_single, int8_single;
  for (const auto& l : limits) {
    fp32.push_back(l.fp32_gflops);
    int8.push_back(l.int8_gops);
    memory.push_back(l.memory_gbs);
  }
  for (const auto& l : single) {
    fp32_single.push_back(l.fp32_gflops);
    int8_single.push_back(l.int8_gops);
  }
  std::printf("machine limit on %d threads: fp32 %.0f GFLOP/s (%s), int8 dot %.0f Gop/s (%s), memory read %.1f GB/s\n",
              all, median(fp32), limits.front().fp32_unit, median(int8), limits.front().int8_unit, median(memory));
  std::printf("machine limit on 1 thread: fp32 %.0f GFLOP/s (%s), int8 dot %.0f Gop/s (%s)\n", median(fp32_single),
              single.front().fp32_unit, median(int8_single), single.front().int8_unit);

  const auto figure = [&](int threads, const char* shape, const std::string& op) {
    const auto it = figures.find(std::to_string(threads) + " " + shape + " " + op);
    return it == figures.end() ? 0.0 : median(it->second);
  };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const int threads : thread_counts) {
    std::printf("\n%d thread(s), GOP/s (medians)\n", threads);
    std::printf("%-10s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s | %8s %8s %8s %8s %8s %8s %8s %8s\n", "shape", "q8_0",
                "q8plain", "f32", "DynQMM", "MMInt", "QLinMM", "DynQx", "MMIntx", "QLinx", "MatMul", "q8/DynQ",
                "q8/bestQ", "q8/DynQx", "q8/bstQx", "pl/DynQ", "pl/bestQ", "f32/MM", "q8/int8");
    for (const auto& shape : kShapes) {
      const double q8 = figure(threads, shape.name, "ggml_q8_0"), f32 = figure(threads, shape.name, "ggml_f32");
      const double plain = figure(threads, shape.name, "ggml_q8_0_plain");
      const double dyn = figure(threads, shape.name, "DynamicQuantizeMatMul");
      const double mmi = figure(threads, shape.name, "MatMulInteger");
      const double qlin = figure(threads, shape.name, "QLinearMatMul");
      const double dyn_x = figure(threads, shape.name, "DynamicQuantizeMatMul/exact");
      const double mmi_x = figure(threads, shape.name, "MatMulInteger/exact");
      const double qlin_x = figure(threads, shape.name, "QLinearMatMul/exact");
      const double mm = figure(threads, shape.name, "MatMul");
      const double limit = threads == all ? median(int8) : median(int8_single);
      const double best = std::max(mmi, qlin), best_x = std::max(mmi_x, qlin_x);
      std::printf(
          "%-10s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f | %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f "
          "%8.2f "
          "%8.2f\n",
          shape.name, q8, plain, f32, dyn, mmi, qlin, dyn_x, mmi_x, qlin_x, mm, ratio(q8, dyn), ratio(q8, best),
          ratio(q8, dyn_x), ratio(q8, best_x), ratio(plain, dyn), ratio(plain, best), ratio(f32, mm), ratio(q8, limit));
    }
    // No int8 product, ours or the peer's, may run above the int8 peak: one that does says the peak
    // was not measured on the fastest instructions this processor has.
    double highest = 0;
    std::string highest_name = "none";
    int above = 0;
    for (const auto& shape : kShapes)
      for (const char* op : {"ggml_q8_0", "ggml_q8_0_plain", "DynamicQuantizeMatMul", "MatMulInteger", "QLinearMatMul",
                             "DynamicQuantizeMatMul/exact", "MatMulInteger/exact", "QLinearMatMul/exact"}) {
        const double rate = figure(threads, shape.name, op);
        const double limit = threads == all ? median(int8) : median(int8_single);
        if (rate > limit) {
          std::printf("ABOVE THE INT8 PEAK: %s %s %.1f GOP/s against %.1f\n", shape.name, op, rate, limit);
          ++above;
        }
        if (rate > highest) {
          highest = rate;
          highest_name = std::string(op) + " on " + shape.name;
        }
      }
    std::printf("int8 rates above the peak: %d; the highest %.1f GOP/s (%s), %.2f of the peak\n", above, highest,
                highest_name.c_str(), ratio(highest, threads == all ? median(int8) : median(int8_single)));
    if (peers.empty()) continue;
    std::printf(
        "the peer's default int8 outputs against its exact ones: the largest difference over the largest "
        "output;\nMatMulInteger's first rows against integer products: the share of products that differ\n");
    std::printf("%-10s %8s %8s %8s | %8s %8s\n", "shape", "DynQMM", "MMInt", "QLinMM", "MMInt", "MMIntx");
    for (const auto& shape : kShapes)
      std::printf(
          "%-10s %8.3g %8.3g %8.3g | %8.3g %8.3g\n", shape.name,
          figure(threads, shape.name, "DynamicQuantizeMatMul:error"),
          figure(threads, shape.name, "MatMulInteger:error"), figure(threads, shape.name, "QLinearMatMul:error"),
          figure(threads, shape.name, "MatMulInteger:wrong"), figure(threads, shape.name, "MatMulInteger/exact:wrong"));
  }
  return 0;
}
