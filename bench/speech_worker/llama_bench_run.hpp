// llama.cpp's own llama-bench, the baseline the language-model benches are read against: one run
// of it as a child process on a model file, one repetition, its prompt-reading (pp) and generation
// (tg) rates read from its JSON lines. The program is built only on request
// (`cmake --build <dir> --target llama-bench`); a bench using this defines TALVORIN_LLAMA_BENCH as
// its path. Runs on the caller's thread and blocks until the child exits. The same tool built the way
// llama.cpp builds it by default (bench/llama_upstream/build) is a second baseline, run when
// TALVORIN_LLAMA_BENCH_UPSTREAM names it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

namespace speech::bench {

inline std::filesystem::path llama_bench_program() { return std::filesystem::path(TALVORIN_LLAMA_BENCH); }

// Empty when not asked for.
inline std::filesystem::path upstream_llama_bench_program() {
  const char* path = std::getenv("TALVORIN_LLAMA_BENCH_UPSTREAM");
  return path != nullptr ? std::filesystem::path(path) : std::filesystem::path();
}

struct LlamaBenchRun {
  std::filesystem::path model;
  std::int32_t threads = 1;  // the threads our own context really decodes with
  std::int64_t prompt_tokens = 0;
  std::int64_t generated_tokens = 0;
  // Tokens already in the context before generating, as a turn's prompt is.
  std::int64_t depth_tokens = 0;
  // Tokens per decode call and per compute step; 0: llama-bench's own defaults.
  std::int64_t batch = 0;
  std::int64_t micro_batch = 0;
};

// Tokens per second; zeros when a figure is missing or the run failed.
struct LlamaBenchRates {
  double pp = 0;
  double tg = 0;
};

inline LlamaBenchRates run_llama_bench(const LlamaBenchRun& run,
                                       const std::filesystem::path& program = llama_bench_program()) {
  std::string command = program.string() + " -m " + run.model.string() + " -t " + std::to_string(run.threads) + " -p " +
                        std::to_string(run.prompt_tokens) + " -n " + std::to_string(run.generated_tokens) +
                        " -r 1 -o jsonl";
  if (run.depth_tokens > 0) command += " -d " + std::to_string(run.depth_tokens);
  if (run.batch > 0) command += " -b " + std::to_string(run.batch);
  if (run.micro_batch > 0) command += " -ub " + std::to_string(run.micro_batch);
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return {};
  LlamaBenchRates rates;
  const std::regex record(R"re("n_prompt": (\d+), "n_gen": (\d+),.*?"avg_ts": ([0-9.eE+-]+))re");
  for (std::sregex_iterator it(out.begin(), out.end(), record), end; it != end; ++it) {
    const double rate = std::stod((*it)[3]);
    if ((*it)[1] != "0") rates.pp = rate;
    if ((*it)[2] != "0") rates.tg = rate;
  }
  return rates;
}

}  // namespace speech::bench
