/*
 * Picks one build of ggml's CPU kernels for this processor, loads it once per process and hands
 * out backends and thread pools from it. Entry points that need the kernels go through
 * load_cpu_backend, which does the work on the first call and returns the same status afterwards.
 * The choice is a name set earlier by load_cpu_variant, or else a timing, fresh or cached. Kernel
 * functions are then looked up by name in the loaded module.
 */
#include "compute/cpu_backend.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "compute/cpu_choice.hpp"
#include "platform/log/log.hpp"

namespace speech::compute {
namespace {

namespace log = talvorin::platform::log;
namespace fs = std::filesystem;

// The variants the build makes, so a log line can name the one loaded.
constexpr std::array<std::string_view, 14> kVariants{
    "x64",        "sse42",       "sandybridge", "ivybridge",  "piledriver", "haswell",   "skylakex",
    "cannonlake", "cascadelake", "icelake",     "cooperlake", "zen4",       "alderlake", "sapphirerapids"};

// How the variant loaded was chosen: timed on this processor now, read from the earlier timing's
// cache, or asked for by name.
enum class Chosen { Measured, Cached, Forced };

log::Token log_name(Chosen c) {
  switch (c) {
    case Chosen::Measured:
      return "measured";
    case Chosen::Cached:
      return "cached";
    case Chosen::Forced:
      return "forced";
  }
  return "unknown";
}

// Compares the name with each listed variant and builds the token from the list's own entry, so a
// name outside the list is logged as "unknown".
template <std::size_t... I>
log::Token variant_token(std::string_view name, std::index_sequence<I...>) {
  log::Token found{"unknown"};
  ((name == kVariants[I] ? (found = log::Token(kVariants[I]), true) : false) || ...);
  return found;
}

// State shared by the whole process. Apart from `forced`, the fields are written only during the
// single load, so they are read after load_cpu_backend has returned.
struct Loaded {
  std::once_flag once;
  std::mutex mutex;  // guards `forced` before the load
  std::optional<std::string> forced;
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
  // Asks the dynamic linker which file holds ggml_backend_load; canonical() then resolves symbolic
  // links, so the folder is that of the real file.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  std::error_code error;
  const fs::path library = fs::canonical(info.dli_fname, error);
  if (error) return std::nullopt;
  return library.parent_path();
}

log::Token token(std::string_view name) { return variant_token(name, std::make_index_sequence<kVariants.size()>{}); }

// Microseconds for the log, a product that did not run as -1.
std::int64_t micros(double seconds) { return std::isfinite(seconds) ? std::int64_t(std::llround(seconds * 1e6)) : -1; }

void log_timings(const cpu_choice::Choice& choice) {
  for (const auto& t : choice.timings) {
    log::info("cpu_backend_timing variant={} recogniser_us={} prompt_us={} token_us={} relative={}", token(t.name),
              micros(t.seconds[0]), micros(t.seconds[1]), micros(t.seconds[2]),
              cpu_choice::relative(t, choice.timings));
  }
}

void load(Loaded& state) {
  const auto folder = ggml_folder();
  if (!folder) {
    state.status = frames::Failure::runtime("the CPU kernels' folder cannot be found");
    return;
  }
  const std::vector<cpu_choice::Variant> variants = cpu_choice::runnable(*folder);
  if (variants.empty()) {
    log::error("cpu_backend_missing");
    state.status = frames::Failure::runtime("no CPU kernels for this processor are installed beside the worker");
    return;
  }
  const cpu_choice::Variant* chosen = nullptr;
  Chosen how = Chosen::Forced;
  // A forced name must match a runnable variant exactly. There is no fallback to another one, and
  // no timing takes place.
  if (state.forced) {
    for (const auto& v : variants)
      if (v.name == *state.forced) chosen = &v;
    if (chosen == nullptr) {
      log::error("cpu_backend_forced_missing");
      state.status = frames::Failure::runtime("the CPU kernels asked for are not installed or do not run here");
      return;
    }
  } else {
    const auto choice =
        cpu_choice::choose(variants, cpu_choice::cache_key(variants), cpu_choice::cache_file(), cpu_choice::measure);
    how = choice->source == cpu_choice::Source::Cached ? Chosen::Cached : Chosen::Measured;
    log_timings(*choice);
    for (const auto& v : variants)
      if (v.name == choice->name) chosen = &v;
  }
  // `chosen` points into `variants`, which lives until the end of this function; the name is
  // copied into the state below.
  state.reg = ggml_backend_load(chosen->module.c_str());
  if (state.reg == nullptr) {
    log::error("cpu_backend_load_failed");
    state.status = frames::Failure::runtime("the CPU kernels could not be loaded");
    return;
  }
  state.variant = chosen->name;
  log::info("cpu_backend variant={} score={} chosen={} highest_score={}", token(state.variant), chosen->score, how,
            token(variants.front().name));
}

template <typename Fn>
Fn cpu_function(const char* name) {
  auto& state = loaded();
  // Null after a failed load, and a name the module doesn't export also gives null, so callers
  // test the result before calling it.
  if (state.reg == nullptr) return nullptr;
  return reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(state.reg, name));
}

}  // namespace

frames::Status load_cpu_backend() {
  auto& state = loaded();
  // A failed load also counts as done: later calls return the stored failure and don't try again.
  std::call_once(state.once, [&] {
    std::lock_guard lock(state.mutex);
    load(state);
  });
  return state.status;
}

frames::Status load_cpu_variant(std::string_view name) {
  auto& state = loaded();
  {
    std::lock_guard lock(state.mutex);
    // The name counts only while nothing has loaded or failed. If "haswell" is already loaded,
    // asking for "zen4" changes nothing and fails at the comparison below, while asking for
    // "haswell" again succeeds.
    if (state.variant.empty() && state.status) state.forced = std::string(name);
  }
  TRY(load_cpu_backend());
  if (state.variant != name) return frames::Failure::runtime("other CPU kernels are already loaded");
  return frames::ok();
}

std::string cpu_variant() {
  auto& state = loaded();
  (void)load_cpu_backend();
  // Empty if the load failed.
  return state.variant;
}

frames::Result<ggml_backend_t> new_cpu_backend(int threads) {
  TRY(load_cpu_backend());
  ggml_backend_dev_t device = ggml_backend_reg_dev_get(loaded().reg, 0);
  ggml_backend_t backend = device ? ggml_backend_dev_init(device, nullptr) : nullptr;
  if (backend == nullptr) return frames::Failure::runtime("the CPU backend cannot start");
  // A count of zero or less becomes one thread. If the module lacks the function, the backend
  // keeps its own default.
  if (auto set_threads = cpu_function<ggml_backend_set_n_threads_t>("ggml_backend_set_n_threads"))
    set_threads(backend, std::max(1, threads));
  return backend;
}

void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data) {
  using SetAbort = void (*)(ggml_backend_t, ggml_abort_callback, void*);
  // Doesn't trigger a load itself: before one, or without this function in the module, the call
  // does nothing.
  if (auto set = cpu_function<SetAbort>("ggml_backend_set_abort_callback")) set(backend, callback, data);
}

// Returns null if the kernels can't be loaded or have no such function. The pool belongs to the
// caller, who gives it back through free_threadpool.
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
  // Accepts the null that new_threadpool may return, so callers need no check of their own.
  if (pool == nullptr) return;
  using Free = void (*)(ggml_threadpool*);
  if (auto release = cpu_function<Free>("ggml_threadpool_free")) release(pool);
}

}  // namespace speech::compute
