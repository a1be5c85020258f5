// Peak memory of verifying a backup file: a right-sized file corrupt after its first page beside
// the same file intact, in pairs, each verification in a fresh process of this program, so each
// peak is its own. A third figure is the page check alone on the corrupt file, the step whose
// findings grew with the file. The files (TALVORIN_BENCH_VERIFY_MB megabytes, 2,048 by default)
// are made in a temporary folder and removed at the end. Prints the medians of the repeated
// pairs, the ratio of corrupt to intact, and the load average beside them.
//
//   verify_memory_bench [pairs]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/load_average.hpp"
#include "core/secret/secret_bytes.hpp"
#include "domain/backup/recovery_key.hpp"
#include "vault/backup/backup_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using talvorin::domain::backup::recovery_key::BackupKey;
using talvorin::domain::backup::recovery_key::RecoveryKey;

constexpr std::int64_t kPageBytes = 4096;

std::int64_t megabytes() {
  const char* given = std::getenv("TALVORIN_BENCH_VERIFY_MB");
  return given ? std::strtoll(given, nullptr, 10) : 2048;
}

BackupKey bench_key() {
  std::vector<std::uint8_t> bytes(talvorin::domain::backup::recovery_key::kKeyBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto key = RecoveryKey::from_bytes(talvorin::core::secret::SecretBytes::copy_of(bytes));
  if (!key) std::abort();
  auto derived = key->derive_backup_key();
  if (!derived) std::abort();
  return std::move(*derived);
}

sqlite3* open_keyed(const fs::path& file, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) std::abort();
  auto literal = bench_key().sqlcipher_pragma_literal();
  if (!literal || sqlite3_key(db, literal->view().data(), static_cast<int>(literal->view().size())) != SQLITE_OK)
    std::abort();
  if (sqlite3_exec(db, "PRAGMA cipher_compatibility=4", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  return db;
}

// An encrypted database of about `megabytes` made of large blobs; not a backup (it has no
// manifest), so its verification reads every page twice and is then refused for its content.
void make_intact(const fs::path& file) {
  sqlite3* db = open_keyed(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const std::int64_t blob = 64ll << 20;
  const std::int64_t rows = std::max<std::int64_t>(1, (megabytes() << 20) / blob);
  std::string sql = "PRAGMA journal_mode=OFF; CREATE TABLE filler(data BLOB); BEGIN;";
  for (std::int64_t i = 0; i < rows; ++i) sql += "INSERT INTO filler VALUES (zeroblob(" + std::to_string(blob) + "));";
  sql += "COMMIT;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

// The same file with every page after the first overwritten: still of the size its first page
// declares, so it reaches the page check.
void make_corrupt(const fs::path& intact, const fs::path& corrupt) {
  fs::copy_file(intact, corrupt, fs::copy_options::overwrite_existing);
  std::fstream out(corrupt, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(kPageBytes);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  const auto size = static_cast<std::int64_t>(fs::file_size(corrupt));
  for (std::int64_t at = kPageBytes; at < size; at += 1 << 20) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::int64_t>(1 << 20, size - at);
    out.write(reinterpret_cast<const char*>(block.data()), n);
  }
}

// This process's peak resident memory in KiB, as the kernel counts it for its own address space.
long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One measurement in this process: "verify" through the product's verification, "pagecheck"
// the cipher's page check alone. Writes SQLite's own peak allocation.
int measure(const std::string& what, const fs::path& file) {
  if (what == "verify") {
    auto verified = talvorin::vault::backup::verify_backup(file, bench_key(), 28, "https://issuer.example", "subject",
                                                           talvorin::domain::backup::BackupControl{});
    std::printf("refused=%d\n", verified ? 0 : static_cast<int>(verified.error()));
  } else {
    sqlite3* db = open_keyed(file, SQLITE_OPEN_READONLY);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_integrity_check", -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    long findings = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++findings;
    std::printf("findings=%ld\n", findings);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  std::printf("sqlite_peak_kib=%lld\n", static_cast<long long>(sqlite3_memory_highwater(0) / 1024));
  std::printf("peak_kib=%ld\n", own_peak_kib());
  return 0;
}

struct Peaks {
  long resident_kib = -1;
  long sqlite_kib = -1;
};

// One measurement in a fresh process of this program: its peaks, read from what it prints.
Peaks child_peaks(const std::string& what, const fs::path& file) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --measure " + what + " '" + file.string() + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) std::abort();
  Peaks peaks;
  char line[256];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    std::sscanf(line, "peak_kib=%ld", &peaks.resident_kib);
    std::sscanf(line, "sqlite_peak_kib=%ld", &peaks.sqlite_kib);
    std::fputs(line, stdout);
  }
  if (::pclose(child) != 0 || peaks.resident_kib < 0) std::abort();
  return peaks;
}

// Every page of the intact file but the lock page reads back through the pager: the pass that
// now precedes the page check accepts a file larger than 1 GiB.
void check_pages_read(const fs::path& file) {
  sqlite3* db = open_keyed(file, SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT count(*), (SELECT page_count FROM pragma_page_count()) FROM sqlite_dbpage('main') "
      "WHERE pgno <> ?1 AND data IS NOT NULL";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  sqlite3_bind_int64(stmt, 1, (std::int64_t{1} << 30) / kPageBytes + 1);
  if (sqlite3_step(stmt) != SQLITE_ROW) std::abort();
  std::printf("pages_read=%lld page_count=%lld\n", static_cast<long long>(sqlite3_column_int64(stmt, 0)),
              static_cast<long long>(sqlite3_column_int64(stmt, 1)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 3;
  // Freed memory is handed back at once under the sanitizers, as without them.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
  char pattern[] = "/tmp/talvorin-verify-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path intact = dir / "intact.talvorinbackup";
  const fs::path corrupt = dir / "corrupt.talvorinbackup";
  make_intact(intact);
  make_corrupt(intact, corrupt);
  std::printf("file_mib=%lld\n", static_cast<long long>(fs::file_size(intact) >> 20));
  check_pages_read(intact);
  std::vector<long> intact_kib, corrupt_kib, pagecheck_kib, intact_sqlite, corrupt_sqlite, pagecheck_sqlite;
  for (int i = 0; i < pairs; ++i) {
    const double load = talvorin::bench::load_average();
    const Peaks intact_peaks = child_peaks("verify", intact);
    const Peaks corrupt_peaks = child_peaks("verify", corrupt);
    const Peaks pagecheck_peaks = child_peaks("pagecheck", corrupt);
    intact_kib.push_back(intact_peaks.resident_kib);
    corrupt_kib.push_back(corrupt_peaks.resident_kib);
    pagecheck_kib.push_back(pagecheck_peaks.resident_kib);
    intact_sqlite.push_back(intact_peaks.sqlite_kib);
    corrupt_sqlite.push_back(corrupt_peaks.sqlite_kib);
    pagecheck_sqlite.push_back(pagecheck_peaks.sqlite_kib);
    std::printf(
        "pair=%d load=%.2f resident_kib intact=%ld corrupt=%ld pagecheck_alone=%ld sqlite_kib intact=%ld "
        "corrupt=%ld pagecheck_alone=%ld\n",
        i, load, intact_peaks.resident_kib, corrupt_peaks.resident_kib, pagecheck_peaks.resident_kib,
        intact_peaks.sqlite_kib, corrupt_peaks.sqlite_kib, pagecheck_peaks.sqlite_kib);
  }
  const auto ratio = [](long a, long b) { return static_cast<double>(a) / static_cast<double>(b); };
  const long mi = median(intact_kib), mc = median(corrupt_kib), mp = median(pagecheck_kib);
  const long si = median(intact_sqlite), sc = median(corrupt_sqlite), sp = median(pagecheck_sqlite);
  std::printf("median resident_kib intact=%ld corrupt=%ld (ratio %.3f) pagecheck_alone=%ld (ratio %.3f)\n", mi, mc,
              ratio(mc, mi), mp, ratio(mp, mi));
  std::printf("median sqlite_kib intact=%ld corrupt=%ld (ratio %.3f) pagecheck_alone=%ld (ratio %.3f) load=%.2f\n", si,
              sc, ratio(sc, si), sp, ratio(sp, si), talvorin::bench::load_average());
  fs::remove_all(dir);
  return 0;
}
