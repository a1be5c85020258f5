// Indexing throughput of the embedder on a random-weight model in the pinned layout, side by side:
// chunks sent 32 to a request against one per request, and the reranker's 20 candidates of a
// search. Read the ratios (chunks per second batched against single), not the absolute times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "frames/allowed_processors.hpp"
#include "language/knowledge_models.hpp"
#include "sidecars/speech/tests/tiny_knowledge_models.hpp"

namespace {

using namespace speech::frames;
using namespace speech::language;
namespace fs = std::filesystem;

// Writes both models into a temporary folder on construction and deletes it on destruction. The
// process id in the name keeps simultaneous runs apart.
struct BenchModels {
  BenchModels() {
    folder = fs::temp_directory_path() / ("talvorin-knowledge-bench-" + std::to_string(::getpid()));
    speech::testing::write_tiny_embedder(folder / "embedder");
    speech::testing::write_tiny_reranker(folder / "reranker");
  }
  ~BenchModels() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  KnowledgeModelSettings settings() const {
    // Half the allowed processors less one, but at least one: 16 give 7 threads, while 2 give 0,
    // raised to 1.
    return {.threads = std::max(1, speech::frames::allowed_processors() / 2 - 1)};
  }
  KnowledgePaths paths(const char* model) const { return {(folder / model).string(), "/unused", std::string(64, 'a')}; }
  fs::path folder;
};

BenchModels& models() {
  // The models are written at the first call and shared by the benchmarks until the process exits.
  // Each benchmark first calls this before its timed loop, so the writing is not measured.
  static BenchModels instance;
  return instance;
}

// A transcript window of about two hundred tokens.
std::string chunk(int i) {
  std::string text = "Session " + std::to_string(i) + ". ";
  for (int k = 0; k < 12; ++k) text += "C: I slept badly again and kept worrying about the meeting at work. ";
  return text;
}

// Sends the same texts in every iteration, so the two embedding benchmarks differ only in how many
// chunks a request carries.
void embed_in_requests_of(benchmark::State& state, std::size_t per_request) {
  KnowledgeEmbedder embedder(models().settings());
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < per_request; ++i) texts.push_back(chunk(static_cast<int>(i)));
  // One untimed request first, so that work only the first call has to do stays out of the
  // figures.
  if (!embedder.embed(models().paths("embedder"), {EmbeddingRole::Document, texts}, {})) {
    state.SkipWithError("the embedder failed");
    return;
  }
  for (auto _ : state) {
    auto result = embedder.embed(models().paths("embedder"), {EmbeddingRole::Document, texts}, {});
    if (!result) {
      state.SkipWithError("the embedder failed");
      return;
    }
  }
  // Iterations times chunks per request, divided by the elapsed time: 10 iterations of 32 chunks
  // in 4 seconds give 80. This makes runs with different request sizes comparable.
  state.counters["chunks_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_request), benchmark::Counter::kIsRate);
}

void BM_EmbedOneChunkPerRequest(benchmark::State& state) { embed_in_requests_of(state, 1); }
void BM_Embed32ChunksPerRequest(benchmark::State& state) { embed_in_requests_of(state, 32); }

void BM_RerankTwentyCandidates(benchmark::State& state) {
  KnowledgeReranker reranker(models().settings());
  std::vector<std::string> documents;
  for (int i = 0; i < 20; ++i) documents.push_back(chunk(i));
  for (auto _ : state) {
    // One iteration scores all 20 documents against the query in a single call, so the reported
    // time is per search, not per candidate.
    auto result = reranker.score(models().paths("reranker"), {"trouble sleeping before work", documents}, {});
    if (!result) {
      state.SkipWithError("the reranker failed");
      return;
    }
  }
}

BENCHMARK(BM_EmbedOneChunkPerRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Embed32ChunksPerRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
// The count is fixed at three iterations instead of being chosen by the library from the running
// time.
BENCHMARK(BM_RerankTwentyCandidates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
