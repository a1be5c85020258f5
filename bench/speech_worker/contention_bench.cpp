// The engines beside other programs' work: each path alone, then beside k busy threads (a spinning
// loop of this bench's own, in a child process, each thread pinned to one of the cores this run may
// use, the first k of them), for k in TALVORIN_BENCH_BUSY (0,1,2,4). The paths:
// - reading: the generator reading a prompt of TALVORIN_BENCH_PROMPT_TOKENS (2,048) in its steps;
// - writing: the generator writing TALVORIN_BENCH_GENERATED (128) tokens freely after a short prompt;
// - recogniser: the final recogniser on 60 s of speech-like audio (one window at a time, every core);
// - dictation: ten windows of the live geometry (46 frames, 3.7 s) through the window decoder;
// - and, beside the language-model rows, llama.cpp's llama-bench built its default way
//   (TALVORIN_LLAMA_BENCH_UPSTREAM; skipped unset) reading and writing under the same competition
//   on as many threads: TALVORIN_BENCH_PEER_PROMPT_TOKENS (512) and TALVORIN_BENCH_PEER_GENERATED
//   (32) tokens, its spinning threads take minutes for more beside busy ones, its times scaled to
//   our token counts by its rates (a shorter prompt reads faster a token: the peer's side is
//   favoured).
// The language model is a random-weight one in the shipped hybrid layout at the shipped size
// (TALVORIN_BENCH_LAYOUT=qwen35 for the 590 M one; TALVORIN_BENCH_MODEL_DIR keeps its file between
// runs), the recogniser a random-weight Parakeet model of real width (TALVORIN_BENCH_ENCODER_LAYERS:
// 24 shipped, 2 unset). TALVORIN_BENCH_ROUNDS rounds (3) take turns over every row, so each row
// meets the machine's load at several moments; the medians are printed at the end, each as a ratio
// to its own path's quiet median beside the goal 1.25 × n / (n − k), with the load beside it.
// TALVORIN_BENCH_PATHS picks paths (comma-separated names above, "upstream" for the peer).
// Read the ratios, not the times.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/speech_worker/llama_bench_run.hpp"
#include "bench/support/load_average.hpp"
#include "compute/free_cores.hpp"
#include "language/language_model_generator.hpp"
#include "parakeet_bench.hpp"
#include "recognition/parakeet_recognizer.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace speech::language;

using speech::compute::allowed_cores;

// The competitor: `count` threads spinning, each pinned to one of the first cores allowed.
[[noreturn]] void spin(int count) {
  // Ends with the bench, however it ends: a bench killed by the system would otherwise leave it
  // spinning beside every later run.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(0);
  const auto cores = allowed_cores();
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([core = cores[std::size_t(i) % cores.size()]] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      volatile std::uint64_t sink = 0;
      for (;;) sink = sink + 1;
    });
  }
  threads.clear();  // never returns: the threads spin until the process is killed
  std::_Exit(0);
}

// A child process of this program spinning `count` threads until it is dropped.
class Busy {
 public:
  explicit Busy(int count) {
    if (count <= 0) return;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--busy=" + std::to_string(count);
    char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), nullptr};
    if (::posix_spawn(&child_, self.c_str(), nullptr, nullptr, argv, environ) != 0) child_ = -1;
    // As a laptop's browser is: already running when the request comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Busy() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  pid_t child_ = -1;
};

int env_count(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::vector<int> busy_counts() {
  std::vector<int> out;
  const char* text = std::getenv("TALVORIN_BENCH_BUSY");
  std::string list = text ? text : "0,1,2,4";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    if (end > at) out.push_back(std::atoi(list.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return out;
}

bool wanted_path(std::string_view name) {
  const char* text = std::getenv("TALVORIN_BENCH_PATHS");
  if (text == nullptr) return true;
  const std::string list = std::string(",") + text + ",";
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

struct LanguageModel {
  LanguageModel() {
    if (const char* kept = std::getenv("TALVORIN_BENCH_MODEL_DIR")) {
      folder = kept;
      keep = true;
    } else {
      folder = fs::temp_directory_path() / ("talvorin-contention-bench-" + std::to_string(::getpid()));
    }
    const char* layout = std::getenv("TALVORIN_BENCH_LAYOUT");
    const bool small = layout != nullptr && std::string_view(layout) == "qwen35";
    const auto shape = speech::testing::shipped_layout(small);
    std::printf("language model: qwen35 layout, %s\n", small ? "590 M (TALVORIN_BENCH_LAYOUT=qwen35)" : "the shipped size (4 B)");
    if (!keep || !fs::exists(file())) speech::testing::write_tiny_model(folder, shape);
    LanguageModelSettings s;
    s.threads = int(allowed_cores().size());
    s.prefill_step = 512;
    s.context_tokens = 8192;
    s.physical_memory_bytes = 32ULL << 30;
    generator = *LanguageModelGenerator::load(folder.string(), "", s);
    int lines = 8;
    const int wanted = env_count("TALVORIN_BENCH_PROMPT_TOKENS", 2048);
    while (int(generator->prompt_tokens(prompt_text(lines))->size()) < wanted) lines += 4;
    prompt = prompt_text(lines);
  }
  ~LanguageModel() {
    generator.reset();
    std::error_code ec;
    if (!keep) fs::remove_all(folder, ec);
  }
  // Not a draft's prompt, whose instruction part would be restored from its kept state: read in full.
  static std::string prompt_text(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "L" + std::to_string(i) + " C: I slept badly and worried about work.\n";
    return text + "<output-format>\nJSON\n";
  }
  fs::path file() const { return folder / "model.gguf"; }
  fs::path folder;
  bool keep = false;
  std::string prompt;
  std::shared_ptr<LanguageModelGenerator> generator;
};

LanguageModel& language_model() {
  static LanguageModel instance;
  return instance;
}

struct Recogniser {
  Recogniser() {
    auto loaded = speech::recognition::load_parakeet_file(speech::bench::model().file(),
                                                          {.threads = int(allowed_cores().size())});
    if (!loaded) {
      std::fprintf(stderr, "the recogniser's model did not load\n");
      std::abort();
    }
    models = *loaded;
    auto made = models->make_recognizer(1);
    recognizer = std::move(*made);
    window = *models->window_decoder();
  }
  std::shared_ptr<speech::recognition::ParakeetModels> models;
  std::unique_ptr<speech::recognition::FinalRecognizer> recognizer;
  std::shared_ptr<speech::recognition::WindowDecoder> window;
  std::vector<float> minute = speech::bench::speech_like(60);
};

Recogniser& recogniser() {
  static Recogniser instance;
  return instance;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds for one run of a path; negative when it failed.
double reading() {
  auto& m = language_model();
  speech::frames::request::GenerateSummary p;
  p.max_tokens = 1;
  const auto result = m.generator->generate(m.prompt, p, {}, {});
  return result && result->prefill_ms > 0 ? double(result->prefill_ms) / 1e3 : -1;
}

double writing() {
  speech::frames::request::GenerateSummary p;
  p.max_tokens = std::uint64_t(env_count("TALVORIN_BENCH_GENERATED", 128));
  const auto result = language_model().generator->generate("Hello.", p, {}, {});
  return result && result->decode_ms > 0 ? double(result->decode_ms) / 1e3 : -1;
}

double whole_buffer() {
  auto& r = recogniser();
  const auto start = Clock::now();
  return r.recognizer->recognize(r.minute, {}, {}) ? seconds_since(start) : -1;
}

double dictation() {
  auto& r = recogniser();
  const std::size_t samples = std::size_t(46 * r.window->samples_per_frame());
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    const std::span<const float> window(r.minute.data() + std::size_t(i) * samples, samples);
    if (!r.window->decode(window, {})) return -1;
  }
  return seconds_since(start);
}

// llama-bench's seconds for as many tokens as our rows: its rates turned into times.
double upstream(bool reading_row) {
  const auto program = speech::bench::upstream_llama_bench_program();
  auto& m = language_model();
  const auto tokens = std::int64_t(m.generator->prompt_tokens(m.prompt)->size());
  const auto generated = std::int64_t(env_count("TALVORIN_BENCH_GENERATED", 128));
  const auto rates =
      speech::bench::run_llama_bench({.model = m.file(),
                                      .threads = std::int32_t(allowed_cores().size()),
                                      .prompt_tokens = reading_row ? env_count("TALVORIN_BENCH_PEER_PROMPT_TOKENS", 512) : 0,
                                      .generated_tokens = reading_row ? 0 : env_count("TALVORIN_BENCH_PEER_GENERATED", 32),
                                      .batch = 512,
                                      .micro_batch = 512},
                                     program);
  const double rate = reading_row ? rates.pp : rates.tg;
  return rate > 0 ? double(reading_row ? tokens : generated) / rate : -1;
}

struct Path {
  std::string name;
  double (*run)();
};

double upstream_reading() { return upstream(true); }
double upstream_writing() { return upstream(false); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--busy=")) spin(std::atoi(argv[1] + 7));
  ::setenv("TALVORIN_BENCH_BLANK_BIAS", "0", 0);
  const int n = int(allowed_cores().size());
  std::vector<Path> paths;
  if (wanted_path("reading")) paths.push_back({"reading", reading});
  if (wanted_path("writing")) paths.push_back({"writing", writing});
  const bool peer = !speech::bench::upstream_llama_bench_program().empty() && wanted_path("upstream");
  if (peer && wanted_path("reading")) paths.push_back({"upstream reading", upstream_reading});
  if (peer && wanted_path("writing")) paths.push_back({"upstream writing", upstream_writing});
  if (wanted_path("recogniser")) paths.push_back({"recogniser", whole_buffer});
  if (wanted_path("dictation")) paths.push_back({"dictation", dictation});
  // Loads and warms each path before any timing: files written, weights read, states allocated.
  for (const auto& p : paths)
    if (!p.name.starts_with("upstream") && p.run() < 0) {
      std::fprintf(stderr, "%s failed\n", p.name.c_str());
      return 1;
    }
  const auto counts = busy_counts();
  const int rounds = env_count("TALVORIN_BENCH_ROUNDS", 3);
  std::map<std::pair<std::string, int>, std::vector<double>> seconds, loads;
  for (int round = 0; round < rounds; ++round) {
    for (const int k : counts) {
      Busy busy(k);
      for (const auto& p : paths) {
        const double load = talvorin::bench::load_average();
        const double s = p.run();
        // The threads our language model's last decode call ran on.
        const bool ours_lm = p.name == "reading" || p.name == "writing";
        std::printf("round %d  %-17s busy %d  %8.3f s  load %.1f", round + 1, p.name.c_str(), k, s, load);
        if (ours_lm) std::printf("  (%d threads)", language_model().generator->context_threads());
        std::printf("\n");
        std::fflush(stdout);
        if (s < 0) continue;
        seconds[{p.name, k}].push_back(s);
        loads[{p.name, k}].push_back(load);
      }
    }
  }
  std::printf("\nn = %d cores (this run's affinity), %d rounds, medians; ratio = time beside k busy threads / the "
              "same path's quiet time; goal 1.25 x n/(n-k)\n",
              n, rounds);
  for (const auto& p : paths) {
    const double quiet = median(seconds[{p.name, 0}]);
    for (const int k : counts) {
      const double s = median(seconds[{p.name, k}]);
      const double goal = k < n ? 1.25 * double(n) / double(n - k) : 0;
      const double ratio = quiet > 0 ? s / quiet : 0;
      std::printf("%-17s busy %d  %8.3f s  ratio %6.2f  goal %5.2f  %s  load %.1f\n", p.name.c_str(), k, s, ratio, goal,
                  k == 0 ? "    " : ratio <= goal ? "met " : "MISS", median(loads[{p.name, k}]));
    }
  }
  // Ours against the peer under the same competition: its time over ours (above 1: ours faster).
  for (const char* row : {"reading", "writing"}) {
    const std::string peer_name = std::string("upstream ") + row;
    for (const int k : counts) {
      const double ours = median(seconds[{row, k}]), theirs = median(seconds[{peer_name, k}]);
      if (ours > 0 && theirs > 0)
        std::printf("%-8s busy %d  upstream llama-bench %.3f s / ours %.3f s = %.2f\n", row, k, theirs, ours,
                    theirs / ours);
    }
  }
  return 0;
}
