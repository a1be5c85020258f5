// Listing a session's note versions and reading one finalised version whose document cites 200
// sources, on an encrypted vault holding 10,000 finalised notes, against their baseline run
// side by side: the same row read by primary key with no check or parse. The goal is under
// 5 ms for each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/fresh_vault.hpp"
#include "domain/notes/editor_node.hpp"
#include "domain/notes/note_format.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "vault/digest.hpp"
#include "vault/notes/note_versions.hpp"

namespace talvorin::bench {
namespace {

namespace fs = std::filesystem;
namespace ds = domain::notes::summary;
using domain::notes::EvidenceSource;

// Counts sessions, kSession included: the seed generates kNotes - 1 and adds kSession by itself.
constexpr int kNotes = 10'000;
constexpr const char* kSession = "3f0f3a2e-5d7b-4b8e-9c41-8a2f6d1e0b77";

// 100 paragraphs, each citing two transcript lines: 200 sources.
std::string cited_document() {
  ds::EditorNode doc = ds::EditorNode::doc();
  for (int i = 0; i < 100; ++i) {
    std::vector<ds::EditorMark> marks{
        ds::EditorMark::evidence({EvidenceSource::transcript_line("line-" + std::to_string(2 * i)),
                                  EvidenceSource::transcript_line("line-" + std::to_string(2 * i + 1))})};
    doc.content->push_back(ds::EditorNode::paragraph(
        std::vector<ds::EditorNode>{ds::EditorNode::text_node("The client described the week.", std::move(marks))}));
  }
  return ds::to_json_text(doc);
}

struct Seeded {
  fs::path dir;
  std::shared_ptr<vault::Vault> vault;
};

// The process id keeps runs at the same time apart. The path is computed rather than stored, so
// main can find it again without touching the vault.
fs::path seeded_dir() {
  return fs::temp_directory_path() / ("talvorin-note-versions-bench-" + std::to_string(::getpid()));
}

Seeded& seeded() {
  // Seeding happens on the first call only. Each benchmark calls this before its loop, so the cost
  // falls outside the timings and all of them share one vault.
  static Seeded s = [] {
    Seeded out;
    out.dir = seeded_dir();
    // A directory left by an earlier process with the same id would otherwise clash with the fresh
    // vault and its fixed row ids.
    fs::remove_all(out.dir);
    out.vault = std::make_shared<vault::Vault>(
        out.dir / "vault", vault::KeychainKeyProvider::for_application(
                               std::make_shared<platform::keychain::MemoryKeychain>(), "org.example.talvorin"));
    if (!open_fresh(*out.vault)) std::abort();
    const std::string format = domain::notes::to_json_text(*domain::notes::builtin_format("soap"));
    const std::string document = cited_document();
    // Taken over the exact text that is stored, so document and sha256 agree in each row. A change
    // to the document must go through here too.
    const std::string digest = vault::sha256_hex(document);
    // One script whose order matters: the client, then the sessions that name it, then versions
    // selected from those sessions. The recursive query counts 1 to 9,999, giving s1 to s9999, and
    // kSession makes 10,000. Each session gets version 1, and kSession also gets 2 and 3, matching
    // its note_version of 3, so note_versions ends with 10,002 rows. The format and document are
    // pasted between single quotes, so their JSON must contain no apostrophe.
    const std::string seed =

        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES ('c1','Ana','CL-001','','','','','','lilac','t','t');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(kNotes - 1) +
        ") INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
        "status,source_name,note_version,note_finalised_at,created_at,updated_at) "
        "SELECT 's'||i,'c1',NULL,'notes','Follow-up','2026-01-01',0,'Completed','',1,'t','t','t' FROM n;"
        "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
        "source_name,note_version,note_finalised_at,created_at,updated_at) VALUES ('" +
        std::string(kSession) +
        "','c1',NULL,'notes','Follow-up','2026-01-01',0,'Completed','',3,'t','t','t');"
        "INSERT INTO note_versions(session_id,version,format_snapshot,document,sha256,finalised_at,finalised_by) "
        "SELECT id,1,'" +
        format + "','" + document + "','" + digest +
        "','2026-01-01T10:00:00Z','{\"name\":\"A\",\"role\":\"B\"}' FROM sessions;"
        "INSERT INTO note_versions(session_id,version,format_snapshot,document,sha256,finalised_at,finalised_by) "
        "SELECT '" +
        std::string(kSession) + "',v,'" + format + "','" + document + "','" + digest +
        "','2026-01-01T10:00:00Z','{\"name\":\"A\",\"role\":\"B\"}' FROM (SELECT 2 AS v UNION ALL SELECT 3);";
    auto seeded = out.vault->with_write_connection([&](vault::Connection& db) -> Status {
      if (db.exec(seed) != SQLITE_OK) {
        // SQLite's own message is printed here because the error returned below does not include
        // it, and the caller simply aborts.
        std::fprintf(stderr, "seed: %s\n", sqlite3_errmsg(db.handle()));
        return std::unexpected(WorkspaceError::from_database_failure());
      }
      return {};
    });
    if (!seeded) std::abort();
    return out;
  }();
  return s;
}

// Prepares, binds, steps and copies out the text on every iteration, so the baseline includes
// preparing the statement and not just fetching the row.
void BM_Baseline_ReadRow(benchmark::State& state) {
  auto& v = *seeded().vault;
  for (auto _ : state) {
    auto text = v.with_connection([](vault::Connection& db) -> Result<std::string> {
      auto stmt = TRY(db.prepare_or_error("SELECT document FROM note_versions WHERE session_id=?1 AND version=?2"));
      stmt.bind(1, kSession).bind(2, std::int64_t{3});
      // A missing row aborts, since timing an empty lookup would make the baseline look too fast.
      if (!TRY(stmt.next_row())) std::abort();
      return stmt.text(0);
    });
    benchmark::DoNotOptimize(text);
  }
}

void BM_ListNoteVersions(benchmark::State& state) {
  auto& v = *seeded().vault;
  for (auto _ : state) {
    auto listed = vault::notes::versions::list_note_versions(v, kSession);
    // Three are expected: version 1 from the insert covering all sessions, then 2 and 3 from the
    // last insert.
    if (!listed || listed->size() != 3) std::abort();
    benchmark::DoNotOptimize(listed);
  }
}

void BM_ReadVersionCiting200Sources(benchmark::State& state) {
  auto& v = *seeded().vault;
  for (auto _ : state) {
    // Reads the same session and version as the baseline, so the gap between the two times is what
    // this call adds to a bare row read.
    auto read = vault::notes::versions::get_note_version(v, {kSession, 3});
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  }
}

// All three report in microseconds so they compare directly; the 5 ms goal reads as 5,000.
BENCHMARK(BM_Baseline_ReadRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListNoteVersions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadVersionCiting200Sources)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvorin::bench

// Written out instead of using BENCHMARK_MAIN because the vault directory has to be removed after
// the last benchmark. If none ran, the directory does not exist and remove_all does nothing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Not through `seeded()`, which would seed a workspace for a run that listed or filtered it out.
  std::filesystem::remove_all(talvorin::bench::seeded_dir());
  return 0;
}
