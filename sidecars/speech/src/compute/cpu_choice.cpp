#include "compute/cpu_choice.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace speech::compute::cpu_choice {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "libggml-cpu-";
constexpr std::string_view kSuffix = ".so";
constexpr double kNotRun = std::numeric_limits<double>::infinity();
// A variant this many times slower than the best so far on its first run (which also warms it up)
// has lost: it is not run again, so the baseline variants cost one run each.
constexpr double kHopeless = 3.0;
constexpr int kRuns = 3;
// A cache file is a line per variant at most; anything larger is not one.
constexpr std::uintmax_t kLargestCache = 64 * 1024;

struct Product {
  ggml_type type;
  std::int64_t k, n, m;  // a k x n weight matrix times m rows of k values
  int repeats;           // computed this many times a run
};

// One thread's worth of each, a millisecond or two on a fast variant. The recogniser's encoder
// feed-forward over a window's 375 frames (Q8_0), a prompt step of the language model's layers at
// the shipped width (Q4_K), and the same layers writing a token (one row).
constexpr std::array<Product, kProducts> kShapes{{
    {GGML_TYPE_Q8_0, 1024, 512, 375, 1},
    {GGML_TYPE_Q4_K, 2560, 512, 64, 1},
    {GGML_TYPE_Q4_K, 2560, 2048, 1, 8},
}};
// Each product weighs its share of the worker's work on these kernels: the recogniser's most (a
// session's transcript, live words and dictation), reading a prompt next, writing a token least
// (it waits on memory more than on the kernels; this one fits in the caches).
constexpr std::array<double, kProducts> kWeights{0.6, 0.3, 0.1};

// Each product's inputs, the same bytes for every variant.
struct Inputs {
  std::array<std::vector<std::uint8_t>, kProducts> weights;
  std::array<std::vector<float>, kProducts> activations;
};

int score_of(const fs::path& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return 0;
  using Score = int (*)();
  auto score = reinterpret_cast<Score>(dlsym(handle, "ggml_backend_score"));
  const int value = score ? score() : 0;
  dlclose(handle);
  return value;
}

// Random bytes of `type` with every block's scales set to a small normal value, so the products
// are of ordinary numbers whatever the bytes; quantising real values would cost more than the run.
std::vector<std::uint8_t> weight_bytes(ggml_type type, std::int64_t k, std::int64_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(ggml_row_size(type, k) * std::size_t(n));
  for (auto& b : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = std::uint8_t(seed >> 24);
  }
  const std::size_t block = ggml_type_size(type);
  // Q8_0 starts each block with its scale, Q4_K with its scale and its minimum's scale (f16).
  const int scales = type == GGML_TYPE_Q4_K ? 2 : 1;
  const ggml_fp16_t small = ggml_fp32_to_fp16(1.0F / 256);
  for (std::size_t at = 0; at + block <= bytes.size(); at += block)
    for (int s = 0; s < scales; ++s)
      std::memcpy(bytes.data() + at + std::size_t(s) * sizeof small, &small, sizeof small);
  return bytes;
}

// The buffer type the loaders would give a weight on this device: the first extra type (a
// repacked layout) that runs its product, else the device's own.
ggml_backend_buffer_type_t weight_buffer_type(ggml_backend_reg_t reg, ggml_backend_dev_t device, ggml_tensor* w,
                                              std::int64_t rows) {
  auto* extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
  for (ggml_backend_buffer_type_t* it = extra ? extra(device) : nullptr; it && *it; ++it) {
    ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* scratch = ggml_init(params);
    ggml_tensor* product = ggml_mul_mat(scratch, w, ggml_new_tensor_2d(scratch, GGML_TYPE_F32, w->ne[0], rows));
    w->buffer = ggml_backend_buft_alloc_buffer(*it, 0);
    const bool supported = w->buffer != nullptr && ggml_backend_dev_supports_op(device, product);
    if (w->buffer != nullptr) ggml_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    ggml_free(scratch);
    if (supported) return *it;
  }
  return ggml_backend_dev_buffer_type(device);
}

// ggml's log silenced while the variants are timed (it writes a line for every repacked weight),
// then given back to whoever had it.
class QuietLog {
 public:
  QuietLog() {
    ggml_log_get(&callback_, &data_);
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  ~QuietLog() { ggml_log_set(callback_, data_); }

 private:
  ggml_log_callback callback_ = nullptr;
  void* data_ = nullptr;
};

// One variant's module opened on its own, its one-thread backend, and each product's graph with
// its weights in the buffers that variant prefers; all released in reverse order.
class Bench {
 public:
  Bench(const Variant& variant, const Inputs& inputs) {
    handle_ = dlopen(variant.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    auto init = reinterpret_cast<ggml_backend_reg_t (*)()>(dlsym(handle_, "ggml_backend_init"));
    reg_ = init ? init() : nullptr;
    ggml_backend_dev_t device =
        reg_ && ggml_backend_reg_dev_count(reg_) > 0 ? ggml_backend_reg_dev_get(reg_, 0) : nullptr;
    if (device == nullptr) return;
    backend_ = ggml_backend_dev_init(device, nullptr);
    if (backend_ == nullptr) return;
    if (auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(reg_, "ggml_backend_set_n_threads")))
      set_threads(backend_, 1);
    for (std::size_t p = 0; p < kProducts; ++p) {
      if (!build(device, p, inputs)) return;
    }
    ready_ = true;
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    for (auto& g : graphs_) {
      for (ggml_backend_buffer_t b : g.buffers) ggml_backend_buffer_free(b);
      if (g.weights != nullptr) ggml_free(g.weights);
      if (g.context != nullptr) ggml_free(g.context);
    }
    if (backend_ != nullptr) ggml_backend_free(backend_);
    // The module stays open: its extra buffer types are made once and never freed, and would be
    // lost with it. The variant loaded later opens the same copy again.
  }

  bool ready() const { return ready_; }

  // Seconds for one run of product `p` (its repeats); infinite when it fails.
  double time(std::size_t p) {
    const auto start = Clock::now();
    for (int r = 0; r < kShapes[p].repeats; ++r)
      if (ggml_backend_graph_compute(backend_, graphs_[p].graph) != GGML_STATUS_SUCCESS) return kNotRun;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  struct Graph {
    ggml_context* weights = nullptr;  // the weight alone, in the buffer type it prefers
    ggml_context* context = nullptr;  // the activations, the product and its graph
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_backend_buffer_t> buffers;
  };

  bool build(ggml_backend_dev_t device, std::size_t p, const Inputs& inputs) {
    const Product& shape = kShapes[p];
    Graph& g = graphs_.emplace_back();
    ggml_init_params params{4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    g.context = ggml_init(params);
    g.weights = ggml_init(params);
    if (g.context == nullptr || g.weights == nullptr) return false;
    ggml_tensor* w = ggml_new_tensor_2d(g.weights, shape.type, shape.k, shape.n);
    ggml_tensor* x = ggml_new_tensor_2d(g.context, GGML_TYPE_F32, shape.k, shape.m);
    ggml_tensor* out = ggml_mul_mat(g.context, w, x);
    g.graph = ggml_new_graph(g.context);
    ggml_build_forward_expand(g.graph, out);
    ggml_backend_buffer_t weight_buffer =
        ggml_backend_alloc_ctx_tensors_from_buft(g.weights, weight_buffer_type(reg_, device, w, shape.m));
    ggml_backend_buffer_t data_buffer =
        ggml_backend_alloc_ctx_tensors_from_buft(g.context, ggml_backend_dev_buffer_type(device));
    const bool allocated = weight_buffer != nullptr && data_buffer != nullptr;
    if (weight_buffer != nullptr) g.buffers.push_back(weight_buffer);
    if (data_buffer != nullptr) g.buffers.push_back(data_buffer);
    if (allocated) {
      ggml_backend_tensor_set(w, inputs.weights[p].data(), 0, inputs.weights[p].size());
      ggml_backend_tensor_set(x, inputs.activations[p].data(), 0, inputs.activations[p].size() * sizeof(float));
    }
    return allocated;
  }

  void* handle_ = nullptr;
  ggml_backend_reg_t reg_ = nullptr;
  ggml_backend_t backend_ = nullptr;
  std::vector<Graph> graphs_;
  bool ready_ = false;
};

// The GNU build id of an ELF file, as hex; empty when it has none or cannot be read.
std::string build_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 64)
    return {};
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  in.seekg(std::streamoff(header.e_phoff));
  if (!in.read(reinterpret_cast<char*>(segments.data()), std::streamsize(segments.size() * sizeof(Elf64_Phdr))))
    return {};
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE || segment.p_filesz > 65536) continue;
    std::vector<char> notes(segment.p_filesz);
    in.seekg(std::streamoff(segment.p_offset));
    if (!in.read(notes.data(), std::streamsize(notes.size()))) return {};
    const std::size_t align = segment.p_align == 8 ? 8 : 4;
    auto up = [align](std::size_t v) { return (v + align - 1) / align * align; };
    for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
      Elf64_Nhdr note{};
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      const std::size_t desc_at = name_at + up(note.n_namesz);
      if (desc_at + note.n_descsz > notes.size()) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string id;
        for (std::size_t i = 0; i < note.n_descsz; ++i) {
          const auto byte = std::uint8_t(notes[desc_at + i]);
          id += kHex[byte >> 4];
          id += kHex[byte & 15];
        }
        return id;
      }
      at = desc_at + up(note.n_descsz);
    }
  }
  return {};
}

// A file's build: its build id, else its size and modification time.
std::string build_of(const fs::path& file) {
  if (std::string id = build_id(file); !id.empty()) return id;
  std::error_code error;
  const auto size = fs::file_size(file, error);
  const auto written = fs::last_write_time(file, error);
  if (error) return "unknown";
  return std::to_string(size) + "@" + std::to_string(written.time_since_epoch().count());
}

// The first processor's identity and the features the kernel reports for it.
std::string processor_identity() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, out;
  while (std::getline(in, line) && !line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string field = line.substr(0, colon);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
    if (field == "vendor_id" || field == "cpu family" || field == "model" || field == "model name" ||
        field == "stepping" || field == "flags" || field == "Features" || field == "CPU implementer" ||
        field == "CPU part")
      out += field + "=" + line.substr(std::min(line.size(), colon + 2)) + ";";
  }
  return out;
}

std::optional<std::string> cached_variant(const fs::path& file, std::string_view key) {
  std::error_code error;
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kLargestCache || error) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto stored_key = json.find("key");
  const auto variant = json.find("variant");
  if (stored_key == json.end() || variant == json.end() || !stored_key->is_string() || !variant->is_string() ||
      stored_key->get_ref<const std::string&>() != key)
    return std::nullopt;
  return variant->get<std::string>();
}

// Written whole under a name of this process's, then renamed over the old: a reader sees the old
// file or the new one, never part of one.
void store(const fs::path& file, std::string_view key, const Choice& choice) {
  nlohmann::ordered_json json{{"key", key}, {"variant", choice.name}};
  nlohmann::ordered_json seconds = nlohmann::ordered_json::object();
  for (const Timing& t : choice.timings) {
    nlohmann::ordered_json row = nlohmann::ordered_json::array();
    for (const double s : t.seconds) row.push_back(std::isfinite(s) ? nlohmann::ordered_json(s) : nullptr);
    seconds[t.name] = row;
  }
  json["seconds"] = seconds;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return;
  const fs::path temporary = file.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json.dump() << '\n';
    if (!out.flush()) {
      out.close();
      fs::remove(temporary, error);
      return;
    }
  }
  fs::rename(temporary, file, error);
  if (error) fs::remove(temporary, error);
}

}  // namespace

std::vector<Variant> runnable(const fs::path& folder) {
  std::vector<Variant> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || !it->is_regular_file(error)) continue;
    if (const int score = score_of(it->path()); score > 0)
      found.push_back({name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()), it->path(), score});
  }
  std::ranges::stable_sort(found, [](const Variant& a, const Variant& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });
  return found;
}

namespace {

// `relative` over the first `products` products only, each of the rest counted as the best.
double relative_over(const Timing& timing, std::span<const Timing> all, std::size_t products) {
  double log_sum = 0;
  for (std::size_t p = 0; p < products; ++p) {
    double best = kNotRun;
    for (const Timing& t : all) best = std::min(best, t.seconds[p]);
    if (!std::isfinite(timing.seconds[p]) || !(timing.seconds[p] > 0) || !(best > 0)) return kNotRun;
    log_sum += kWeights[p] * std::log(timing.seconds[p] / best);
  }
  return std::exp(log_sum);
}

}  // namespace

double relative(const Timing& timing, std::span<const Timing> all) { return relative_over(timing, all, kProducts); }

std::optional<std::size_t> fastest(std::span<const Timing> timings) {
  std::optional<std::size_t> best;
  double best_relative = kNotRun;
  for (std::size_t i = 0; i < timings.size(); ++i) {
    const double r = relative(timings[i], timings);
    if (std::isfinite(r) && r < best_relative) {
      best = i;
      best_relative = r;
    }
  }
  return best;
}

std::vector<Timing> measure(std::span<const Variant> variants) {
  const QuietLog quiet;
  // Every variant's first run, then the runs that count in rounds over all the variants still in
  // the race: a spell of other work on the machine falls on each of them alike.
  Inputs inputs;
  for (std::size_t p = 0; p < kProducts; ++p) {
    const Product& shape = kShapes[p];
    inputs.weights[p] = weight_bytes(shape.type, shape.k, shape.n, 0x9E3779B97F4A7C15ULL + p);
    auto& x = inputs.activations[p];
    x.resize(std::size_t(shape.k * shape.m));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 2654435761U % 2001) - 1000) / 1000;
  }
  std::vector<Timing> timings;
  std::vector<std::unique_ptr<Bench>> racing;
  for (const Variant& variant : variants) {
    Timing& timing = timings.emplace_back(Timing{variant.name, {}});
    timing.seconds.fill(kNotRun);
    auto bench = std::make_unique<Bench>(variant, inputs);
    if (!bench->ready()) {
      racing.emplace_back();
      continue;
    }
    // The first run also fills the caches and lays out the activations: the best of the later
    // ones counts, unless the first already lost, the other products then left unrun.
    for (std::size_t p = 0; p < kProducts && bench; ++p) {
      timing.seconds[p] = bench->time(p);
      if (timings.size() > 1 && !(relative_over(timing, timings, p + 1) < kHopeless)) bench.reset();
    }
    racing.push_back(std::move(bench));
  }
  std::vector<std::array<double, kProducts>> best(timings.size());
  for (auto& b : best) b.fill(kNotRun);
  for (int run = 0; run < kRuns; ++run)
    for (std::size_t v = 0; v < racing.size(); ++v)
      if (racing[v])
        for (std::size_t p = 0; p < kProducts; ++p) best[v][p] = std::min(best[v][p], racing[v]->time(p));
  for (std::size_t v = 0; v < racing.size(); ++v)
    if (racing[v]) timings[v].seconds = best[v];
  return timings;
}

std::string cache_key(std::span<const Variant> variants) {
  std::string key = "processor:" + processor_identity() + "program:" + build_of("/proc/self/exe");
  for (const Variant& v : variants) key += ";" + v.name + "=" + build_of(v.module);
  return key;
}

std::optional<fs::path> cache_file() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / ".cache" / "app.talvorin.speech" / "cpu-variant.json";
}

std::optional<Choice> choose(std::span<const Variant> variants, std::string_view key,
                             const std::optional<fs::path>& file, const Measure& measure) {
  if (variants.empty()) return std::nullopt;
  if (file) {
    if (const auto cached = cached_variant(*file, key)) {
      // Only a name among the variants found here is taken: the file never names a module to load.
      if (std::ranges::any_of(variants, [&](const Variant& v) { return v.name == *cached; }))
        return Choice{*cached, Source::Cached, {}};
    }
  }
  Choice choice{variants.front().name, Source::Measured, measure(variants)};
  if (const auto best = fastest(choice.timings)) choice.name = choice.timings[*best].name;
  if (file) store(*file, key, choice);
  return choice;
}

}  // namespace speech::compute::cpu_choice
