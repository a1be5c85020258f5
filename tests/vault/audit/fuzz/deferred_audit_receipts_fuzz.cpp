// libFuzzer target: the receipts that say how much of the app lock's failed attempts and of
// the account's sign-ins and sign-outs already reached the activity log, as stored text read
// by the real flush inside a transaction of a real vault, which is rolled back. The first byte
// picks the receipt. Any text must be read as a receipt or refused as altered, never crash,
// hang or leak, and a flush never appends more events than its batch holds.
#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/keychain/keychain_memory.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/audit/deferred_audit.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/security_identity.hpp"

namespace {

using namespace talvorin;
namespace dl = domain::app_lock;

domain::Uuid batch_id() {
  domain::Uuid id;
  id.bytes.fill(7);
  return id;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<vault::Connection> db;
};

Fixture open_fixture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvorin-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  Fixture fixture{pattern, nullptr};
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(1);
  const auto owner = vault::VaultOwner::create("https://id.example.org", "clinician-1").value();
  auto db =
      vault::open_keyed_connection((fixture.dir / "vault.db").string(), vault::VaultKey(bytes), vault::kOpenCreate);
  if (!db) __builtin_trap();
  if (!vault::apply_batch(**db, vault::kSessionSettingsBatch) || !vault::opening::initialize(**db, owner))
    __builtin_trap();
  auto identity = vault::SecurityIdentity::for_owner("org.example.talvorin", owner).value();
  auto anchors = std::make_shared<vault::audit::KeychainAuditAnchorStore>(
      std::make_shared<platform::keychain::MemoryKeychain>(), identity);
  if (!vault::audit::AuditRuntime::open(**db, anchors, true)) __builtin_trap();
  fixture.db = std::move(*db);
  return fixture;
}

Fixture& fixture() {
  static Fixture opened = open_fixture();
  return opened;
}

vault::Connection& database() {
  static const bool removed_at_exit = [] {
    fixture();
    ::atexit([] {
      fixture().db.reset();
      std::error_code ignored;
      std::filesystem::remove_all(fixture().dir, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return *fixture().db;
}

std::int64_t event_count(vault::Connection& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM audit_events");
  if (!stmt || stmt->step() != SQLITE_ROW) __builtin_trap();
  return stmt->integer(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool lifecycle = data[0] % 2 == 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  vault::Connection& db = database();
  if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) __builtin_trap();
  auto stmt =
      db.prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) __builtin_trap();
  stmt->bind(1, lifecycle ? vault::audit::lifecycle_audit::kReceiptKey : vault::audit::app_lock_audit::kReceiptKey)
      .bind(2, text);
  if (stmt->step() != SQLITE_DONE) __builtin_trap();
  const auto head = vault::audit::read_head(db);
  if (!head) __builtin_trap();
  const std::int64_t before = event_count(db);
  std::int64_t most = 0;
  if (lifecycle) {
    const dl::LifecycleBatch batch{batch_id(),
                                   {{1, 1'700'000'000'001, dl::LifecycleKind::SignedIn},
                                    {2, 1'700'000'000'002, dl::LifecycleKind::SignedOut},
                                    {3, 1'700'000'000'003, dl::LifecycleKind::SignedIn}}};
    most = static_cast<std::int64_t>(batch.records.size());
    (void)vault::audit::lifecycle_audit::flush(db, batch, *head);
  } else {
    const dl::FailureBatch batch{batch_id(), 4, 1'700'000'000'000, 1'700'000'050'000};
    most = batch.count;
    (void)vault::audit::app_lock_audit::flush_failures(db, batch, *head);
  }
  if (event_count(db) - before > most) __builtin_trap();
  db.rollback_if_open();
  return 0;
}
