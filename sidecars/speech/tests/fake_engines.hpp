// Fakes at the engine and platform seams of the worker: models that record their unloads, a
// clock the test moves, and a pressure watch the test fires.
#pragma once

#include <memory>

#include "engine/worker.hpp"

namespace speech::testing {

struct FakeEngines final : engine::SpeechEngines {
  explicit FakeEngines(frames::ModelPaths p) : paths_(std::move(p)) {}
  const frames::ModelPaths& paths() const override { return paths_; }
  bool speech_resident() const override { return resident; }
  bool speaker_preparation_in_flight() const override { return preparing; }
  void clear_vocabulary(bool keep) override { cleared_vocabulary = keep ? 1 : 2; }
  frames::ModelPaths paths_;
  bool resident = false;
  bool preparing = false;
  int cleared_vocabulary = 0;  // 1 kept the clinician cache, 2 cleared it
};

// A held emotion classifier that scores nothing.
struct FakeEmotion final : language::EmotionModel {
  const frames::EmotionPaths& paths() const override { return paths_; }
  frames::Result<std::vector<language::EmotionScores>> classify(std::span<const std::uint8_t>, std::int64_t) override {
    return std::vector<language::EmotionScores>{};
  }
  frames::EmotionPaths paths_;
};

struct FakeLanguageModel final : language::LanguageModel {
  void unload() override { ++unloads; }
  bool has_cached_chat() const override { return cached_chat; }
  bool matches(const std::string&, const std::string&) const override { return false; }
  frames::Result<frames::SummaryDraft> generate(const std::string& prompt, const frames::request::GenerateSummary& p,
                                                const frames::SummaryCallbacks& callbacks, std::stop_token) override {
    prompts.push_back(prompt);
    last_parameters = p;
    // `busy` points at a flag owned elsewhere, so it is sampled here, in the middle of the call;
    // the flag may differ once generate returns. A null pointer leaves busy_seen false.
    busy_seen = busy != nullptr && *busy;
    // A callback may be unset, so each is checked before use. With both set, the caller gets two
    // progress reports and then one preview before the result.
    if (callbacks.progress) callbacks.progress(frames::EngineStage::LoadingLanguageModel, 0, 1);
    if (callbacks.progress) callbacks.progress(frames::EngineStage::WritingDraft, 0, 0);
    if (callbacks.preview) callbacks.preview("{");
    // A copy goes out, so a repeated generate gives the same answer: a failure until a test
    // assigns a draft.
    return answer;
  }
  void release_working_memory() override { ++working_memory_releases; }
  frames::Result<frames::SummaryDraft> answer = frames::Failure::of(frames::LanguageModelFailure::GenerationFailed);
  std::vector<std::string> prompts;
  frames::request::GenerateSummary last_parameters;
  const bool* busy = nullptr;  // the worker's language_model_busy, read during generate
  bool busy_seen = false;
  int working_memory_releases = 0;
  bool cached_chat = false;
  int unloads = 0;
};

// One class plays both parts, but WorkerRig makes two instances, so embedding and reranking keep
// separate counters and switches.
struct FakeKnowledge final : language::TextEmbedder, language::RelevanceScorer {
  void unload() override { ++unloads; }
  // Unit vectors along the first axis and scores of one half, when `answers` is set.
  frames::Result<frames::KnowledgeEmbeddingResult> embed(const frames::KnowledgePaths& paths,
                                                         const frames::KnowledgeEmbeddingInput& input,
                                                         std::stop_token) override {
    // Counted before `answers` is looked at, so a refused request counts too.
    ++requests;
    if (!answers) return frames::Failure::of(frames::KnowledgeFailure::ModelLoadFailed);
    frames::KnowledgeEmbeddingResult result{.model_fingerprint = paths.model_fingerprint};
    // Two texts give two vectors of {1, 0, 0, ...} and token counts {3, 3}; no texts give a
    // success with empty lists. The dot product of any two vectors is 1.
    for (std::size_t i = 0; i < input.texts.size(); ++i) {
      result.vectors.emplace_back(512, 0.0F);
      result.vectors.back()[0] = 1.0F;
      result.token_counts.push_back(3);
    }
    return result;
  }
  frames::Result<frames::KnowledgeRerankResult> score(const frames::KnowledgePaths& paths,
                                                      const frames::KnowledgeRerankInput& input,
                                                      std::stop_token) override {
    ++requests;
    if (!answers) return frames::Failure::of(frames::KnowledgeRerankFailure::ModelLoadFailed);
    return frames::KnowledgeRerankResult{.model_fingerprint = paths.model_fingerprint,
                                         .scores = std::vector<double>(input.documents.size(), 0.5)};
  }
  bool answers = false;
  int requests = 0;
  int unloads = 0;
};

struct FakeLive final : engine::LiveSession {
  void cancel() override { cancelled = true; }
  bool cancelled = false;
};

struct FakeDictation final : streaming::DictationSession {
  frames::Status cancel() override {
    // Set ahead of the failure check, so a cancel that reports failure is still recorded.
    cancelled = true;
    if (fail) return frames::Failure::of(frames::DictationFailure::Stopped);
    return frames::ok();
  }
  bool cancelled = false;
  bool fail = false;
};

struct FakeRuntime final : engine::ModelRuntime {
  void clear_freed_buffers() override { ++clears; }
  std::uint64_t active_memory_bytes() override { return active; }
  int clears = 0;
  std::uint64_t active = 0;
};

struct FakeFactory final : engine::SpeechEngineFactory {
  std::shared_ptr<engine::SpeechEngines> create(const frames::ModelPaths& p) override {
    // `last` shares ownership with the caller, so the engines can be inspected after the caller
    // drops them, until the next create replaces them.
    last = std::make_shared<FakeEngines>(p);
    ++created;
    return last;
  }
  std::shared_ptr<FakeEngines> last;
  int created = 0;
};

struct FakeClock final : frames::Clock {
  std::chrono::nanoseconds now() override { return at; }
  std::chrono::nanoseconds at{std::chrono::hours(1)};
};

struct FakePressureWatch final : capture::MemoryPressureWatch {
  void start(std::function<void(capture::MemoryPressureLevel)> d) override {
    ++starts;
    // A second start replaces the earlier callback. Before the first, `deliver` is empty and
    // calling it throws std::bad_function_call.
    deliver = std::move(d);
  }
  std::function<void(capture::MemoryPressureLevel)> deliver;
  int starts = 0;
};

struct FixedMemoryProbe final : engine::HardwareProbe {
  explicit FixedMemoryProbe(std::uint64_t bytes) : memory(bytes) {}
  std::uint64_t physical_memory_bytes() override { return memory; }
  std::optional<std::int64_t> performance_cores() override { return 4; }
  std::int64_t active_processors() override { return 8; }
  std::int64_t allowed_processors() override { return 8; }
  std::uint64_t memory;
};

// A worker on a machine of `memory` bytes with every seam faked.
struct WorkerRig {
  // `worker` must stay the last member: members are built in declaration order, and parts() uses
  // the others and fills `knowledge` and `reranker`. Were those pointers declared after it, their
  // nullptr initialisers would wipe what parts() stored.
  explicit WorkerRig(std::uint64_t memory) : probe(memory), hardware(probe), worker(parts()) {}

  engine::WorkerParts parts() {
    auto k = std::make_unique<FakeKnowledge>();
    auto r = std::make_unique<FakeKnowledge>();
    // Taken before the moves below empty `k` and `r`. These pointers own nothing and hold only
    // while the receiver keeps the fakes alive.
    knowledge = k.get();
    reranker = r.get();
    // The callback captures `this`, so the rig must keep its address for as long as the callback
    // can run.
    return engine::WorkerParts{hardware,     clock,
                               runtime,      factory,
                               watch,        [this](capture::MemoryPressureLevel level) { delivered.push_back(level); },
                               std::move(k), std::move(r)};
  }

  std::shared_ptr<FakeLanguageModel> load_language_model(bool cached_chat = false) {
    auto model = std::make_shared<FakeLanguageModel>();
    model->cached_chat = cached_chat;
    worker.language_model = model;
    return model;
  }
  // Bypasses the factory, so factory.created and factory.last do not change.
  std::shared_ptr<FakeEngines> load_engines(bool resident = true) {
    auto engines = std::make_shared<FakeEngines>(frames::ModelPaths{.asr_parallel_chunks = 1});
    engines->resident = resident;
    worker.engines = engines;
    return engines;
  }

  FixedMemoryProbe probe;
  engine::HardwareProfileSource hardware;
  FakeClock clock;
  FakeRuntime runtime;
  FakeFactory factory;
  FakePressureWatch watch;
  std::vector<capture::MemoryPressureLevel> delivered;
  FakeKnowledge* knowledge = nullptr;
  FakeKnowledge* reranker = nullptr;
  engine::Worker worker;
};

}  // namespace speech::testing
