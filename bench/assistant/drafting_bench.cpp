// A drafted referral's overhead against the bare generation. Both use the same scripted engine
// (at the engine seam), which answers the final-answer call at once:
//   BM_BareGeneration: the engine called with the request a draft sends it (built once);
//   BM_Draft: DraftingService::generate_draft on an encrypted, audited workspace whose client has
//     200 sessions, each with a finalised note (admission, the turn, the note read and bundled,
//     the streamed and final checks, the document, the audited store).
// The difference is the service's own time around generation (goal: under 100 ms); the ratio is
// printed as a counter.
// A preparation brief in a workspace of 5,000 sessions (500 clients of 10 sessions, the brief's
// client with a finalised note on each):
//   BM_Brief: DraftingService::prepare_session for that client;
//   BM_ClientSessions: the read of that client's sessions the brief makes;
//   BM_ClientSessionsFromTheWholeList: the same sessions taken from the whole list, filtered and
//     sorted: the peer of the read above.
// Run by hand, interleaved on a busy machine:
//   assistant_drafting_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "bench/support/fresh_vault.hpp"
#include "domain/notes/note_format.hpp"
#include "services/assistant/drafting/drafting_service.hpp"
#include "tests/fakes/audit_anchor_memory.hpp"
#include "tests/vault/notes/note_versions_fixture.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/sessions/sessions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
namespace eng = ondevice::engine;
namespace ds = domain::notes::summary;
using nlohmann::json;

constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";
constexpr const char* kChat = "33333333-3333-4333-8333-333333333333";
// BM_Draft walks through these sessions in turn and starts again at the first after 200 drafts.
constexpr int kSessions = 200;

// std::abort skips the workspace destructors, which are what remove the temporary directories, so
// a failed run leaves its files behind.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drafting bench: %s\n", what.c_str());
  std::abort();
}

// Three ranges of n are in use and must not meet: sessions from 1 (up to 5,000 in the brief
// workspace), draft requests from 100000 and brief requests from 200000.
std::string uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// Counts by length, one token for four bytes and one more, so the cost of a real tokenizer stays
// out of the measurement. Empty text counts as 1 and 100 bytes as 26; no count fails.
class QuarterTokenizer final : public services::language_model::LanguageModelTokenizer {
 public:
  Result<std::size_t> count(std::string_view prompt) const override { return prompt.size() / 4 + 1; }
  Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tools) const override {
    // The serialised JSON is measured, so keys, quotes and brackets count as well as the message
    // text.
    return (messages.dump().size() + tools.dump().size()) / 4 + 1;
  }
  Result<std::size_t> count_text(std::string_view text) const override { return text.size() / 4 + 1; }
};

// The body cites the note's first section (the record is S1, its sections follow).
Result<eng::ChatResult> scripted(const eng::ChatInput&, std::stop_token, const eng::ChatEventSink&) {
  // Built on the first call and kept, so later calls copy a finished string instead of serialising
  // JSON again. The request, stop token and sink are unnamed: the answer is the same for any
  // input, cannot be cancelled and sends no events.
  static const std::string arguments =
      json{{"kind", "sourced"},
           {"parts", json::array({json{{"kind", "paragraph"},
                                       {"source_ids", json::array({"S2"})},
                                       {"text", "The client reports sleeping better since the routine began."}}})}}
          .dump();
  eng::ChatResult result;
  // The answer comes back as a tool call whose arguments are JSON text, not as plain generated
  // text.
  result.generation.tool_calls.push_back({"call-1", "submit_grounded_answer", arguments});
  result.generation.done.generated_tokens = 60;
  return result;
}

struct Workspace {
  fs::path dir = fs::temp_directory_path() / ("talvorin-drafting-bench-" + std::to_string(::getpid()));
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<eng::ModelCoordinator> coordinator;
  std::shared_ptr<services::assistant::AssistantService> assistant;
  std::unique_ptr<services::assistant::drafting::DraftingService> drafting;
  // Ids in the order of insertion; input() picks from them by index.
  std::vector<std::string> sessions;
  eng::ChatInput request;  // what a draft sends the engine

  Workspace() {
    fs::create_directories(dir);
    vault = std::make_shared<vault::Vault>(dir / "vault", nullptr);
    // The audit anchor is kept in memory and made new for this vault, so the audited writes do not
    // involve the system's keychain.
    if (!bench::open_fresh_audited(*vault, std::make_shared<fakes::AuditAnchorMemory>())) die("the vault did not open");
    if (!bench::exec(*vault, std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
                                         "revision,created_at,updated_at) VALUES ('") +
                                 kClient + "','Ana','CL-001','','','','','','lilac',1,'t','t')")) {
      die("the client was not added");
    }
    const auto format = domain::notes::builtin_format("soap").value();
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = uuid(i + 1);
      std::vector<ds::EditorNode> nodes;
      // Every section of the format gets a heading and one paragraph, so the note has text to cite
      // in each. The session number in the paragraph makes the 200 notes differ.
      for (const auto& section : format.sections) {
        nodes.push_back(ds::EditorNode::heading(3, std::vector{ds::EditorNode::text_node(section.title)}));
        nodes.push_back(ds::EditorNode::paragraph(std::vector{ds::EditorNode::text_node(
            "Session " + std::to_string(i + 1) + ": the client talked about sleep, work and the evening routine.")}));
      }
      char date[16];
      // i starts at 0 here, so the first session is dated 2025-01-01 and the last, i = 199,
      // 2025-08-04. The day never passes 28.
      std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
      vault::testing::NoteVersionRow note;
      note.session = id;
      note.document = ds::EditorNode::doc(std::move(nodes));
      // The session row is written first and && stops there if it fails, so no note is added
      // without its session. The row names note version 1 and a finalisation time, which is the
      // version input() asks for.
      const bool ok = bench::exec(*vault,
                                  "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                                  "duration_seconds,status,source_name,created_at,updated_at,note_version,"
                                  "note_finalised_at) VALUES ('" +
                                      id + "','" + kClient + "',NULL,'notes','Follow-up','" + date +
                                      "',0,'Notes draft','','t','t',1,'2026-01-02T10:00:00Z')") &&
                      bench::exec(*vault, note.insert_sql());
      if (!ok) die("a session was not added");
      sessions.push_back(id);
    }
    // The drafts name this chat by id, so it has to exist before the first one.
    if (!vault::assistant::create_assistant_chat(*vault, kChat, "New conversation")) die("no chat");
    auto state = std::make_shared<eng::ModelCoordinatorState>(dir / "models", jobs, events, std::nullopt);
    coordinator = eng::ModelCoordinator::create_with(eng::SidecarClient::create(eng::SidecarOptions{}), state);
    // The loader ignores the string it is given and returns the length-based tokenizer, so no
    // model file is needed to count prompts.
    assistant = services::assistant::AssistantService::create(
        {vault, coordinator, jobs, nullptr, [](const std::string&) {
           return Result<std::shared_ptr<const services::language_model::LanguageModelTokenizer>>(
               std::make_shared<QuarterTokenizer>());
         }});
    drafting = std::make_unique<services::assistant::drafting::DraftingService>(
        services::assistant::drafting::DraftingDependencies{
            assistant, [this](const eng::ChatInput& input, std::stop_token stop, const eng::ChatEventSink& sink) {
              // Keeps a copy of the latest request for BM_BareGeneration. The copy is made in each
              // draft, so BM_Draft's time includes it. The lambda captures this, so the service
              // must not outlive the workspace.
              request = input;
              return scripted(input, std::move(stop), sink);
            }});
  }
  ~Workspace() {
    // The drafting service goes first because it holds both the assistant and a callback into this
    // object. The coordinator's state is shut down once this workspace has let go of the two
    // services above it.
    drafting.reset();
    assistant.reset();
    coordinator->state().shut_down();
    std::error_code ignored;
    // A failed removal is ignored: an exception leaving a destructor would end the process.
    fs::remove_all(dir, ignored);
  }

  // n selects both the request id and the session. With n = 0 that is uuid(100000) and the first
  // session; with n = 200 it is uuid(100200) and the first session again.
  domain::assistant::GenerateDraftInput input(int n) const {
    domain::assistant::GenerateDraftInput in;
    in.request_id = uuid(100000 + n);
    in.chat_id = kChat;
    in.session_id = sessions[static_cast<std::size_t>(n) % sessions.size()];
    // Must equal the note_version written to the session rows by the constructor.
    in.source_note_version = 1;
    in.kind = domain::assistant::AssistantDraftKind::Referral;
    in.recipient = {"Dr Lee", "Practice", "1 High St"};
    in.referral_reason = "Ongoing insomnia";
    return in;
  }
};

// Built by the first benchmark that asks for it, before its timed loop, and destroyed at exit,
// when its directory is removed.
Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_Draft(benchmark::State& state) {
  auto& w = workspace();
  int n = 0;
  for (auto _ : state) {
    auto made = w.drafting->generate_draft(w.input(n++), {}, {});
    if (!made) die(made.error().message());
    benchmark::DoNotOptimize(made);
  }
}
// At least two seconds are measured. Without UseRealTime, that is the CPU time of the benchmark's
// thread and not wall time.
BENCHMARK(BM_Draft)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareGeneration(benchmark::State& state) {
  auto& w = workspace();
  // No messages means that no draft has run yet, as happens when a filter or random interleaving
  // puts this benchmark first. One draft is then made outside the timing to capture the request.
  if (w.request.messages.empty()) {
    if (!w.drafting->generate_draft(w.input(0), {}, {})) die("the first draft failed");
  }
  for (auto _ : state) {
    // Calls the function behind the drafting callback directly, so neither the copy of the request
    // nor any service work is counted.
    auto generated = scripted(w.request, {}, {});
    benchmark::DoNotOptimize(generated);
  }
}
BENCHMARK(BM_BareGeneration)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int kBriefClients = 500;
constexpr int kClientSessions = 10;

// The prefix differs from the one in uuid(), so a client id can never equal a session or request
// id, even for the same n.
std::string client_uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "2b8a6c1e-51e4-4c1a-9d3e-%012d", n);
  return id;
}

// 5,000 sessions; client 0's each carry a finalised note.
struct BriefWorkspace {
  // A different name from the other workspace's directory, because both can exist in one process.
  fs::path dir = fs::temp_directory_path() / ("talvorin-brief-bench-" + std::to_string(::getpid()));
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<eng::ModelCoordinator> coordinator;
  std::shared_ptr<services::assistant::AssistantService> assistant;
  std::unique_ptr<services::assistant::drafting::DraftingService> drafting;

  BriefWorkspace() {
    fs::create_directories(dir);
    vault = std::make_shared<vault::Vault>(dir / "vault", nullptr);
    if (!bench::open_fresh_audited(*vault, std::make_shared<fakes::AuditAnchorMemory>())) die("the vault did not open");
    const auto format = domain::notes::builtin_format("soap").value();
    // A client's row, its ten sessions and any notes are gathered into one string and run in a
    // single call, which makes 500 calls in place of several thousand.
    for (int c = 0; c < kBriefClients; ++c) {
      const std::string client = client_uuid(c);
      std::string sql = "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,revision,"
                        "created_at,updated_at) VALUES ('" +
                        client + "','Client " + std::to_string(c) + "','CL-" + std::to_string(1000 + c) +
                        "','','','','','','lilac',1,'t','t');";
      for (int i = 0; i < kClientSessions; ++i) {
        // Numbers the sessions across all clients without gaps: client 0 has 1 to 10, client 1 has
        // 11 to 20, and the last session of client 499 is 5000.
        const int n = c * kClientSessions + i + 1;
        char date[16];
        // For client 0 this gives ten different dates, from 2025-02-02 for session 1 to 2025-11-11
        // for session 10.
        std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + n % 12, 1 + n % 28);
        // The two extra columns here and their two values below depend on the same test, c == 0,
        // and must change together or the column and value counts no longer match. The std::string
        // wrapper is needed because two character pointers cannot be joined with +.
        sql += "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
               "status,source_name,created_at,updated_at" +
               std::string(c == 0 ? ",note_version,note_finalised_at" : "") + ") VALUES ('" + uuid(n) + "','" +
               client + "',NULL,'notes','Follow-up','" + date + "',0,'Notes draft','','t','t'" +
               (c == 0 ? ",1,'2026-01-02T10:00:00Z'" : "") + ");";
        // The other clients' 4,990 sessions have no note; they are there to give the whole-list
        // read its size.
        if (c != 0) continue;
        std::vector<ds::EditorNode> nodes;
        for (const auto& section : format.sections) {
          nodes.push_back(ds::EditorNode::heading(3, std::vector{ds::EditorNode::text_node(section.title)}));
          nodes.push_back(ds::EditorNode::paragraph(
              std::vector{ds::EditorNode::text_node("The client talked about sleep, work and the evening routine.")}));
        }
        vault::testing::NoteVersionRow note;
        note.session = uuid(n);
        note.document = ds::EditorNode::doc(std::move(nodes));
        // The semicolon separates this statement from the next session's insert in the same
        // string.
        sql += note.insert_sql() + ";";
      }
      if (!bench::exec(*vault, sql)) die("a client was not added");
    }
    auto state = std::make_shared<eng::ModelCoordinatorState>(dir / "models", jobs, events, std::nullopt);
    coordinator = eng::ModelCoordinator::create_with(eng::SidecarClient::create(eng::SidecarOptions{}), state);
    assistant = services::assistant::AssistantService::create(
        {vault, coordinator, jobs, nullptr, [](const std::string&) {
           return Result<std::shared_ptr<const services::language_model::LanguageModelTokenizer>>(
               std::make_shared<QuarterTokenizer>());
         }});
    // The scripted answer is passed as it is, with no capture, since no benchmark here needs the
    // brief's request afterwards.
    drafting = std::make_unique<services::assistant::drafting::DraftingService>(
        services::assistant::drafting::DraftingDependencies{assistant, scripted});
  }
  // Same order as in Workspace: the drafting service, then the assistant it holds, then the
  // coordinator's state, and the directory last.
  ~BriefWorkspace() {
    drafting.reset();
    assistant.reset();
    coordinator->state().shut_down();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

BriefWorkspace& brief_workspace() {
  static BriefWorkspace w;
  return w;
}

void BM_Brief(benchmark::State& state) {
  auto& w = brief_workspace();
  int n = 0;
  for (auto _ : state) {
    // The client is always number 0, the one whose sessions have notes; the request id changes
    // with n inside the loop.
    domain::assistant::PrepareSessionInput input{uuid(200000 + n++), client_uuid(0)};
    auto made = w.drafting->prepare_session(input, {}, {});
    if (!made) die(made.error().message());
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_Brief)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ClientSessions(benchmark::State& state) {
  auto& w = brief_workspace();
  for (auto _ : state) {
    auto sessions = vault::sessions::list_client_sessions(*w.vault, client_uuid(0));
    // Checking for exactly ten sessions stops an empty or partial read from being timed as a fast
    // one.
    if (!sessions || sessions->size() != kClientSessions) die("the client's sessions were not read");
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_ClientSessions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ClientSessionsFromTheWholeList(benchmark::State& state) {
  auto& w = brief_workspace();
  const std::string client = client_uuid(0);
  for (auto _ : state) {
    // Read again in each iteration, because the steps below shrink and reorder the result. All
    // 5,000 sessions are loaded to keep ten.
    auto sessions = vault::sessions::list_sessions(*w.vault);
    if (!sessions) die("the sessions were not read");
    // Archived sessions are dropped along with other clients' sessions. None are marked archived
    // by the inserts above, so the client's ten remain.
    std::erase_if(*sessions, [&](const auto& s) { return s.client_id != client || s.archived; });
    std::ranges::sort(*sessions, [](const auto& a, const auto& b) {
      // Latest date first, and for equal dates the higher id first. Ids are unique, so the order
      // is fully determined and does not depend on the order of the list.
      if (a.date != b.date) return a.date > b.date;
      return a.id > b.id;
    });
    if (sessions->size() != kClientSessions) die("the client's sessions were not found");
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_ClientSessionsFromTheWholeList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// The standard main is enough here, because the static workspaces remove their own directories
// when they are destroyed at exit.
BENCHMARK_MAIN();
