// Opening a saved chat of 500 messages and listing 1,000 chats through the assistant store,
// next to plain SQL reads of the same rows on the same encrypted vault in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/fresh_vault.hpp"
#include "domain/assistant/message_view.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault {
namespace {

namespace fs = std::filesystem;
namespace das = domain::assistant;

using bench::exec;
using bench::open_fresh;
// Both numbers size the seeded rows and are also what the store benchmarks expect back, so a read
// that returns fewer rows is reported as an error and not as a fast result.
constexpr int kChats = 1000;
constexpr int kMessages = 500;

// Twelve padded digits keep the id at 36 characters: chat_id(7) ends in 000000000007.
std::string chat_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "cccccccc-0000-4000-8000-%012d", n);
  return id;
}

// An answer of the size a grounded answer has: two citations, their evidence and a provenance.
das::AssistantMessageView message(int seq) {
  das::AssistantMessageView m;
  char id[40];
  std::snprintf(id, sizeof id, "dddddddd-0000-4000-8000-%012d", seq);
  m.id = id;
  m.chat_id = chat_id(0);
  m.seq = static_cast<std::uint32_t>(seq);
  // Even numbers are questions and odd ones answers, so the 500 messages hold 250 of each,
  // starting with a question at 0.
  m.role = seq % 2 == 0 ? das::AssistantRole::User : das::AssistantRole::Assistant;
  m.text = std::string(400, 'a');
  m.created_at = "2026-03-01T10:00:00+00:00";
  // Questions stop here with their text alone. Only answers carry citations and a provenance, so
  // decoding those happens for half of the messages.
  if (m.role == das::AssistantRole::User) return m;
  das::AssistantProvenance p;
  for (const char* source : {"S1", "S2"}) {
    das::AssistantCitation c;
    c.evidence_hash = std::string(64, 'f');
    c.source_id = source;
    c.label = "Session notes";
    c.session_id = "aaaaaaaa-0000-4000-8000-000000000001";
    c.part = "note";
    c.section_key = "plan";
    c.note_version = 1;
    // The same citation goes into the message and into the provenance's targets, and its source
    // name also labels the 600 bytes of evidence, so the three lists agree with each other.
    m.citations.push_back(c);
    p.citation_targets.push_back(c);
    p.evidence.push_back({source, std::string(600, 'e')});
  }
  p.generation_phases.push_back({});
  m.provenance = std::move(p);
  return m;
}

// Makes an SQL text literal by doubling each single quote inside it: it's becomes 'it''s'. The
// JSON columns go through it as well, since the rows are inserted as one SQL text without bound
// values.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Holds one vault with all chats and messages, shared by the four benchmarks. An empty vault
// pointer means that setup failed, and each benchmark tests for it before its loop.
struct BenchVault {
  fs::path dir;
  std::shared_ptr<Vault> vault;

  BenchVault() {
    dir = fs::temp_directory_path() / ("talvorin-assistant-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
    vault = std::make_shared<Vault>(dir / "vault", KeychainKeyProvider::for_application(keys, "org.example.talvorin"));
    std::string sql;
    // The chats are put in ahead of the messages that refer to them. The seconds run from 10 to
    // 59, so they stay two digits wide, and 1,000 chats share 50 different times, 20 chats to
    // each.
    for (int n = 0; n < kChats; ++n) {
      sql += "INSERT INTO assistant_chats(id,title,created_at,updated_at) VALUES ('" + chat_id(n) +
             "','Chat','2026-03-01T10:00:00+00:00','2026-03-01T10:00:" + std::to_string(10 + n % 50) + "+00:00');";
    }
    // All 500 messages belong to chat 0; the other 999 chats stay empty.
    for (int seq = 0; seq < kMessages; ++seq) {
      const das::AssistantMessageView m = message(seq);
      sql +=
          "INSERT INTO assistant_messages(id,chat_id,seq,role,text,tool_calls,tool_results,citations,"
          "attached_context,workflow,source_versions,created_at,provenance) VALUES (" +
          quoted(m.id) + "," + quoted(m.chat_id) + "," + std::to_string(seq) + "," +
          quoted(std::string(das::as_str(m.role))) + "," + quoted(m.text) + ",'[]','[]'," +
          quoted(das::citations_json(m.citations)) + ",NULL,NULL,'[]'," + quoted(m.created_at) + "," +
          quoted(das::optional_provenance_json(m.provenance)) + ");";
    }
    // The seed runs only if the vault opened. When either step fails the vault is dropped, which
    // is the sign of failure the benchmarks look for.
    if (!open_fresh(*vault) || !exec(*vault, sql)) vault.reset();
  }
  ~BenchVault() {
    // This reference to the vault is given up before its directory is deleted, so the files aren't
    // removed under a vault that this object still holds.
    vault.reset();
    fs::remove_all(dir);
  }
};

BenchVault& bench_vault() {
  static BenchVault instance;
  return instance;
}

void BM_OpenChat500Store(benchmark::State& state) {
  // The first call builds and seeds the vault, which happens before the timed loop starts.
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    auto chat = assistant::get_assistant_chat(*vault, chat_id(0));
    // Three things are told apart here: the read failed, the chat doesn't exist, or it came back
    // without all of its messages.
    if (!chat || !*chat || (*chat)->messages.size() != kMessages) return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(chat);
  }
}
BENCHMARK(BM_OpenChat500Store)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same rows and columns read as text, nothing decoded.
void BM_OpenChat500PlainSql(benchmark::State& state) {
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    auto rows = vault->with_connection([&](Connection& db) -> Result<std::size_t> {
      // The column list is the store's own, so both benchmarks ask for the same data. TRY leaves
      // the lambda with the error, which shows up as an empty rows below.
      auto stmt = TRY(db.prepare_or_error("SELECT " + std::string(assistant::kMessageColumns) +
                                          " FROM assistant_messages WHERE chat_id = ?1 ORDER BY seq ASC"));
      stmt.bind(1, chat_id(0));
      std::size_t bytes = 0;
      while (TRY(stmt.next_row())) {
        // Adding up the lengths makes the loop fetch each column. The bound 13 is written out, so
        // it has to follow kMessageColumns: with a column more, the last one would go unread.
        for (int col = 0; col < 13; ++col) bytes += stmt.text(col).size();
      }
      return bytes;
    });
    if (!rows) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_OpenChat500PlainSql)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListChats1000Store(benchmark::State& state) {
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    auto chats = assistant::list_assistant_chats(*vault);
    if (!chats || chats->size() != kChats) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(chats);
  }
}
BENCHMARK(BM_ListChats1000Store)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListChats1000PlainSql(benchmark::State& state) {
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    auto rows = vault->with_connection([&](Connection& db) -> Result<std::size_t> {
      // The left join keeps chats that have no messages, and COUNT(m.id) skips the nulls it fills
      // in, so the 999 empty chats count 0 and chat 0 counts 500. An inner join would return a
      // single row.
      auto stmt = TRY(db.prepare_or_error(
          "SELECT c.id, c.title, c.created_at, c.updated_at, COUNT(m.id) FROM assistant_chats c LEFT JOIN "
          "assistant_messages m ON m.chat_id = c.id GROUP BY c.id ORDER BY c.updated_at DESC"));
      std::size_t bytes = 0;
      while (TRY(stmt.next_row())) {
        for (int col = 0; col < 4; ++col) bytes += stmt.text(col).size();
        // The message count is added as well, so the aggregate is read from each row along with
        // the four text columns.
        bytes += static_cast<std::size_t>(stmt.integer(4));
      }
      return bytes;
    });
    if (!rows) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListChats1000PlainSql)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvorin::vault

BENCHMARK_MAIN();
