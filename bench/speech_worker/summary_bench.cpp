// Note drafts on a random-weight model of a few hundred megabytes, side by side: a draft under
// the schema's grammar against a free one, and a prompt whose instruction state is restored
// against the same prompt read in full. Read the ratios, not the absolute times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "summary_generator.hpp"
#include "summary_instruction.hpp"
#include "tiny_language_model.hpp"

namespace {

using namespace speech;
namespace fs = std::filesystem;

constexpr const char* kSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["draft","empty"]},"summary":{"type":"string"},"items":{"type":"array","items":{"type":"string"}}},"required":["kind","summary","items"],"additionalProperties":false})";

struct BenchModel {
  BenchModel() {
    folder = fs::temp_directory_path() / ("talvorin-summary-bench-" + std::to_string(::getpid()));
    testing::write_tiny_model(
        folder,
        testing::TinyModelShape{.width = 256, .layers = 6, .heads = 4, .feed_forward = 768, .seed = 3, .scale = 0.3F});
  }
  ~BenchModel() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::shared_ptr<SummaryGenerator> load(std::uint64_t memory) {
    SummaryModelSettings s;
    s.threads = static_cast<std::int32_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN) / 2 - 1));
    s.prefill_step = 512;
    s.context_tokens = 8192;
    s.physical_memory_bytes = memory;
    s.instruction_cache = &cache;
    return *SummaryGenerator::load(folder.string(), "", s);
  }
  fs::path folder;
  SummaryInstructionCache cache;
};

BenchModel& model() {
  static BenchModel instance;
  return instance;
}

std::string prompt() {
  std::string text(kSummaryInstructionText);
  for (int i = 0; i < 40; ++i) text += "L" + std::to_string(i) + " C: I slept badly and worried about work.\n";
  return text + "<output-format>\nJSON\n";
}

void run_drafts(benchmark::State& state, std::shared_ptr<SummaryGenerator> generator, const SummaryParameters& p) {
  const std::string text = prompt();
  double generated = 0, decode_ms = 0, prefill_ms = 0, runs = 0;
  for (auto _ : state) {
    auto result = generator->generate(text, p, {}, {});
    if (!result) {
      state.SkipWithError("the draft failed");
      return;
    }
    generated += static_cast<double>(result->generated_tokens);
    decode_ms += static_cast<double>(result->decode_ms);
    prefill_ms += static_cast<double>(result->prefill_ms);
    runs += 1;
  }
  // Per generated token and per draft, from the draft's own timings.
  state.counters["decode_ms_per_token"] = generated > 0 ? decode_ms / generated : 0;
  state.counters["prefill_ms"] = runs > 0 ? prefill_ms / runs : 0;
}

// Decoding speed: 200 tokens under the grammar (the fast path up to the closing reserve) and free.
void BM_GuidedDraft(benchmark::State& state) {
  SummaryParameters p;
  p.output_schema = kSchema;
  p.max_tokens = 200;
  run_drafts(state, model().load(8ULL << 30), p);
}
void BM_FreeDraft(benchmark::State& state) {
  SummaryParameters p;
  p.max_tokens = 200;
  run_drafts(state, model().load(8ULL << 30), p);
}

// Prompt reading: the same guided request with the instruction state restored, and read in full.
void BM_RestoredInstructionPrefix(benchmark::State& state) {
  SummaryParameters p;
  p.output_schema = kSchema;
  p.max_tokens = 40;
  run_drafts(state, model().load(32ULL << 30), p);
}
void BM_FullPrefill(benchmark::State& state) {
  SummaryParameters p;
  p.output_schema = kSchema;
  p.max_tokens = 40;
  run_drafts(state, model().load(8ULL << 30), p);
}

BENCHMARK(BM_GuidedDraft)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FreeDraft)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoredInstructionPrefix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FullPrefill)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
