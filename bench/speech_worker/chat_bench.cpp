// Assistant turns on a random-weight model of a few hundred megabytes in the hybrid layout we ship
// (quantised like it), each figure beside a baseline run in the same process on the same file:
// - the first streamed answer text of a turn whose static system turn was prefilled by a warm-up,
//   against a cold read of the same prompt;
// - decoding a tool call under the tool grammar against decoding the same tokens freely (the
//   scripted tokens are ones the grammar allows, as a model's first choice usually is);
// - a turn's answer generated after a long system turn, against llama.cpp's own llama-bench
//   generating as many tokens at the same depth (built on request: `cmake --build <dir> --target
//   llama-bench`; without it that row is skipped);
// - the size of a conversation's kept state after 4k and 16k prompt tokens.
// Read the ratios printed at the end, not the absolute times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "bench/speech_worker/llama_bench_run.hpp"
#include "frames/allowed_processors.hpp"
#include "language/chat/chat_engine.hpp"
#include "language/language_model_generator.hpp"
#include "sidecars/speech/tests/chat_script.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"

namespace {

using namespace speech::language;
using namespace speech::language::chat;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::int32_t bench_threads() { return std::max(1, speech::frames::allowed_processors() / 2 - 1); }

constexpr std::int64_t kPrefillStep = 512;

const std::string kArguments = R"({"query":"how the week went with sleep and work and the walks that helped"})";

struct BenchModel {
  BenchModel() {
    folder = fs::temp_directory_path() / ("talvorin-chat-bench-" + std::to_string(::getpid()));
    speech::testing::TinyModelShape shape{.width = 1024,
                                          .layers = 16,
                                          .heads = 8,
                                          .feed_forward = 3072,
                                          .seed = 3,
                                          .scale = 0.3F,
                                          .architecture = "qwen35",
                                          .state_width = 128,
                                          .key_heads = 8,
                                          .value_heads = 16,
                                          .layer_type = GGML_TYPE_Q4_K,
                                          .vocabulary_type = GGML_TYPE_Q6_K};
    speech::testing::write_tiny_model(folder, shape);
    LanguageModelSettings s;
    s.threads = bench_threads();
    s.prefill_step = kPrefillStep;
    s.context_tokens = 20480;
    s.physical_memory_bytes = 32ULL << 30;
    auto holder = script;
    s.chat_tokens = [holder] { return std::make_unique<speech::testing::ScriptedTokens>(holder); };
    generator = *LanguageModelGenerator::load(folder.string(), "", s);
  }
  ~BenchModel() {
    generator.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  ChatEngine& engine() { return generator->chat_engine(); }
  fs::path file() const { return folder / "model.gguf"; }
  fs::path folder;
  std::shared_ptr<speech::testing::ChatScript> script = std::make_shared<speech::testing::ChatScript>();
  std::shared_ptr<LanguageModelGenerator> generator;
};

BenchModel& model() {
  static BenchModel instance;
  return instance;
}

json search_tool() {
  return {{"type", "function"},
          {"function",
           {{"name", "search_notes"},
            {"parameters",
             {{"type", "object"},
              {"properties", {{"query", {{"type", "string"}}}}},
              {"required", json::array({"query"})},
              {"additionalProperties", false}}}}}};
}

// A system text of about 2,000 tokens, as the assistant's instructions and evidence are.
std::string long_system() {
  std::string text;
  for (int i = 0; i < 220; ++i) text += "Answer only from the records you are given, citing each one. ";
  return text;
}

ChatPayload payload(const std::string& system, const std::string& question, bool with_tools) {
  ChatPayload p;
  p.static_system = system;
  p.messages = {{"system", system, std::nullopt, std::nullopt}, {"user", question, std::nullopt, std::nullopt}};
  if (with_tools) p.tools = {search_tool()};
  return p;
}

ChatParameters parameters(const std::string& key, bool use_cache, std::int64_t max_tokens = 64) {
  ChatParameters p;
  p.cache_key = key;
  p.max_tokens = max_tokens;
  p.use_cache = use_cache;
  return p;
}

std::map<std::string, double> figures;

// Milliseconds to the first answer text, and the turn's decode time per generated token.
struct Timing {
  double first_text_ms = 0;
  double decode_ms_per_token = 0;
  ChatResult done;
};
Timing turn(const ChatPayload& p, const ChatParameters& params, const std::string& script) {
  model().script->turns.push_back(script);
  const auto start = Clock::now();
  Timing t;
  ChatSink sink;
  sink.frame = [&](const StreamFrame& f) {
    if (f.kind != StreamFrame::Kind::Progress && t.first_text_ms == 0)
      t.first_text_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return speech::frames::ok();
  };
  sink.tool_call = [](const ToolCallFrame&) { return speech::frames::ok(); };
  auto done = model().engine().generate(p, params, sink, {});
  if (!done) {
    std::fprintf(stderr, "chat bench: a turn failed\n");
    std::abort();
  }
  t.decode_ms_per_token = double(done->decode_ms) / double(std::max<std::int64_t>(done->generated_tokens, 1));
  t.done = *std::move(done);
  return t;
}

void BM_FirstTextCold(benchmark::State& state) {
  const std::string system = long_system();
  int n = 0;
  for (auto _ : state) {
    // Another system text each time: nothing prefilled to start from.
    auto p = payload(system + " Round " + std::to_string(n++) + ".", "How did she sleep?", false);
    p.static_system.reset();
    const auto t = turn(p, parameters("cold", false, 8), "Well.");
    state.SetIterationTime(t.first_text_ms / 1000.0);
    figures["cold_first_text_ms"] = t.first_text_ms;
  }
}
BENCHMARK(BM_FirstTextCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FirstTextWarm(benchmark::State& state) {
  const std::string system = long_system();
  auto warm = payload(system, "", false);
  if (!model().engine().warm(warm, talvorin::protocol::LanguageModelPrecision::Checkpoint, std::nullopt, {}))
    std::abort();
  for (auto _ : state) {
    const auto t = turn(payload(system, "How did she sleep?", false), parameters("warm", false, 8), "Well.");
    state.SetIterationTime(t.first_text_ms / 1000.0);
    figures["warm_first_text_ms"] = t.first_text_ms;
  }
}
BENCHMARK(BM_FirstTextWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string kCallText =
    "<tool_call>\n{\"name\": \"search_notes\", \"arguments\": " + kArguments + "}\n</tool_call>";

void BM_DecodeUnderToolGrammar(benchmark::State& state) {
  for (auto _ : state) {
    auto p = payload("Short.", "Look it up.", true);
    p.require_tool_call = true;
    const auto t = turn(p, parameters("grammar", false, 200), kCallText);
    state.SetIterationTime(t.decode_ms_per_token / 1000.0);
    figures["grammar_ms_per_token"] = t.decode_ms_per_token;
  }
}
BENCHMARK(BM_DecodeUnderToolGrammar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeFree(benchmark::State& state) {
  for (auto _ : state) {
    // The same tokens as an answer of a turn without tools.
    const auto t = turn(payload("Short.", "Look it up.", false), parameters("free", false, 200),
                        "Looking: \n{\"name\": \"search_notes\", \"arguments\": " + kArguments + "}\n");
    state.SetIterationTime(t.decode_ms_per_token / 1000.0);
    figures["free_ms_per_token"] = t.decode_ms_per_token;
  }
}
BENCHMARK(BM_DecodeFree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// About 130 tokens of answer text, scripted so the turn ends where a model's answer would.
std::string long_answer() {
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "She slept better in week " + std::to_string(i + 1) + " and walked most mornings. ";
  return text;
}

// A turn's answer after the long system turn (restored from its warm state, as in use) against
// llama-bench generating the same number of tokens after as many prompt tokens, on the same file
// and threads, in its batch sizes (they only shape the untimed prompt; the key-value cache an
// attention step reads grows with the positions used, not with the context's size). Rounds take
// turns with llama-bench so both see the same load; the best round of each is kept, and beside it
// the median of each round's ratio to the llama-bench run next to it, which a busy machine moves less.
// llama-bench built llama.cpp's default way runs in the same rounds when TALVORIN_LLAMA_BENCH_UPSTREAM
// names it.
void BM_GenerationAgainstLlamaBench(benchmark::State& state) {
  if (!fs::exists(speech::bench::llama_bench_program())) {
    state.SkipWithError("llama-bench is not built: cmake --build <dir> --target llama-bench");
    return;
  }
  const std::string system = long_system();
  const auto p = payload(system, "How did the week go?", false);
  const auto params = parameters("generation", false, 256);
  turn(p, params, long_answer());
  double ours = 0, theirs = 0, upstream = 0;
  std::vector<double> paired, upstream_paired;
  for (auto _ : state) {
    const ChatResult done = turn(p, params, long_answer()).done;
    // The first token comes from the prompt's last step; each later one from a decode, and the
    // end-of-turn token needs none.
    const auto decoded = static_cast<std::int64_t>(done.generated_tokens) - 1;
    if (decoded < 2 || done.decode_ms == 0) {
      state.SkipWithError("the turn generated too little");
      return;
    }
    const double rate = double(decoded) / double(done.decode_ms) * 1e3;
    ours = std::max(ours, rate);
    const auto threads = model().generator->context_threads();
    const auto rates = speech::bench::run_llama_bench({.model = model().file(),
                                                       .threads = threads,
                                                       .prompt_tokens = 0,
                                                       .generated_tokens = decoded,
                                                       .depth_tokens = static_cast<std::int64_t>(done.prompt_tokens),
                                                       .batch = kPrefillStep,
                                                       .micro_batch = kPrefillStep});
    if (rates.tg <= 0) {
      state.SkipWithError("llama-bench failed");
      return;
    }
    theirs = std::max(theirs, rates.tg);
    paired.push_back(rate / rates.tg);
    if (const auto program = speech::bench::upstream_llama_bench_program(); !program.empty()) {
      const auto upstream_rates =
          speech::bench::run_llama_bench({.model = model().file(),
                                          .threads = threads,
                                          .prompt_tokens = 0,
                                          .generated_tokens = decoded,
                                          .depth_tokens = static_cast<std::int64_t>(done.prompt_tokens),
                                          .batch = kPrefillStep,
                                          .micro_batch = kPrefillStep},
                                         program);
      if (upstream_rates.tg <= 0) {
        state.SkipWithError("the upstream-default llama-bench failed");
        return;
      }
      upstream = std::max(upstream, upstream_rates.tg);
      upstream_paired.push_back(rate / upstream_rates.tg);
    }
    figures["generation_threads"] = threads;
    figures["generation_depth_tokens"] = double(done.prompt_tokens);
    figures["generation_tokens"] = double(decoded);
  }
  auto median_of = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty()      ? 0
           : values.size() % 2 ? values[values.size() / 2]
                               : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  };
  const double median = median_of(paired);
  if (!upstream_paired.empty()) {
    figures["upstream_llama_bench_tg_tok_s"] = upstream;
    figures["upstream_paired_ratio_median"] = median_of(upstream_paired);
    state.counters["upstream_tg_ratio"] = ours / upstream;
  }
  figures["generation_tok_s"] = ours;
  figures["llama_bench_tg_tok_s"] = theirs;
  figures["generation_paired_ratio_median"] = median;
  state.counters["generation_tok_s"] = ours;
  state.counters["llama_bench_tg_tok_s"] = theirs;
  state.counters["tg_ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["tg_ratio_paired_median"] = median;
}
BENCHMARK(BM_GenerationAgainstLlamaBench)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnapshotBytes(benchmark::State& state) {
  const auto tokens = state.range(0);
  std::string question;
  // About one token per word.
  for (std::int64_t i = 0; i < tokens - 40; ++i) question += " w";
  for (auto _ : state) {
    const std::string key = "snap-" + std::to_string(tokens);
    turn(payload("Short.", question, false), parameters(key, true, 4), "Ok.");
    const double mib = double(model().engine().snapshot_bytes(key)) / double(1 << 20);
    state.counters["snapshot_MiB"] = mib;
    figures["snapshot_MiB_" + std::to_string(tokens)] = mib;
  }
}
BENCHMARK(BM_SnapshotBytes)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* a, const char* b) { return figures[b] > 0 ? figures[a] / figures[b] : 0.0; };
  std::printf("first text, cold / warm static prefix: %.2fx\n", ratio("cold_first_text_ms", "warm_first_text_ms"));
  std::printf("decode per token, tool grammar / free: %.3f\n", ratio("grammar_ms_per_token", "free_ms_per_token"));
  std::printf("generation / llama-bench tg: %.3f best rounds, %.3f median of paired rounds\n",
              ratio("generation_tok_s", "llama_bench_tg_tok_s"), figures["generation_paired_ratio_median"]);
  if (figures.count("upstream_llama_bench_tg_tok_s") != 0)
    std::printf("generation / upstream-default llama-bench tg: %.3f best rounds, %.3f median of paired rounds\n",
                ratio("generation_tok_s", "upstream_llama_bench_tg_tok_s"), figures["upstream_paired_ratio_median"]);
  for (const auto& [name, value] : figures) std::printf("%s %.2f\n", name.c_str(), value);
  return 0;
}
