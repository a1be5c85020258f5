// A note draft's overhead against the bare exchange with the engine. Both send the same kind of
// prompt (a two-hour transcript of 20,000 words) to the same scripted engine, which counts the
// prompt with the summary model's tokenizer and answers a valid draft at once:
//   BM_EngineExchange: the summary request alone, through the worker client, for a prompt built
//     once beforehand (the transport and the engine's own counting);
//   BM_SummaryJob: SummaryService::start_owned on an encrypted, audited workspace to the job's end
//     (the snapshot, the prompt built and counted with the real tokenizer, the claim, the lease,
//     the same exchange, the checks, evidence linking, rendering and the audited store).
// The difference of the two is the service's own cost around generation; their ratio is printed.
// Run by hand, interleaved on a busy machine:
//   summary_service_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/support/two_hour_transcript.hpp"
#include "bench/support/worker_coordinator.hpp"
#include "core/base/try.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/summary_prompt.hpp"
#include "ondevice/engine/requests/summary_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/summary/summary_service.hpp"
#include "tests/fakes/audit_anchor_memory.hpp"
#include "tests/support/language_model_tokenizer_model.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/sessions/transcription_runs.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
using nlohmann::json;

// This id is pasted unescaped into SQL text, into the participant JSON and into the participant
// key, so it must stay free of quotes and backslashes.
constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";
// Everyday words: the transcript counts as speech does, about 1.3 tokens a word.
constexpr const char* kWords[] = {"I",    "think",  "that",  "we",   "could", "talk", "about", "how",  "the",
                                  "week", "went",   "sleep", "was",  "hard",  "and",  "work",  "felt", "heavy",
                                  "but",  "I",      "tried", "the",  "walks", "you",  "said",  "they", "helped",
                                  "a",    "little", "more",  "than", "last",  "time"};

// Being noreturn, this lets callers dereference a result straight after a failed check has called
// it. Setup failures end the whole process, since no timing would mean anything after one.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "summary bench: %s\n", what.c_str());
  std::abort();
}

fs::path work_dir() {
  // The static initializer runs once, so every caller gets the same directory. The process id in
  // the name keeps two runs at the same time apart.
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-summary-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Pads the number to twelve digits: 7 gives 00000000-0000-4000-8000-000000000007. That is 36
// characters and a terminator, within the 40-byte buffer.
std::string uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// Runs the SQL on the write connection and keeps only success or failure; the error text is
// dropped, so callers die with a message of their own. The string may hold several statements, as
// next_session passes.
bool exec(vault::Vault& v, const std::string& sql) {
  return v.with_write_connection([&](vault::Connection& db) { return db.exec_or_error(sql); }).has_value();
}

// An encrypted vault whose activity log is admitted, as the workspace open admits it.
bool open_audited(vault::Vault& v, std::shared_ptr<domain::audit::AuditAnchorStore> anchors) {
  using namespace vault;
  // The lock is held to the end of the function, because the opened state is stored through its
  // guard further down.
  auto locked = VaultLocks::state(v).lock();
  if (!ensure_private_dir(v.directory())) return false;
  std::array<std::uint8_t, 32> bytes{};
  // A fixed pattern, so every run opens its database with the same key.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x31 + i);
  auto connection = open_keyed_connection(v.database_path().string(), VaultKey(bytes), kOpenCreate);
  if (!connection) return false;
  const auto owner = VaultOwner::create("https://id.example.org", "bench").value();
  // The steps run in this order: session settings, schema and owner, audit runtime, journal
  // settings, then state. Any failure returns before the vault is given its open state.
  if (!apply_batch(**connection, kSessionSettingsBatch) || !talvorin::vault::opening::initialize(**connection, owner))
    return false;
  auto admitted = audit::AuditRuntime::open(**connection, anchors, true);
  if (!admitted || !apply_batch(**connection, kJournalSettingsBatch) ||
      !open_state(**connection, v.vocabulary_cache())) {
    return false;
  }
  *locked.guard = VaultOpen{owner, std::move(*admitted), std::move(*connection)};
  // Set last, with the lock still held and the open state already in place, so a vault marked
  // ready has its owner, audit runtime and connection.
  VaultLocks::set_ready(v, true);
  return true;
}

// The fixture both benchmarks share. Members are initialized in declaration order, so events must
// stay above jobs, whose initializer uses it. The constructor body fills in the rest, each step
// relying on the ones before it.
struct Workspace {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator;
  std::shared_ptr<services::summary::SummaryService> service;
  std::string model_dir;
  // Raised before use, so the first session is number 1. The value becomes the session id through
  // uuid().
  int sessions = 0;
  // Grows by two for each session, one consent for each participant, and runs on across sessions
  // so that the ids never repeat.
  int consents = 0;

  Workspace() {
    ::setenv("HOME", work_dir().c_str(), 1);
    vault = std::make_shared<vault::Vault>(work_dir() / "vault", nullptr);
    if (!open_audited(*vault, std::make_shared<fakes::AuditAnchorMemory>())) die("the vault did not open");
    // The client goes in before any session, because the session and consent rows carry its id.
    if (!exec(*vault, std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
                                  "revision,created_at,updated_at) VALUES ('") +
                          kClient + "','Ana','CL-001','','','','','','lilac',1,'t','t')")) {
      die("the client was not added");
    }
    const fs::path engine = work_dir() / "engine";
    fs::create_directories(engine);
    fs::create_symlink(TALVORIN_STAND_IN_WORKER, engine / "talvorin-speech");
    // The worker link is in place before the coordinator is built on this directory. The tokenizer
    // model and the script are added to it afterwards, but before the first request, which comes
    // only once the constructor has returned.
    coordinator = bench::worker_coordinator(engine, jobs, events, {domain::speech::ModelCapability::Summary});
    model_dir = ondevice::models::language_model_directory(engine);
    fs::create_directories(model_dir);
    if (!testing::write_language_model_tokenizer_model(TALVORIN_LLAMA_TREE, fs::path(model_dir) / "model.gguf")) {
      die("the tokenizer model was not written");
    }
    // The two raw literals join into one JSON object. Its citations, L1 to L3, name transcript
    // lines, so the draft depends on the transcript having at least three.
    const std::string draft =
        R"({"kind":"draft","subjective":[{"text":"The client said the week was hard.","cite":["L1","L3"]}],)"
        R"("objective":[],"assessment":[],"plan":[{"text":"Keep up the walks.","cite":["L2"]}]})";
    const json text = {{"type", "summaryText"},
                       {"text", draft},
                       {"promptTokens", "$promptTokens"},
                       {"generatedTokens", 40},
                       {"prefillMs", 0},
                       {"decodeMs", 0},
                       {"loadMs", 0},
                       {"grammarSetupMs", 0},
                       {"firstTokenMs", 0},
                       {"cacheLimitBytes", 0},
                       {"reachedTokenLimit", false}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service is created.
    std::ofstream(engine / "script.json") << json{
        {"version", "0.18.3"},
        {"runs", json::array({json::array()})},
        {"tokenCounter", json::array({TALVORIN_COUNT_SUMMARY_TOKENS, model_dir})},
        {"answers",
         {{"loadSummaryModel", {{"reply", json::array({json{{"type", "summaryModelLoaded"}}})}}},
          {"generateSummary",
           {{"reply", json::array({text})}}}}}}.dump();
    service = services::summary::SummaryService::create({vault, coordinator, jobs, nullptr});
  }

  // A new session with a reviewed two-hour transcript, its second speaker the client's.
  std::string next_session() {
    const std::string id = uuid(++sessions);
    // One string collects four inserts: the recording, the session that refers to it by the same
    // "m-" id, and two consents.
    std::string sql =
        "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,"
        "sample_rate,channels,codec,created_at,updated_at) VALUES ('m-" +
        id + "','a',0,65536,'',0,48000,1,'aac','t','t');" +
        "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
        "duration_seconds,status,source_name,created_at,updated_at) VALUES ('" +
        id + "','" + kClient + "','m-" + id + "','recorded','Follow-up','2026-01-01',7200,'Audio ready','','t','t');";
    // One pass for the therapist and one for the client. The client's JSON and key both carry
    // kClient, and must name the same client as the session row.
    for (const auto& [participant, key] :
         {std::pair<std::string, std::string>{R"({"kind":"therapist"})", "therapist"},
          {std::string(R"({"kind":"client","clientId":")") + kClient + "\"}", std::string("client:") + kClient}}) {
      // The offset keeps consent numbers away from session numbers: session 1 gets consents 100001
      // and 100002, session 2 gets 100003 and 100004.
      sql +=
          "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
          "VALUES ('" +
          uuid(100'000 + ++consents) + "','" + kClient + "','" + id + "','" + participant + "','" + key +
          "','transcription_and_analysis','granted',1000);";
    }
    if (!exec(*vault, sql)) die("a session was not added");
    // Comes after the consents are stored and before the transcript is persisted.
    if (!vault::sessions::begin_transcription(*vault, id)) die("the transcription did not begin");
    auto payload = bench::two_hour_payload(id, 1);
    // Only the text is replaced; the payload's other word fields stay as generated. The list has
    // 33 entries, so word 33, counting from 0, is "I" again.
    for (std::size_t i = 0; i < payload.words.size(); ++i) payload.words[i].text = kWords[i % std::size(kWords)];
    if (!vault::sessions::persist_transcript(*vault, std::move(payload), domain::session::TranscriptOrigin::Full,
                                             std::nullopt)) {
      die("the transcript was not stored");
    }
    // The highest speaker id becomes the client. client_of picks by the same rule, so the two
    // queries must change together.
    if (!exec(*vault, "UPDATE session_speakers SET role='Client' WHERE session_id='" + id +
                          "' AND speaker_id=(SELECT max(speaker_id) FROM session_speakers WHERE session_id='" + id +
                          "')")) {
      die("the client was not named");
    }
    return id;
  }

  // Returns the speaker id as text, the form both the prompt builder and the job request take
  // here.
  std::string client_of(const std::string& session) {
    auto read = vault->with_connection([&](vault::Connection& db) -> Result<std::string> {
      auto stmt = TRY(db.prepare_or_error("SELECT max(speaker_id) FROM session_speakers WHERE session_id=?1"));
      stmt.bind(1, session);
      if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::internal("no speaker"));
      return stmt.text(0);
    });
    if (!read) die("no client speaker");
    return *read;
  }
};

// Built on the first call, whichever benchmark runs first, and then reused. Both call it ahead of
// their timing loops, so the setup is never measured.
Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_EngineExchange(benchmark::State& state) {
  auto& w = workspace();
  const auto session = w.next_session();
  auto read = vault::sessions::get_session(*w.vault, session);
  auto transcript = vault::sessions::get_transcript(*w.vault, session);
  if (!read || !transcript) die("the session could not be read");
  auto format = domain::notes::builtin_format("soap").value();
  // Built before the loop, so reading the session and assembling the prompt stay out of the
  // measured time. The format is "soap", as in the job benchmark.
  auto prompt = domain::notes::summary::build_prompt(*read, transcript->lines, w.client_of(session), format);
  if (!prompt) die(prompt.error().message());
  ondevice::engine::SummaryRequest request;
  request.model_dir = w.model_dir;
  request.prompt = *prompt;
  request.output_schema = "{}";
  request.max_tokens = 1536;
  request.token_limit = 1536;
  request.seed = 42;
  for (auto _ : state) {
    // No stop is ever requested on this source, so its token cannot cut the exchange short.
    std::stop_source never;
    auto done = ondevice::engine::generate_summary(w.coordinator->sidecar(), request, {}, {}, never.get_token());
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
  }
  state.counters["prompt_bytes"] = static_cast<double>(prompt->size());
}
// Wall time is used because the work happens in the worker, which this thread's CPU time would not
// show. The iteration count is fixed instead of being chosen by the library.
BENCHMARK(BM_EngineExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SummaryJob(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    // Each iteration needs a session without a note, and making one stores a whole transcript. The
    // clock is stopped so that this cost is not counted as the job's.
    state.PauseTiming();
    const auto session = w.next_session();
    const auto client = w.client_of(session);
    state.ResumeTiming();
    // Returns once the job has been started, not when it is done; the loop below waits for its
    // end.
    auto started = w.service->start_owned({session, client, "soap"});
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    while (true) {
      auto record = w.jobs->get(started->id);
      if (record && record->status == workflow::jobs::JobStatus::Completed) break;
      // The record is tested for presence before its status is read. Any status other than the
      // three named keeps the loop polling.
      if (!record || record->status == workflow::jobs::JobStatus::Failed ||
          record->status == workflow::jobs::JobStatus::Cancelled) {
        // Shows the job's error, or its detail when there is none. The return is needed because a
        // break would leave only the polling loop and go on to the next iteration.
        state.SkipWithError(record ? record->error.value_or(record->detail).c_str() : "the job vanished");
        return;
      }
      // Completion is noticed at the next poll, so a measured job can include about a millisecond
      // of waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
// Three iterations mean three new sessions for each repetition, so the shared vault grows as the
// run goes on.
BENCHMARK(BM_SummaryJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
