// A fresh encrypted vault for the benchmarks, put in its open state the way the workspace
// open does, and plain SQL run on its write connection for seeding. Single-threaded setup.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "domain/audit/audit_anchor_store.hpp"
#include "vault/audit/audit_runtime.hpp"

#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/vault.hpp"

namespace talvorin::bench {

inline vault::VaultKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x21 + i);
  return vault::VaultKey(bytes);
}

inline bool open_fresh(vault::Vault& v) {
  using namespace vault;
  auto locked = VaultLocks::state(v).lock();
  if (!ensure_private_dir(v.directory())) return false;
  auto connection = open_keyed_connection(v.database_path().string(), bench_key(), kOpenCreate);
  if (!connection) return false;
  auto& db = **connection;
  const auto owner = VaultOwner::create("https://id.example.org", "bench").value();
  if (!apply_batch(db, kVacuumBatch) || !apply_batch(db, kSessionSettingsBatch) ||
      !vault::opening::initialize(db, owner) || !apply_batch(db, kJournalSettingsBatch) ||
      !open_state(db, v.vocabulary_cache())) {
    return false;
  }
  *locked.guard = VaultOpen{owner, audit::AuditRuntime{}, std::move(*connection)};
  VaultLocks::set_ready(v, true);
  return true;
}

// The same with its activity log admitted, for benchmarks whose writes are audited.
inline bool open_fresh_audited(vault::Vault& v, std::shared_ptr<domain::audit::AuditAnchorStore> anchors) {
  using namespace vault;
  auto locked = VaultLocks::state(v).lock();
  if (!ensure_private_dir(v.directory())) return false;
  auto connection = open_keyed_connection(v.database_path().string(), bench_key(), kOpenCreate);
  if (!connection) return false;
  auto& db = **connection;
  const auto owner = VaultOwner::create("https://id.example.org", "bench").value();
  if (!apply_batch(db, kSessionSettingsBatch) || !vault::opening::initialize(db, owner)) return false;
  auto admitted = audit::AuditRuntime::open(db, std::move(anchors), true);
  if (!admitted || !apply_batch(db, kJournalSettingsBatch) || !open_state(db, v.vocabulary_cache())) return false;
  *locked.guard = VaultOpen{owner, std::move(*admitted), std::move(*connection)};
  VaultLocks::set_ready(v, true);
  return true;
}

inline bool exec(vault::Vault& v, const std::string& sql) {
  return v.with_write_connection([&](vault::Connection& db) { return db.exec_or_error(sql); }).has_value();
}

}  // namespace talvorin::bench
