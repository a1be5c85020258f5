#include "compute/cpu_backend.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/log/log.hpp"

namespace speech::compute {
namespace {

namespace log = talvorin::platform::log;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "libggml-cpu-";
constexpr std::string_view kSuffix = ".so";

// The variants the build makes, so a log line can name the one loaded.
constexpr std::array<std::string_view, 14> kVariants{
    "x64",        "sse42",       "sandybridge", "ivybridge",  "piledriver", "haswell",   "skylakex",
    "cannonlake", "cascadelake", "icelake",     "cooperlake", "zen4",       "alderlake", "sapphirerapids"};

template <std::size_t... I>
log::Token variant_token(std::string_view name, std::index_sequence<I...>) {
  log::Token found{"unknown"};
  ((name == kVariants[I] ? (found = log::Token(kVariants[I]), true) : false) || ...);
  return found;
}

struct Loaded {
  std::once_flag once;
  frames::Status status = frames::ok();
  std::string variant;
  ggml_backend_reg_t reg = nullptr;
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

// The folder of the ggml library this process runs on: the variants are built and shipped beside
// it, and nothing from elsewhere (the working folder, the environment) is ever loaded.
std::optional<fs::path> ggml_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  std::error_code error;
  const fs::path library = fs::canonical(info.dli_fname, error);
  if (error) return std::nullopt;
  return library.parent_path();
}

// Each module's own score of this processor (0: it cannot run here); the highest wins.
int score_of(const fs::path& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return 0;
  using Score = int (*)();
  auto score = reinterpret_cast<Score>(dlsym(handle, "ggml_backend_score"));
  const int value = score ? score() : 0;
  dlclose(handle);
  return value;
}

void load(Loaded& state) {
  const auto folder = ggml_folder();
  if (!folder) {
    state.status = frames::Failure::runtime("the CPU kernels' folder cannot be found");
    return;
  }
  std::error_code error;
  fs::path best;
  int best_score = 0;
  for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || !it->is_regular_file(error)) continue;
    if (const int score = score_of(it->path()); score > best_score) {
      best_score = score;
      best = it->path();
    }
  }
  if (best.empty()) {
    log::error("cpu_backend_missing");
    state.status = frames::Failure::runtime("no CPU kernels for this processor are installed beside the worker");
    return;
  }
  state.reg = ggml_backend_load(best.c_str());
  if (state.reg == nullptr) {
    log::error("cpu_backend_load_failed");
    state.status = frames::Failure::runtime("the CPU kernels could not be loaded");
    return;
  }
  const std::string name = best.filename().string();
  state.variant = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  log::info("cpu_backend variant={} score={}",
            variant_token(state.variant, std::make_index_sequence<kVariants.size()>{}), best_score);
}

template <typename Fn>
Fn cpu_function(const char* name) {
  auto& state = loaded();
  if (state.reg == nullptr) return nullptr;
  return reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(state.reg, name));
}

}  // namespace

frames::Status load_cpu_backend() {
  auto& state = loaded();
  std::call_once(state.once, [&] { load(state); });
  return state.status;
}

std::string cpu_variant() {
  auto& state = loaded();
  (void)load_cpu_backend();
  return state.variant;
}

frames::Result<ggml_backend_t> new_cpu_backend(int threads) {
  TRY(load_cpu_backend());
  ggml_backend_dev_t device = ggml_backend_reg_dev_get(loaded().reg, 0);
  ggml_backend_t backend = device ? ggml_backend_dev_init(device, nullptr) : nullptr;
  if (backend == nullptr) return frames::Failure::runtime("the CPU backend cannot start");
  if (auto set_threads = cpu_function<ggml_backend_set_n_threads_t>("ggml_backend_set_n_threads"))
    set_threads(backend, std::max(1, threads));
  return backend;
}

void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data) {
  using SetAbort = void (*)(ggml_backend_t, ggml_abort_callback, void*);
  if (auto set = cpu_function<SetAbort>("ggml_backend_set_abort_callback")) set(backend, callback, data);
}

ggml_threadpool* new_threadpool(int threads) {
  if (!load_cpu_backend()) return nullptr;
  using New = ggml_threadpool* (*)(ggml_threadpool_params*);
  auto create = cpu_function<New>("ggml_threadpool_new");
  if (!create) return nullptr;
  ggml_threadpool_params params = ggml_threadpool_params_default(std::max(1, threads));
  // Between graphs the threads poll one round (131,072 pauses: a few milliseconds), long enough to
  // catch the next token's graph, then sleep; ggml's default is fifty rounds after every graph.
  params.poll = 1;
  return create(&params);
}

void free_threadpool(ggml_threadpool* pool) {
  if (pool == nullptr) return;
  using Free = void (*)(ggml_threadpool*);
  if (auto release = cpu_function<Free>("ggml_threadpool_free")) release(pool);
}

}  // namespace speech::compute
