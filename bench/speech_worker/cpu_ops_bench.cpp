// The CPU operations that went one value at a time, against the same operations of the CPU
// variants built without their vector forms (the baseline), in one run on one thread: the
// vocabulary model's two stride-two depthwise convolutions over a 10 s piece (80 mels, 256
// channels), the sigmoid of 16-bit values, the sigmoid of f32 values on the SSE4.2 and AVX
// variants, and concatenations of 16- and 8-bit values along dimensions 0 and 1. Each pair runs the
// baseline and ours one after the other (the first of the two alternating), 9 pairs by default
// (TALVORIN_BENCH_ROUNDS); printed are the medians of each side's time and of the pairs' ratios
// ours ÷ baseline, the one-minute load at the path's start and end, and whether the two sides'
// outputs are equal byte for byte (the sigmoids: how many values differ and by how many units in
// the last place at most).
//
//   TALVORIN_BENCH_BASELINE_CPU=<folder of the baseline's libggml-cpu-*.so> taskset -c N speech_worker_cpu_ops_bench
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/load_average.hpp"
#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

namespace fs = std::filesystem;

struct Module {
  ggml_backend_reg_t reg = nullptr;
  ggml_backend_t backend = nullptr;
};

// Each module loaded once, its one-thread backend kept for the run.
class Modules {
 public:
  Modules() = default;
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;
  ~Modules() {
    for (auto& [path, m] : opened_)
      if (m.backend != nullptr) ggml_backend_free(m.backend);
  }

  Module open(const fs::path& path) {
    if (auto it = opened_.find(path.string()); it != opened_.end()) return it->second;
    Module& m = opened_[path.string()];
    if (!fs::exists(path)) return m;
    m.reg = ggml_backend_load(path.c_str());
    if (m.reg == nullptr) return m;
    m.backend = ggml_backend_dev_init(ggml_backend_reg_dev_get(m.reg, 0), nullptr);
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(m.reg, "ggml_backend_set_n_threads"));
    if (m.backend != nullptr && set_threads != nullptr) set_threads(m.backend, 1);
    return m;
  }

 private:
  std::map<std::string, Module> opened_;
};

fs::path our_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::canonical(info.dli_fname).parent_path();
}

// One operation's graph with its inputs set, computed on either side.
class Operation {
 public:
  using Build = std::function<ggml_tensor*(ggml_context*, std::vector<ggml_tensor*>&)>;

  explicit Operation(const Build& build) {
    ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    context_ = ggml_init(params);
    std::vector<ggml_tensor*> inputs;
    out_ = build(context_, inputs);
    graph_ = ggml_new_graph(context_);
    ggml_build_forward_expand(graph_, out_);
    buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(context_, ggml_backend_cpu_buffer_type());
    std::mt19937 random(3);
    for (ggml_tensor* input : inputs) {
      std::vector<std::uint8_t> bytes(ggml_nbytes(input));
      if (input->type == GGML_TYPE_F32) {
        std::uniform_real_distribution<float> value(-6.0F, 6.0F);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
          const float v = value(random);
          std::memcpy(&bytes[i], &v, 4);
        }
      } else if (input->type == GGML_TYPE_F16) {
        std::uniform_real_distribution<float> value(-6.0F, 6.0F);
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
          const ggml_fp16_t v = ggml_fp32_to_fp16(value(random));
          std::memcpy(&bytes[i], &v, 2);
        }
      } else {
        std::uniform_int_distribution<int> byte(0, 255);
        for (auto& b : bytes) b = std::uint8_t(byte(random));
      }
      ggml_backend_tensor_set(input, bytes.data(), 0, bytes.size());
    }
  }
  ~Operation() {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Seconds per computation, over enough repetitions to take about 50 ms.
  double time(ggml_backend_t backend, int repetitions) const {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; ++i) ggml_backend_graph_compute(backend, graph_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repetitions;
  }

  std::vector<std::uint8_t> output(ggml_backend_t backend) const {
    ggml_backend_graph_compute(backend, graph_);
    std::vector<std::uint8_t> bytes(ggml_nbytes(out_));
    ggml_backend_tensor_get(out_, bytes.data(), 0, bytes.size());
    return bytes;
  }

  ggml_type type() const { return out_->type; }

 private:
  ggml_context* context_ = nullptr;
  ggml_tensor* out_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "equal", or for 16- and 32-bit floats how many values differ and by how many units at most.
std::string compare(ggml_type type, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a == b) return "equal";
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) return "DIFFERENT";
  const std::size_t size = type == GGML_TYPE_F32 ? 4 : 2;
  std::size_t differ = 0;
  std::int64_t most = 0;
  for (std::size_t i = 0; i < a.size(); i += size) {
    std::int64_t x = 0, y = 0;
    std::memcpy(&x, &a[i], size);
    std::memcpy(&y, &b[i], size);
    if (x != y) ++differ;
    most = std::max(most, std::abs(x - y));
  }
  char text[96];
  std::snprintf(text, sizeof text, "%zu of %zu differ, at most %lld ulp", differ, a.size() / size,
                static_cast<long long>(most));
  return text;
}

struct Path {
  const char* name;
  std::string variant;  // empty: the variant the worker loads
  Operation::Build build;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* baseline_env = std::getenv("TALVORIN_BENCH_BASELINE_CPU");
  if (baseline_env == nullptr || !speech::compute::load_cpu_backend()) {
    std::printf("set TALVORIN_BENCH_BASELINE_CPU to the folder of the baseline's CPU variants\n");
    return 1;
  }
  const fs::path baseline_folder = baseline_env;
  const fs::path ours_folder = our_folder();
  const char* rounds_env = std::getenv("TALVORIN_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 9;
  const std::string loaded = speech::compute::cpu_variant();

  auto conv = [](std::int64_t bands, std::int64_t frames) {
    return [=](ggml_context* c, std::vector<ggml_tensor*>& inputs) {
      ggml_tensor* k = ggml_new_tensor_4d(c, GGML_TYPE_F32, 3, 3, 1, 256);
      ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, bands, frames, 256, 1);
      inputs = {k, x};
      return ggml_conv_2d_dw_direct(c, k, x, 2, 2, 1, 1, 1, 1);
    };
  };
  auto sigmoid = [](ggml_type type) {
    return [=](ggml_context* c, std::vector<ggml_tensor*>& inputs) {
      ggml_tensor* x = ggml_new_tensor_2d(c, type, 1024, 256);
      inputs = {x};
      return ggml_sigmoid(c, x);
    };
  };
  auto concat = [](ggml_type type, int dim) {
    return [=](ggml_context* c, std::vector<ggml_tensor*>& inputs) {
      ggml_tensor* a = ggml_new_tensor_2d(c, type, 512, 256);
      ggml_tensor* b = ggml_new_tensor_2d(c, type, dim == 0 ? 64 : 512, dim == 0 ? 256 : 64);
      inputs = {a, b};
      return ggml_concat(c, a, b, dim);
    };
  };
  const Path paths[] = {
      {"depthwise 3x3 stride 2, 40 bands x 500 frames x 256", "", conv(40, 500)},
      {"depthwise 3x3 stride 2, 20 bands x 250 frames x 256", "", conv(20, 250)},
      {"sigmoid f16, 1024 x 256", "", sigmoid(GGML_TYPE_F16)},
      {"sigmoid f32, 1024 x 256", "sse42", sigmoid(GGML_TYPE_F32)},
      {"sigmoid f32, 1024 x 256", "sandybridge", sigmoid(GGML_TYPE_F32)},
      {"concat f16 dim 0, 512+64 x 256", "", concat(GGML_TYPE_F16, 0)},
      {"concat f16 dim 1, 512 x 256+64", "", concat(GGML_TYPE_F16, 1)},
      {"concat i8 dim 0, 512+64 x 256", "", concat(GGML_TYPE_I8, 0)},
      {"concat i8 dim 1, 512 x 256+64", "", concat(GGML_TYPE_I8, 1)},
  };

  Modules modules;
  std::printf("one thread, %d pairs each; ours: %s, baseline: %s\n", rounds, ours_folder.c_str(),
              baseline_folder.c_str());
  std::printf("%-52s %-12s %11s %11s %9s %11s  %s\n", "path", "variant", "baseline us", "ours us", "ours/base", "load",
              "outputs");
  for (const Path& path : paths) {
    const std::string variant = path.variant.empty() ? loaded : path.variant;
    const std::string file = "libggml-cpu-" + variant + ".so";
    const Module base = modules.open(baseline_folder / file);
    const Module ours = modules.open(ours_folder / file);
    if (base.backend == nullptr || ours.backend == nullptr) {
      std::printf("%-52s %-12s not run: a side's module is missing or does not start\n", path.name, variant.c_str());
      continue;
    }
    Operation op(path.build);
    const double start_load = talvorin::bench::load_average();
    // Repetitions for about 50 ms on the baseline.
    const double once = op.time(base.backend, 1);
    const int repetitions = std::clamp(int(0.05 / std::max(once, 1e-9)), 1, 100000);
    std::vector<double> base_times, our_times, ratios;
    for (int round = 0; round < rounds; ++round) {
      double b = 0, o = 0;
      if (round % 2 == 0) {
        b = op.time(base.backend, repetitions);
        o = op.time(ours.backend, repetitions);
      } else {
        o = op.time(ours.backend, repetitions);
        b = op.time(base.backend, repetitions);
      }
      base_times.push_back(b);
      our_times.push_back(o);
      ratios.push_back(o / b);
    }
    char load[32];
    std::snprintf(load, sizeof load, "%.1f-%.1f", start_load, talvorin::bench::load_average());
    std::printf("%-52s %-12s %11.1f %11.1f %9.3f %11s  %s\n", path.name, variant.c_str(), median(base_times) * 1e6,
                median(our_times) * 1e6, median(ratios), load,
                compare(op.type(), op.output(base.backend), op.output(ours.backend)).c_str());
  }
  return 0;
}
