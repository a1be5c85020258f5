// Note drafts on a random-weight model of a few hundred megabytes (quantised like the model we ship),
// side by side with baselines run in the same process on the same file and threads:
// - prompt reading and generation speed against llama.cpp's own llama-bench (built on request:
//   `cmake --build <dir> --target llama-bench`; without it those rows are skipped), and against
//   llama-bench built llama.cpp's default way when TALVORIN_LLAMA_BENCH_UPSTREAM names it;
// - a draft under the schema's grammar against a free one, with how often the model's first choice
//   was one the grammar allowed;
// - a prompt whose long instruction part is restored from its saved state against the same prompt
//   read in full;
// - a second draft of one conversation in another note format, its conversation restored from the
//   first draft's state, against a draft of a conversation not kept (only the instruction restored);
// - writing as a note draft writes: guided under the schema after a prompt of a real draft's
//   length (TALVORIN_BENCH_DEPTH tokens, 2,700 unset), TALVORIN_BENCH_DRAFT_TOKENS of them (300),
//   against llama-bench's generation of 128 tokens at the same depth on the same threads, rounds in
//   turns with the load beside each figure (TALVORIN_BENCH_WRITING_ROUNDS, 3). The draft's prompt
//   is restored from its conversation's kept state after the first round, as a redraft's is; only
//   the writing is compared. --benchmark_filter=BM_WritingAtDepth runs it alone.
// Read the ratios printed at the end, not the absolute times. TALVORIN_BENCH_THREADS sets the threads,
// TALVORIN_BENCH_PROMPT_LINES the length of the prompt read against llama-bench (26 lines: about 750
// tokens) and TALVORIN_BENCH_ROUNDS its rounds (5); TALVORIN_BENCH_PREFILL_STEP (512) and
// TALVORIN_BENCH_CONTEXT (8192 tokens) set the generator's step and context as a machine's
// profile would (the worker's are 1024 and 49152 on 16 to 24 GiB). TALVORIN_BENCH_MODEL_DIR keeps
// the model.gguf in that folder, writing it there when a run before has not (a model of the
// shipped size takes minutes to write), so later runs and llama-bench on its own read one file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bench/speech_worker/llama_bench_run.hpp"
#include "bench/support/load_average.hpp"
#include "frames/allowed_processors.hpp"
#include "language/language_model_generator.hpp"
#include "protocol/summary_instruction.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"

namespace {

using namespace speech::frames;
using namespace speech::language;
namespace fs = std::filesystem;

constexpr const char* kSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["draft","empty"]},"summary":{"type":"string"},"items":{"type":"array","items":{"type":"string"}}},"required":["kind","summary","items"],"additionalProperties":false})";

// Half the cores less one, as the worker leaves room for speech. The generator's own size rule (a
// thread per 100 M parameters) may lower it: llama-bench is given what the context really uses.
std::int32_t bench_threads() {
  if (const char* threads = std::getenv("TALVORIN_BENCH_THREADS")) return std::max(1, std::atoi(threads));
  return std::max(1, speech::frames::allowed_processors() / 2 - 1);
}

int env_count(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

struct BenchModel {
  BenchModel() {
    if (const char* kept = std::getenv("TALVORIN_BENCH_MODEL_DIR")) {
      folder = kept;
      keep = true;
      std::printf("model %s\n", file().c_str());
      if (fs::exists(file())) return;
    } else {
      folder = fs::temp_directory_path() / ("talvorin-summary-bench-" + std::to_string(::getpid()));
    }
    // 16 layers of width 1024, quantised like the model we ship. TALVORIN_BENCH_LAYOUT=qwen35 asks
    // for that model's hybrid layout (12 recurrent layers, 4 attention, about 590 M parameters),
    // TALVORIN_BENCH_LAYOUT=qwen35-4b for it at the shipped size (2560 wide, 32 layers, about 4 B);
    // otherwise plain qwen3 attention layers (about 530 M parameters, 380 MB).
    const char* layout = std::getenv("TALVORIN_BENCH_LAYOUT");
    speech::testing::TinyModelShape shape{.width = 1024,
                                          .layers = 16,
                                          .heads = 8,
                                          .feed_forward = 3072,
                                          .seed = 3,
                                          .scale = 0.3F,
                                          .layer_type = GGML_TYPE_Q4_K,
                                          .vocabulary_type = GGML_TYPE_Q6_K};
    const bool shipped = layout != nullptr && std::string_view(layout) == "qwen35-4b";
    if (layout != nullptr && (shipped || std::string_view(layout) == "qwen35")) {
      shape.architecture = "qwen35";
      shape.state_width = 128;
      shape.key_heads = 8;
      shape.value_heads = 16;
    }
    if (shipped) {
      shape.width = 2560;
      shape.layers = 32;
      shape.heads = 16;
      shape.feed_forward = 9216;
      shape.key_heads = 16;
      shape.value_heads = 32;
    }
    std::printf("layout %s%s\n", shape.architecture.c_str(), shipped ? " (the shipped size)" : "");
    speech::testing::write_tiny_model(folder, shape);
  }
  ~BenchModel() {
    std::error_code ec;
    if (!keep) fs::remove_all(folder, ec);
  }
  std::shared_ptr<LanguageModelGenerator> load(std::uint64_t memory) {
    LanguageModelSettings s;
    s.threads = bench_threads();
    s.prefill_step = env_count("TALVORIN_BENCH_PREFILL_STEP", 512);
    s.context_tokens = static_cast<std::uint32_t>(env_count("TALVORIN_BENCH_CONTEXT", 8192));
    s.physical_memory_bytes = memory;
    s.instruction_cache = &cache;
    return *LanguageModelGenerator::load(folder.string(), "", s);
  }
  fs::path file() const { return folder / "model.gguf"; }
  fs::path folder;
  bool keep = false;
  SummaryInstructionCache cache;
};

BenchModel& model() {
  static BenchModel instance;
  return instance;
}

std::string conversation(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "L" + std::to_string(i) + " C: I slept badly and worried about work.\n";
  return text;
}

// A prompt of the draft's shape: the instruction, then the conversation.
std::string prompt(int lines) {
  return std::string(talvorin::protocol::kTranscriptDraftPrefix) + conversation(lines) + "<output-format>\nJSON\n";
}

// The figures the summary at the end compares.
struct Figures {
  double ours_pp = 0, ours_tg = 0, llama_pp = 0, llama_tg = 0, upstream_pp = 0, upstream_tg = 0;
  double guided_ms_per_token = 0, free_ms_per_token = 0, first_choice_share = 0;
  double restored_prefill_ms = 0, full_prefill_ms = 0;
  double kept_prefill_ms = 0, unkept_prefill_ms = 0;
  std::int64_t prompt_tokens = 0, instruction_tokens = 0, conversation_tokens = 0, second_prompt_tokens = 0;
  // Each round's prompt-reading ratio, ours ÷ the baseline run beside it.
  std::vector<double> pp_ratios, upstream_pp_ratios;
  // Writing at a draft's depth, a figure per round.
  std::vector<double> depth_ours_tg, depth_llama_tg, depth_upstream_tg, depth_tg_ratios, depth_upstream_tg_ratios;
  std::int64_t depth_tokens = 0, depth_generated = 0;
};
Figures& figures() {
  static Figures f;
  return f;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Totals {
  double prompt_tokens = 0, generated = 0, decode_ms = 0, prefill_ms = 0, first_choice = 0, runs = 0;
};

// One untimed draft first: the weights, the context and any saved state are in place before timing.
Totals run_drafts(benchmark::State& state, std::shared_ptr<LanguageModelGenerator> generator, const std::string& text,
                  const request::GenerateSummary& p) {
  Totals t;
  if (!generator->generate(text, p, {}, {})) {
    state.SkipWithError("the draft failed");
    return t;
  }
  for (auto _ : state) {
    auto result = generator->generate(text, p, {}, {});
    if (!result) {
      state.SkipWithError("the draft failed");
      return t;
    }
    t.prompt_tokens += static_cast<double>(result->prompt_tokens);
    t.generated += static_cast<double>(result->generated_tokens);
    t.decode_ms += static_cast<double>(result->decode_ms);
    t.prefill_ms += static_cast<double>(result->prefill_ms);
    t.first_choice += static_cast<double>(result->first_choice_tokens);
    t.runs += 1;
  }
  state.counters["decode_ms_per_token"] = t.generated > 0 ? t.decode_ms / t.generated : 0;
  state.counters["prefill_ms"] = t.runs > 0 ? t.prefill_ms / t.runs : 0;
  return t;
}

// Prompt reading and generation as llama-bench measures them: a prompt of about 750 tokens read
// in steps of 512, and 128 tokens generated freely after a short prompt (no grammar). Rounds take
// turns with llama-bench (one repetition each) so both see the same machine load; the best round
// of each is kept, as load only ever slows a run down. Each round's reading ratio is printed as
// well, with their median at the end: on a shared machine the best rounds of two sides may come
// from different moments.
const int kPromptLines = env_count("TALVORIN_BENCH_PROMPT_LINES", 26);
constexpr std::int64_t kGenerated = 128;

// The threads the generator's context decodes with, given to llama-bench as well.
std::int32_t context_threads = 0;

void BM_AgainstLlamaBench(benchmark::State& state) {
  if (!fs::exists(speech::bench::llama_bench_program())) {
    state.SkipWithError("llama-bench is not built: cmake --build <dir> --target llama-bench");
    return;
  }
  auto generator = model().load(8ULL << 30);
  request::GenerateSummary reading;
  reading.max_tokens = 1;
  request::GenerateSummary writing;
  writing.max_tokens = kGenerated;
  const std::string long_prompt = prompt(kPromptLines);
  Figures& f = figures();
  if (!generator->generate(long_prompt, reading, {}, {})) {
    state.SkipWithError("the draft failed");
    return;
  }
  for (auto _ : state) {
    auto read = generator->generate(long_prompt, reading, {}, {});
    auto written = generator->generate("Hello.", writing, {}, {});
    if (!read || !written || read->prefill_ms <= 0 || written->decode_ms <= 0) {
      state.SkipWithError("the draft failed");
      return;
    }
    f.prompt_tokens = read->prompt_tokens;
    const double round_pp = static_cast<double>(read->prompt_tokens) / static_cast<double>(read->prefill_ms) * 1e3;
    double round_upstream_pp = 0;
    f.ours_pp = std::max(f.ours_pp, round_pp);
    // The first generated token comes from the prompt's step: the decode time covers the others.
    f.ours_tg = std::max(
        f.ours_tg, static_cast<double>(written->generated_tokens - 1) / static_cast<double>(written->decode_ms) * 1e3);
    // The threads our context really uses: the generator's size rule may give fewer than asked.
    context_threads = generator->context_threads();
    const auto [pp, tg] =
        speech::bench::run_llama_bench({.model = model().file(),
                                        .threads = context_threads,
                                        .prompt_tokens = static_cast<std::int64_t>(read->prompt_tokens),
                                        .generated_tokens = kGenerated});
    if (pp <= 0 || tg <= 0) {
      state.SkipWithError("llama-bench failed");
      return;
    }
    f.llama_pp = std::max(f.llama_pp, pp);
    f.llama_tg = std::max(f.llama_tg, tg);
    if (const auto upstream = speech::bench::upstream_llama_bench_program(); !upstream.empty()) {
      const auto [upstream_pp, upstream_tg] =
          speech::bench::run_llama_bench({.model = model().file(),
                                          .threads = context_threads,
                                          .prompt_tokens = static_cast<std::int64_t>(read->prompt_tokens),
                                          .generated_tokens = kGenerated},
                                         upstream);
      if (upstream_pp <= 0 || upstream_tg <= 0) {
        state.SkipWithError("the upstream-default llama-bench failed");
        return;
      }
      f.upstream_pp = std::max(f.upstream_pp, upstream_pp);
      f.upstream_tg = std::max(f.upstream_tg, upstream_tg);
      round_upstream_pp = upstream_pp;
      f.upstream_pp_ratios.push_back(ratio(round_pp, upstream_pp));
    }
    f.pp_ratios.push_back(ratio(round_pp, pp));
    // Each round's reading side by side, for medians across rounds and runs.
    std::printf("round: reading ours %.1f tok/s, llama-bench %.1f (ratio %.3f), upstream-default %.1f (ratio %.3f)\n",
                round_pp, pp, ratio(round_pp, pp), round_upstream_pp, ratio(round_pp, round_upstream_pp));
    std::fflush(stdout);  // a round of the shipped size takes minutes: seen as it ends, even in a file
  }
  state.counters["pp_ratio"] = ratio(f.ours_pp, f.llama_pp);
  state.counters["tg_ratio"] = ratio(f.ours_tg, f.llama_tg);
  if (f.upstream_pp > 0) {
    state.counters["upstream_pp_ratio"] = ratio(f.ours_pp, f.upstream_pp);
    state.counters["upstream_tg_ratio"] = ratio(f.ours_tg, f.upstream_tg);
  }
}

// Writing as a note draft writes, at a real draft's depth, against llama-bench's generation at the
// same depth. The first draft (untimed) reads the whole prompt and keeps its conversation's state;
// each round's draft restores it and writes under the schema, then both llama-bench builds
// generate 128 tokens after reading the same number of tokens (their depth is read again in every
// run: minutes on two threads, outside their timing). A rate is tokens after the first over the
// decode time, as llama-bench times its tokens after the prompt.
void BM_WritingAtDepth(benchmark::State& state) {
  if (!fs::exists(speech::bench::llama_bench_program())) {
    state.SkipWithError("llama-bench is not built: cmake --build <dir> --target llama-bench");
    return;
  }
  auto generator = model().load(32ULL << 30);
  const int depth = env_count("TALVORIN_BENCH_DEPTH", 2700);
  int lines = 8;
  std::string text = prompt(lines);
  while (static_cast<int>(generator->prompt_tokens(text)->size()) < depth) text = prompt(lines += 8);
  request::GenerateSummary writing;
  writing.output_schema = kSchema;
  writing.max_tokens = static_cast<std::uint64_t>(env_count("TALVORIN_BENCH_DRAFT_TOKENS", 300));
  writing.cache_key = "depth";
  Figures& f = figures();
  const auto first = generator->generate(text, writing, {}, {});
  if (!first || first->generated_tokens < 2) {
    state.SkipWithError("the draft failed");
    return;
  }
  f.depth_tokens = static_cast<std::int64_t>(first->prompt_tokens);
  const speech::bench::LlamaBenchRun baseline{.model = model().file(),
                                              .threads = generator->context_threads(),
                                              .prompt_tokens = 0,
                                              .generated_tokens = kGenerated,
                                              .depth_tokens = f.depth_tokens};
  const auto upstream = speech::bench::upstream_llama_bench_program();
  for (auto _ : state) {
    const double load_ours = talvorin::bench::load_average();
    const auto written = generator->generate(text, writing, {}, {});
    if (!written || written->generated_tokens < 2 || written->decode_ms <= 0) {
      state.SkipWithError("the draft failed");
      return;
    }
    f.depth_generated = static_cast<std::int64_t>(written->generated_tokens);
    const double ours =
        static_cast<double>(written->generated_tokens - 1) / static_cast<double>(written->decode_ms) * 1e3;
    const double load_llama = talvorin::bench::load_average();
    const double tg = speech::bench::run_llama_bench(baseline).tg;
    if (tg <= 0) {
      state.SkipWithError("llama-bench failed");
      return;
    }
    double upstream_tg = 0, load_upstream = 0;
    if (!upstream.empty()) {
      load_upstream = talvorin::bench::load_average();
      upstream_tg = speech::bench::run_llama_bench(baseline, upstream).tg;
      if (upstream_tg <= 0) {
        state.SkipWithError("the upstream-default llama-bench failed");
        return;
      }
      f.depth_upstream_tg.push_back(upstream_tg);
      f.depth_upstream_tg_ratios.push_back(ratio(ours, upstream_tg));
    }
    f.depth_ours_tg.push_back(ours);
    f.depth_llama_tg.push_back(tg);
    f.depth_tg_ratios.push_back(ratio(ours, tg));
    std::printf(
        "round: writing at depth %lld, ours %.2f tok/s (%lld tokens, prompt %lld ms, load %.1f), llama-bench %.2f "
        "(load %.1f, ratio %.3f), upstream-default %.2f (load %.1f, ratio %.3f)\n",
        static_cast<long long>(f.depth_tokens), ours, static_cast<long long>(written->generated_tokens),
        static_cast<long long>(written->prefill_ms), load_ours, tg, load_llama, ratio(ours, tg), upstream_tg,
        load_upstream, ratio(ours, upstream_tg));
    std::fflush(stdout);
  }
  state.counters["depth_tg_ratio"] = median(f.depth_tg_ratios);
}

// Decoding under the grammar (the best few tokens tested together, the whole vocabulary only when
// the grammar refuses them all) against free decoding, in turns, the best round of each kept. A
// budget of 400 keeps most of the draft before the closing window. The free draft's budget is the
// guided draft's length, so both are timed over the same number of tokens (a token's cost grows
// with the context); a free draft that ends sooner fails the case rather than compare unequal runs. Random weights make
// the grammar refuse the model's first choice more often than a trained model would: the share it allowed is printed
// beside the ratio.
void BM_GuidedAgainstFree(benchmark::State& state) {
  auto generator = model().load(8ULL << 30);
  request::GenerateSummary guided;
  guided.output_schema = kSchema;
  guided.max_tokens = 400;
  request::GenerateSummary free;
  free.max_tokens = 400;
  const std::string text = prompt(4);
  Figures& f = figures();
  double generated = 0, first_choice = 0;
  const auto warm = generator->generate(text, guided, {}, {});
  if (!warm || warm->generated_tokens < 2) {
    state.SkipWithError("the draft failed");
    return;
  }
  free.max_tokens = warm->generated_tokens;
  if (!generator->generate(text, free, {}, {})) {
    state.SkipWithError("the draft failed");
    return;
  }
  for (auto _ : state) {
    auto a = generator->generate(text, guided, {}, {});
    auto b = generator->generate(text, free, {}, {});
    if (!a || !b || a->generated_tokens < 2 || b->generated_tokens < 2) {
      state.SkipWithError("the draft failed");
      return;
    }
    if (a->generated_tokens != b->generated_tokens) {
      state.SkipWithError(("the free draft ended after " + std::to_string(b->generated_tokens) +
                           " tokens, the guided one after " + std::to_string(a->generated_tokens))
                              .c_str());
      return;
    }
    const double guided_ms = static_cast<double>(a->decode_ms) / static_cast<double>(a->generated_tokens - 1);
    const double free_ms = static_cast<double>(b->decode_ms) / static_cast<double>(b->generated_tokens - 1);
    f.guided_ms_per_token = f.guided_ms_per_token > 0 ? std::min(f.guided_ms_per_token, guided_ms) : guided_ms;
    f.free_ms_per_token = f.free_ms_per_token > 0 ? std::min(f.free_ms_per_token, free_ms) : free_ms;
    generated += static_cast<double>(a->generated_tokens);
    first_choice += static_cast<double>(a->first_choice_tokens);
  }
  f.first_choice_share = generated > 0 ? first_choice / generated : 0;
  state.counters["guided_free_ratio"] = ratio(f.guided_ms_per_token, f.free_ms_per_token);
  state.counters["first_choice_share"] = f.first_choice_share;
  state.counters["guided_tokens"] = generated / static_cast<double>(state.iterations());
}

// Prompt reading where the instruction is most of the prompt: its state restored, and read in full.
void BM_RestoredInstructionPrefix(benchmark::State& state) {
  request::GenerateSummary p;
  p.output_schema = kSchema;
  p.max_tokens = 30;
  auto generator = model().load(32ULL << 30);
  const std::string text = prompt(2);
  const auto tokens = *generator->prompt_tokens(text);
  figures().instruction_tokens = *generator->instruction_token_count(text, tokens);
  const Totals t = run_drafts(state, generator, text, p);
  figures().restored_prefill_ms = t.runs > 0 ? t.prefill_ms / t.runs : 0;
}
void BM_FullPrefill(benchmark::State& state) {
  request::GenerateSummary p;
  p.output_schema = kSchema;
  p.max_tokens = 30;
  const Totals t = run_drafts(state, model().load(8ULL << 30), prompt(2), p);
  figures().full_prefill_ms = t.runs > 0 ? t.prefill_ms / t.runs : 0;
}

// A second draft of the same session: its conversation's state, kept under the session's key from
// the first draft, is restored (24 GiB and more), against the first draft of a session whose
// conversation is not kept, which reads everything after the instruction. Each round drafts a new
// session (the baseline) and then that session again in the other format, in turns on one model,
// so both see the same load; the mean of each is kept.
constexpr int kSessionLines = 80;
void BM_SecondDraftOfAConversation(benchmark::State& state) {
  request::GenerateSummary p;
  p.output_schema = kSchema;
  p.max_tokens = 30;
  auto generator = model().load(24ULL << 30);
  const std::string lines = conversation(kSessionLines);
  const std::string head = std::string(talvorin::protocol::kTranscriptDraftPrefix) + lines + "\n<output-format>\n";
  const std::string first = head + "Format A: ~100 words; max 12 statements.\n";
  const std::string second = head + "Format B: ~250 words; max 30 statements; a longer note.\n";
  Figures& f = figures();
  double kept = 0, unkept = 0;
  int session = 0;
  // Untimed: the weights, the context and the instruction's state are in place before timing.
  p.cache_key = "session-0";
  if (!generator->generate(first, p, {}, {})) {
    state.SkipWithError("the draft failed");
    return;
  }
  for (auto _ : state) {
    p.cache_key = "session-" + std::to_string(++session);
    auto a = generator->generate(first, p, {}, {});
    auto b = generator->generate(second, p, {}, {});
    if (!a || !b) {
      state.SkipWithError("the draft failed");
      return;
    }
    unkept += static_cast<double>(a->prefill_ms);
    kept += static_cast<double>(b->prefill_ms);
    f.second_prompt_tokens = static_cast<std::int64_t>(b->prompt_tokens);
  }
  const auto tokens = *generator->prompt_tokens(second);
  const auto alone =
      *generator->prompt_tokens(head.substr(0, head.size() - std::string_view("<output-format>\n").size()));
  f.conversation_tokens = std::mismatch(alone.begin(), alone.end(), tokens.begin(), tokens.end()).first - alone.begin();
  const auto rounds = static_cast<double>(state.iterations());
  f.kept_prefill_ms = kept / rounds;
  f.unkept_prefill_ms = unkept / rounds;
  state.counters["kept_prefill_ms"] = f.kept_prefill_ms;
  state.counters["unkept_prefill_ms"] = f.unkept_prefill_ms;
}

BENCHMARK(BM_AgainstLlamaBench)->Unit(benchmark::kMillisecond)->Iterations(env_count("TALVORIN_BENCH_ROUNDS", 5));
BENCHMARK(BM_WritingAtDepth)->Unit(benchmark::kMillisecond)->Iterations(env_count("TALVORIN_BENCH_WRITING_ROUNDS", 3));
BENCHMARK(BM_GuidedAgainstFree)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_RestoredInstructionPrefix)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FullPrefill)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SecondDraftOfAConversation)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& f = figures();
  // A filtered run prints only the figures it measured.
  if (f.ours_pp > 0) {
    std::printf("\nthreads %d (asked %d), prompt %lld tokens\n", context_threads, bench_threads(),
                static_cast<long long>(f.prompt_tokens));
    std::printf("prompt reading  ours %8.1f tok/s  llama-bench %8.1f tok/s  ratio %.2f\n", f.ours_pp, f.llama_pp,
                ratio(f.ours_pp, f.llama_pp));
    std::printf("generation      ours %8.1f tok/s  llama-bench %8.1f tok/s  ratio %.2f\n", f.ours_tg, f.llama_tg,
                ratio(f.ours_tg, f.llama_tg));
    std::printf("prompt reading  ours ÷ llama-bench, median of %zu rounds' ratios %.2f\n", f.pp_ratios.size(),
                median(f.pp_ratios));
    if (f.upstream_pp > 0) {
      std::printf("prompt reading  ours ÷ upstream-default llama-bench, median of %zu rounds' ratios %.2f\n",
                  f.upstream_pp_ratios.size(), median(f.upstream_pp_ratios));
      std::printf("prompt reading  ours %8.1f tok/s  upstream-default llama-bench %8.1f tok/s  ratio %.2f\n", f.ours_pp,
                  f.upstream_pp, ratio(f.ours_pp, f.upstream_pp));
      std::printf("generation      ours %8.1f tok/s  upstream-default llama-bench %8.1f tok/s  ratio %.2f\n", f.ours_tg,
                  f.upstream_tg, ratio(f.ours_tg, f.upstream_tg));
    }
  }
  if (!f.depth_tg_ratios.empty()) {
    std::printf(
        "writing at depth %lld (guided, %lld tokens) ours median %.2f tok/s  llama-bench median %.2f tok/s  median of "
        "%zu rounds' ratios %.2f\n",
        static_cast<long long>(f.depth_tokens), static_cast<long long>(f.depth_generated), median(f.depth_ours_tg),
        median(f.depth_llama_tg), f.depth_tg_ratios.size(), median(f.depth_tg_ratios));
    if (!f.depth_upstream_tg_ratios.empty())
      std::printf(
          "writing at depth upstream-default llama-bench median %.2f tok/s, ours ÷ it, median of rounds' ratios %.2f\n",
          median(f.depth_upstream_tg), median(f.depth_upstream_tg_ratios));
  }
  if (f.guided_ms_per_token > 0)
    std::printf("guided/free     %.2f ms / %.2f ms per token  ratio %.2f  first choice allowed %.0f%%\n",
                f.guided_ms_per_token, f.free_ms_per_token, ratio(f.guided_ms_per_token, f.free_ms_per_token),
                100.0 * f.first_choice_share);
  if (f.full_prefill_ms > 0)
    std::printf("instruction     %lld tokens restored: %.1f ms  read in full: %.1f ms  speed-up %.2f\n",
                static_cast<long long>(f.instruction_tokens), f.restored_prefill_ms, f.full_prefill_ms,
                ratio(f.full_prefill_ms, f.restored_prefill_ms));
  if (f.unkept_prefill_ms > 0)
    std::printf(
        "second draft    %lld of %lld tokens restored: %.1f ms  conversation not kept: %.1f ms  speed-up %.2f\n",
        static_cast<long long>(f.conversation_tokens), static_cast<long long>(f.second_prompt_tokens),
        f.kept_prefill_ms, f.unkept_prefill_ms, ratio(f.unkept_prefill_ms, f.kept_prefill_ms));
  return 0;
}
