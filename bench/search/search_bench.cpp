// Record search on an encrypted vault holding 100,000 knowledge chunks, side by side:
// - the hybrid query (the store's lexical hits, a query vector from a deterministic fake
//   embedder, the quantised vector scan and rank fusion) against FTS5's bm25 query alone on the
//   same data, and against the same steps one after the other; each reports its p50 and p95 per
//   query (goal: hybrid p95 under 20 ms);
// - the store's lexical hits against the same hits from one statement joining every match
//   before ranking, without filters and with a client filter;
// - the quantised vector scan against a plain float dot-product loop over the same vectors
//   keeping the same top 100 (goal: the quantised scan at least twice as fast), and the scan
//   split across the cores against the same scan on one thread.
// Run with --benchmark_repetitions and --benchmark_enable_random_interleaving; read the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/fresh_vault.hpp"
#include "domain/knowledge/knowledge_index.hpp"
#include "domain/search/search_text.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "vault/search/search_store.hpp"

namespace talvorin::bench {
namespace {

namespace fs = std::filesystem;
namespace dk = domain::knowledge;
namespace dsr = domain::search;
using domain::Uuid;

constexpr int kChunks = 100'000;
constexpr int kSessions = 1'000;
constexpr int kClients = 50;
// Chunks end at turn boundaries, so their lengths vary; equal lengths would give every match of
// the same words exactly the same score, a tie no real transcript produces.
constexpr int kShortestChunk = 45;
constexpr int kLongestChunk = 75;
constexpr std::size_t kTop = dk::KnowledgeIndex::kMaxScan;
const std::string kFingerprint(64, 'a');

constexpr std::size_t kTopicWords = 20;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out{"sleep", "anxiety",  "work",     "mother",  "father",    "panic",     "breathing",
                                 "worry", "meeting",  "partner",  "school",  "grief",     "exercise",  "avoidance",
                                 "anger", "drinking", "homework", "journal", "nightmare", "boundaries"};
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vor", "pel", "di", "nax", "ul", "bre"};
    for (const char* a : syllables)
      for (const char* b : syllables)
        for (const char* c : syllables) out.push_back(std::string(a) + b + c);
    return out;
  }();
  return words;
}

// 45 to 75 words, mostly everyday words spread evenly (each in about 3% of chunks), with one slot in fifty a
// topic word (each topic word in about 6% of chunks): common enough to give thousands of hits.
std::string chunk_text(std::mt19937& rng) {
  const auto& words = vocabulary();
  std::uniform_int_distribution<std::size_t> topic(0, kTopicWords - 1), filler(kTopicWords, words.size() - 1);
  std::bernoulli_distribution topical(0.02);
  const int length = std::uniform_int_distribution<int>(kShortestChunk, kLongestChunk)(rng);
  std::string text;
  for (int w = 0; w < length; ++w) {
    if (!text.empty()) text += ' ';
    text += words[topical(rng) ? topic(rng) : filler(rng)];
  }
  return text;
}

std::string uuid_text(char kind, int i) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "0000000%c-0000-4000-8000-%012x", kind, i);
  return buffer;
}

std::vector<float> unit(std::vector<float> values) {
  float norm = 0.0f;
  for (float v : values) norm += v * v;
  norm = std::sqrt(norm);
  for (float& v : values) v /= norm;
  return values;
}

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> values(dk::kVectorValues);
  for (float& v : values) v = n(rng);
  return unit(std::move(values));
}

// Maps each word to a fixed vector and sums them: the same words give the same query vector.
dk::EmbeddingVector fake_embed(std::string_view text) {
  std::vector<float> sum(dk::kVectorValues, 0.0f);
  for (auto [from, to] : dsr::word_spans(text)) {
    std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string_view>{}(text.substr(from, to - from))));
    auto word = random_unit(rng);
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += word[i];
  }
  return *dk::EmbeddingVector::try_from(unit(std::move(sum)));
}

const std::vector<std::string> kQueries{"sleep anxiety",    "panic breathing", "mother grief",     "work meeting worry",
                                        "drinking partner", "nightmare sleep", "homework journal", "anger boundaries",
                                        "kalomi exercise",  "avoidance school"};

struct Seeded {
  fs::path dir;
  std::shared_ptr<vault::Vault> vault;
  dk::KnowledgeIndex index;
  std::vector<float> floats;  // the same vectors unquantised, 512 per row
  std::vector<Uuid> ids;
};

void seed_rows(vault::Vault& v) {
  std::string people;
  for (int c = 0; c < kClients; ++c)
    people +=
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
        "VALUES ('" +
        uuid_text('c', c) + "','Client " + std::to_string(c) + "','CL-" + std::to_string(c) +
        "','','','','','','lilac','t','t');";
  for (int s = 0; s < kSessions; ++s)
    people +=
        "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
        "status,source_name,created_at,updated_at) VALUES ('" +
        uuid_text('5', s) + "','" + uuid_text('c', s % kClients) +
        "',NULL,'notes','Follow-up','2026-01-01',0,'Completed','','t','t');";
  auto added = v.with_write_connection([&](vault::Connection& db) -> Status {
    if (db.exec(people) != SQLITE_OK) {
      std::fprintf(stderr, "seed: %s\n", sqlite3_errmsg(db.handle()));
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    return {};
  });
  if (!added) std::abort();
  auto written = v.with_write_connection([&](vault::Connection& db) -> Status {
    auto stmt = TRY(db.prepare_or_error(
        "INSERT INTO knowledge_chunks(id,session_id,client_id,kind,source_ref,speaker_role,encounter_date,finalised,"
        "text,text_hash,model_fingerprint) VALUES (?1,?2,?3,'transcript',?4,'client',?5,0,?6,zeroblob(32),?7)"));
    const bool own = db.autocommit();
    if (own) TRY_VOID(db.exec_or_error("BEGIN"));
    std::mt19937 rng(7);
    for (int i = 0; i < kChunks; ++i) {
      const int session = i % kSessions;
      stmt.bind(1, uuid_text('a', i))
          .bind(2, uuid_text('5', session))
          .bind(3, uuid_text('c', session % kClients))
          .bind(4, "{\"part\":" + std::to_string(i / kSessions) + "}")
          .bind(5, "2026-01-" + std::string(session % 28 < 9 ? "0" : "") + std::to_string(session % 28 + 1))
          .bind(6, chunk_text(rng))
          .bind(7, kFingerprint);
      TRY_VOID(stmt.run());
      sqlite3_reset(stmt.handle());
    }
    TRY_VOID(db.exec_or_error("DELETE FROM knowledge_dirty_sessions"));
    return own ? db.exec_or_error("COMMIT") : Status{};
  });
  if (!written) {
    std::fprintf(stderr, "seed failed: %s\n", written.error().message().c_str());
    std::abort();
  }
}

void seed_index(Seeded& out) {
  std::mt19937 rng(11);
  std::vector<dk::QuantizedEntry> entries;
  entries.reserve(kChunks);
  out.floats.reserve(static_cast<std::size_t>(kChunks) * dk::kVectorValues);
  for (int i = 0; i < kChunks; ++i) {
    const int session = i % kSessions;
    dk::IndexEntry entry{.metadata = {}, .vector = *dk::EmbeddingVector::try_from(random_unit(rng))};
    entry.metadata.id = *Uuid::parse(uuid_text('a', i));
    entry.metadata.session_id = *Uuid::parse(uuid_text('5', session));
    entry.metadata.client_id = *Uuid::parse(uuid_text('c', session % kClients));
    entry.metadata.encounter_date = std::chrono::year{2026} / 1 / (session % 28 + 1);
    out.floats.insert(out.floats.end(), entry.vector.values().begin(), entry.vector.values().end());
    out.ids.push_back(entry.metadata.id);
    entries.push_back(dk::QuantizedEntry::from(std::move(entry)));
  }
  if (!out.index.replace_quantized(kFingerprint, std::move(entries))) std::abort();
}

Seeded& seeded() {
  static const std::unique_ptr<Seeded> s = [] {
    auto out = std::make_unique<Seeded>();
    out->dir = fs::temp_directory_path() / ("talvorin-search-bench-" + std::to_string(::getpid()));
    fs::remove_all(out->dir);
    out->vault = std::make_shared<vault::Vault>(
        out->dir / "vault", vault::KeychainKeyProvider::for_application(
                                std::make_shared<platform::keychain::MemoryKeychain>(), "org.example.talvorin"));
    if (!open_fresh(*out->vault)) std::abort();
    seed_rows(*out->vault);
    seed_index(*out);
    return out;
  }();
  return *s;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("talvorin-search-bench-" + std::to_string(::getpid())), ec);
  }
} cleanup;

// The median and 95th percentile of the times in milliseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// Times each query and reports its median and 95th percentile.
template <class Query>
void timed_queries(benchmark::State& state, Query query, std::optional<std::size_t> only = std::nullopt) {
  std::vector<double> ms;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& text = kQueries[only ? *only : next++ % kQueries.size()];
    auto start = std::chrono::steady_clock::now();
    query(text);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, ms);
}

// The same words as the store sends: all of them, or any of them when all give under 20 hits.
void bm25_alone(benchmark::State& state, std::optional<std::size_t> only) {
  auto& s = seeded();
  auto ranked = [&](const std::string& expression) {
    auto ids = s.vault->with_connection([&](vault::Connection& db) -> Result<std::vector<std::int64_t>> {
      auto stmt = TRY(db.prepare_or_error(
          "SELECT rowid FROM knowledge_fts WHERE knowledge_fts MATCH ?1 ORDER BY bm25(knowledge_fts) LIMIT 100"));
      stmt.bind(1, expression);
      std::vector<std::int64_t> out;
      while (TRY(stmt.next_row())) out.push_back(stmt.integer(0));
      return out;
    });
    if (!ids) std::abort();
    return std::move(*ids);
  };
  timed_queries(
      state,
      [&](const std::string& text) {
        auto expressions = *dsr::fts_expressions(text);
        auto ids = ranked(expressions.strict);
        if (ids.size() < 20) ids = ranked(expressions.broad);
        benchmark::DoNotOptimize(ids);
      },
      only);
}

void lexical_store(benchmark::State& state, std::optional<std::size_t> only) {
  auto& s = seeded();
  timed_queries(
      state,
      [&](const std::string& text) {
        auto ids = s.vault->with_connection(
            [&](vault::Connection& db) { return vault::search::lexical(db, text, dk::KnowledgeFilter{}, false); });
        if (!ids) std::abort();
        benchmark::DoNotOptimize(ids);
      },
      only);
}

// The store's hits computed the plain way: every match joined to its chunk, session and client,
// then ranked and cut, as one statement (with the same any-word pass).
void join_every_match(benchmark::State& state, const dk::KnowledgeFilter& filter) {
  auto& s = seeded();
  std::string where =
      "s.deleted_at IS NULL AND s.archived_at IS NULL AND c.deleted_at IS NULL AND c.archived_at IS NULL"
      " AND k.client_id=s.client_id AND NOT EXISTS(SELECT 1 FROM knowledge_dirty_sessions q WHERE "
      "q.session_id=k.session_id)";
  if (!filter.client_ids.empty()) where += " AND k.client_id IN (SELECT value FROM json_each(?2))";
  auto ranked = [&](const std::string& expression) {
    auto ids = s.vault->with_connection([&](vault::Connection& db) -> Result<std::vector<std::string>> {
      auto stmt = TRY(db.prepare_or_error(
          "SELECT k.id FROM knowledge_chunks k JOIN sessions s ON s.id=k.session_id JOIN clients c ON "
          "c.id=s.client_id JOIN knowledge_fts ON knowledge_fts.rowid=k.rowid WHERE " +
          where + " AND knowledge_fts MATCH ?1 ORDER BY bm25(knowledge_fts),k.id LIMIT 100"));
      stmt.bind(1, expression);
      if (!filter.client_ids.empty()) stmt.bind(2, "[\"" + filter.client_ids[0].to_string() + "\"]");
      std::vector<std::string> out;
      while (TRY(stmt.next_row())) out.push_back(stmt.text(0));
      return out;
    });
    if (!ids) std::abort();
    return std::move(*ids);
  };
  timed_queries(state, [&](const std::string& text) {
    auto expressions = *dsr::fts_expressions(text);
    auto ids = ranked(expressions.strict);
    if (ids.size() < 20) ids = ranked(expressions.broad);
    benchmark::DoNotOptimize(ids);
  });
}

void lexical_filtered(benchmark::State& state, const dk::KnowledgeFilter& filter) {
  auto& s = seeded();
  timed_queries(state, [&](const std::string& text) {
    auto ids = s.vault->with_connection(
        [&](vault::Connection& db) { return vault::search::lexical(db, text, filter, !filter.client_ids.empty()); });
    if (!ids) std::abort();
    benchmark::DoNotOptimize(ids);
  });
}

dk::KnowledgeFilter one_client() { return {.client_ids = {*Uuid::parse(uuid_text('c', 7))}}; }

void BM_Baseline_JoinEveryMatch(benchmark::State& state) { join_every_match(state, {}); }
void BM_Baseline_JoinEveryMatchOneClient(benchmark::State& state) { join_every_match(state, one_client()); }
void BM_LexicalStoreOneClient(benchmark::State& state) { lexical_filtered(state, one_client()); }
void BM_Baseline_Bm25Alone(benchmark::State& state) { bm25_alone(state, std::nullopt); }
void BM_LexicalStore(benchmark::State& state) { lexical_store(state, std::nullopt); }
void BM_Baseline_Bm25OneQuery(benchmark::State& state) { bm25_alone(state, static_cast<std::size_t>(state.range(0))); }
void BM_LexicalStoreOneQuery(benchmark::State& state) {
  lexical_store(state, static_cast<std::size_t>(state.range(0)));
}

// As the search service runs it: the query embedded and the vectors scanned on a thread of
// their own while the full-text hits are read, then fused; or one after the other.
void hybrid_query(benchmark::State& state, bool side_by_side) {
  auto& s = seeded();
  timed_queries(state, [&](const std::string& text) {
    std::optional<dk::KResult<std::vector<dk::KnowledgeHit>>> hits;
    auto semantic_hits = [&] { hits = s.index.scan(kFingerprint, fake_embed(text), dk::KnowledgeFilter{}, kTop); };
    std::optional<std::jthread> semantic;
    if (side_by_side) semantic.emplace(semantic_hits);
    auto lexical = s.vault->with_connection(
        [&](vault::Connection& db) { return vault::search::lexical(db, text, dk::KnowledgeFilter{}, false); });
    if (!lexical) std::abort();
    if (semantic) {
      semantic->join();
    } else {
      semantic_hits();
    }
    if (!*hits) std::abort();
    std::vector<Uuid> ids;
    for (const auto& h : **hits) ids.push_back(h.id);
    auto fused = dsr::reciprocal_rank_fusion(*lexical, ids);
    benchmark::DoNotOptimize(fused);
  });
}

void BM_HybridQuery(benchmark::State& state) { hybrid_query(state, true); }
void BM_Baseline_HybridQueryOneAfterTheOther(benchmark::State& state) { hybrid_query(state, false); }

void BM_Baseline_FloatDotProductScan(benchmark::State& state) {
  auto& s = seeded();
  auto query = fake_embed("sleep anxiety");
  const float* q = query.values().data();
  std::vector<std::pair<float, std::size_t>> heap;
  for (auto _ : state) {
    heap.clear();
    auto lower = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (std::size_t r = 0; r < s.ids.size(); ++r) {
      const float* row = s.floats.data() + r * dk::kVectorValues;
      float dot = 0.0f;
      for (std::size_t i = 0; i < dk::kVectorValues; ++i) dot += q[i] * row[i];
      if (heap.size() < kTop) {
        heap.emplace_back(dot, r);
        std::push_heap(heap.begin(), heap.end(), lower);
      } else if (dot > heap.front().first) {
        std::pop_heap(heap.begin(), heap.end(), lower);
        heap.back() = {dot, r};
        std::push_heap(heap.begin(), heap.end(), lower);
      }
    }
    std::sort(heap.begin(), heap.end(), lower);
    benchmark::DoNotOptimize(heap.data());
  }
  state.counters["vectors_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * s.ids.size()), benchmark::Counter::kIsRate);
}

void quantized_scan(benchmark::State& state, std::optional<std::size_t> workers) {
  auto& s = seeded();
  auto query = fake_embed("sleep anxiety");
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto hits = workers ? s.index.scan(kFingerprint, query, dk::KnowledgeFilter{}, kTop, *workers)
                        : s.index.scan(kFingerprint, query, dk::KnowledgeFilter{}, kTop);
    if (!hits || hits->size() != kTop) std::abort();
    benchmark::DoNotOptimize(hits);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, ms);
  state.counters["vectors_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * s.ids.size()), benchmark::Counter::kIsRate);
}

void BM_Baseline_QuantizedScanOneThread(benchmark::State& state) { quantized_scan(state, 1); }
void BM_QuantizedIndexScan(benchmark::State& state) { quantized_scan(state, std::nullopt); }

BENCHMARK(BM_Baseline_Bm25Alone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_LexicalStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_Baseline_JoinEveryMatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
// A client filter leaves one match in fifty: the store checks the best matches in growing batches.
BENCHMARK(BM_LexicalStoreOneClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
// Near two seconds a query: a few are enough.
BENCHMARK(BM_Baseline_JoinEveryMatchOneClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_HybridQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_Baseline_HybridQueryOneAfterTheOther)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
// One query at a time, to see which words make the slow tail.
BENCHMARK(BM_Baseline_Bm25OneQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->DenseRange(0, 9);
BENCHMARK(BM_LexicalStoreOneQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->DenseRange(0, 9);
BENCHMARK(BM_Baseline_FloatDotProductScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_QuantizedScanOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_QuantizedIndexScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace
}  // namespace talvorin::bench

BENCHMARK_MAIN();
