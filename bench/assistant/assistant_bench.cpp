// The assistant's own time around the model, against the bare exchange with the engine, on the
// same scripted engine answering the same short reply at once:
//   BM_BareChat: one chat generation through the model coordinator (admission, the worker
//     client, the streamed frames);
//   BM_AssistantTurn: a whole turn of a greeting in a new private chat (admission, the chat
//     loaded, the prompt assembled and counted with the summary model's real tokenizer, the
//     same generation with its preview published, the checks, both messages kept);
//   BM_ClientHistory: the attached context of a client with 200 sessions (the walk of their
//     sessions and note versions, the digest and its budgets).
// The difference of the first two is the service's cost per turn; their ratio is printed.
// Run by hand, interleaved on a busy machine:
//   assistant_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bench/support/fresh_vault.hpp"
#include "bench/support/worker_coordinator.hpp"
#include "ondevice/engine/requests/chat_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/assistant/assistant_service.hpp"
#include "services/assistant/context.hpp"
#include "services/assistant/generation.hpp"
#include "services/assistant/routing.hpp"
#include "tests/support/language_model_tokenizer_model.hpp"
#include "vault/time_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
using nlohmann::json;

// The same id is written into the client row, into the 200 session rows and into the history
// descriptor, so BM_ClientHistory finds the sessions added by the constructor.
constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";
// The second delta and the closing chat.done frame both carry this text, so the streamed reply and
// the final one agree.
constexpr const char* kReply = "Hello. I can help you review your records and prepare drafts for your review.";

// std::abort runs no static destructors and never returns to main, so a failed run leaves its
// temporary directory on disk for inspection.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "assistant bench: %s\n", what.c_str());
  std::abort();
}

// The directory is created on the first call and the same path is returned afterwards. The process
// id in the name keeps two runs at the same time apart.
fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-assistant-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The number fills the last group with leading zeros: uuid(7) gives
// 00000000-0000-4000-8000-000000000007. That is 36 characters and the terminator, which fits the
// 40-byte buffer.
std::string uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// The body is taken by value, so the type is added to a copy. Called with a type alone, it yields
// an object holding nothing else.
json frame(const std::string& type, json body = json::object()) {
  body["type"] = type;
  return body;
}

// Members are initialised in declaration order, and jobs is made from events, so events must stay
// declared above it.
struct Workspace {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator;
  std::shared_ptr<services::assistant::AssistantService> service;
  int requests = 0;

  Workspace() {
    vault = std::make_shared<vault::Vault>(work_dir() / "vault", nullptr);
    if (!bench::open_fresh(*vault)) die("the vault did not open");
    std::string sql = std::string(
                          "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
                          "revision,created_at,updated_at) VALUES ('") +
                      kClient + "','Ana','CL-001','','','','','','lilac',1,'t','t');";
    // Month and day come from separate remainders and the day stays within 1 to 28, so the date is
    // valid in any month. Session 1 falls on 2025-02-02 and session 200 on 2025-09-05; the pairs
    // repeat after 84 sessions, so session 85 shares the date of session 1.
    for (int i = 1; i <= 200; ++i) {
      char date[16];
      std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
      sql +=
          "INSERT INTO sessions(id,client_id,capture_mode,session_type,session_date,duration_seconds,status,"
          "source_name,notes,created_at,updated_at) VALUES ('" +
          uuid(i) + "','" + kClient + "','notes','Follow-up','" + date +
          "',0,'Notes draft','','Slept badly; walked twice this week.','t','t');";
    }
    if (!bench::exec(*vault, sql)) die("the records were not added");

    const fs::path engine = work_dir() / "engine";
    fs::create_directories(engine);
    fs::create_symlink(TALVORIN_STAND_IN_WORKER, engine / "talvorin-speech");
    const fs::path model_dir = ondevice::models::language_model_directory(engine);
    fs::create_directories(model_dir);
    if (!testing::write_language_model_tokenizer_model(TALVORIN_LLAMA_TREE, model_dir / "model.gguf"))
      die("the tokenizer model was not written");
    const json done = frame("chat.done", {{"text", kReply},
                                          {"wirePromptTokens", 1},
                                          {"promptTokens", 1},
                                          {"generatedTokens", 20},
                                          {"firstTokenMs", 0},
                                          {"totalMs", 0},
                                          {"prefillMs", 0},
                                          {"decodeMs", 0},
                                          {"grammarCompileMs", 0},
                                          {"thinkingTokens", 0},
                                          {"wirePrefixReused", false},
                                          {"grammarReused", false},
                                          {"peakRssBytes", 1},
                                          {"reusedCache", false},
                                          {"rejectedCalls", 0},
                                          {"recoveredCalls", 0},
                                          {"precision", "checkpoint"}});
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the coordinator is given the directory. Lists of frames are spelled json::array,
    // because a plain brace list of pairs that start with strings becomes an object.
    std::ofstream(engine / "script.json") << json{
        {"version", "0.18.3"},
        {"runs", json::array({json::array()})},
        {"answers",
         {{"loadSummaryModel", {{"reply", json::array({frame("summaryModelLoaded")})}}},
          {"chat.generate",
           {{"reply",
             json::array({frame("chat.progress", {{"stage", "generating"}, {"completedTokens", 0}, {"totalTokens", 0}}),
                          frame("chat.delta", {{"text", "Hello."}}), frame("chat.delta", {{"text", kReply}}),
                          done})}}}}}}.dump();
    coordinator = bench::worker_coordinator(engine, jobs, events, {});
    service = services::assistant::AssistantService::create({vault, coordinator, jobs, nullptr, {}});
  }
  // The body runs before any member is destroyed, so the service lets go of its workspace while
  // the coordinator it was given still exists, and the coordinator's state is shut down after
  // that.
  ~Workspace() {
    service->release_workspace();
    coordinator->state().shut_down();
  }
  // Ids start at uuid(900001), well above the session ids 1 to 200. The counter lives in the
  // shared workspace, so it carries on from one benchmark to the next instead of starting again.
  std::string request_id() { return uuid(900'000 + ++requests); }
};

// The benchmarks take this reference before their timed loop, so the one-time setup is not
// measured, whichever of them runs first.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// The system text of the greeting route and the user's words match the greeting sent by
// BM_AssistantTurn, which keeps the two comparable. The input is built once, outside the timing.
void BM_BareChat(benchmark::State& state) {
  auto& w = workspace();
  ondevice::engine::ChatInput input;
  input.messages =
      json::array({json{{"role", "system"},
                        {"content", services::assistant::route_system(services::assistant::ChatRoute::Greeting)}},
                   json{{"role", "user"}, {"content", "Hello there"}}});
  input.cache_key = "bench";
  for (auto _ : state) {
    std::size_t events = 0;
    auto done = ondevice::engine::coordinated_chat(w.coordinator, input, {},
                                                   [&](const ondevice::engine::ChatGenerationEvent&) { ++events; });
    if (!done) die("the bare chat failed: " + done.error().message());
    benchmark::DoNotOptimize(events);
  }
}
// Wall time is measured, since the default CPU time would leave out the time this thread spends
// waiting for the worker.
BENCHMARK(BM_BareChat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssistantTurn(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    // A new chat per iteration keeps earlier messages out of the prompt. Creating and deleting it
    // both fall inside the measured time.
    auto chat = w.service->create_chat(true);
    if (!chat) die("no private chat");
    const std::string id = w.request_id();
    // Admission comes first, and the message below must carry the same request id as the turn
    // admitted here.
    auto turn = w.service->begin(id);
    if (!turn) die("not admitted: " + turn.error().message());
    std::size_t chunks = 0;
    const services::assistant::StreamSink sink = [&](const domain::assistant::AssistantStreamEvent&) { ++chunks; };
    auto answered = services::assistant::AssistantService::own_turn(w.service, *turn, [&] {
      // One sink is passed for both callbacks, so chunks adds up the events of the two.
      return services::assistant::AssistantService::send_message(w.service, *turn, {id, chat->id, "Hello there", {}},
                                                                 sink, sink);
    });
    if (!answered) die("the turn failed: " + answered.error().message());
    benchmark::DoNotOptimize(chunks);
    (void)w.service->delete_chat(chat->id);
  }
}
BENCHMARK(BM_AssistantTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientHistory(benchmark::State& state) {
  auto& w = workspace();
  // The tokenizer, the counter and the assembler are made once before the loop, so loading the
  // tokenizer is not part of the measured history.
  auto tokenizer = w.service->tokenizer();
  if (!tokenizer) die("no tokenizer: " + tokenizer.error().message());
  const auto count = services::assistant::counter_of(*tokenizer);
  const services::assistant::ContextAssembler assembler(w.vault);
  for (auto _ : state) {
    // Each iteration opens its own turn under a new request id and finishes it at the end, so no
    // turn is left open for the next one. Its creation is timed with the assembly.
    auto turn = services::assistant::Turn::create(w.vault, w.jobs, w.request_id());
    if (!turn) die("no turn");
    auto text =
        assembler.assemble(domain::assistant::AttachedContextDescriptor::client_history(kClient), **turn, count);
    if (!text) die("the context failed: " + text.error().message());
    benchmark::DoNotOptimize(text->size());
    (*turn)->finish();
  }
}
BENCHMARK(BM_ClientHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload does not throw, so a failed removal leaves the exit status at 0. If no
  // benchmark ran, work_dir() creates the directory here and it is removed at once.
  fs::remove_all(work_dir(), ignored);
  return 0;
}
