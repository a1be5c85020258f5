// Keeps the private knowledge index current: one background loop re-chunks dirty sessions,
// embeds pending chunks one at a time through the knowledge engine, commits the vectors and
// keeps a quantised copy of every embedded chunk in memory for search. Every change of the
// records, of the workspace lock or of capture moves an epoch; work found stale is dropped and
// redone from the vault. Hooks and queries take only `mutex_` briefly and may be called from
// any thread; the loop runs on its own thread and never holds `mutex_` across a vault or
// engine call. Lock order: `refresh_gate_` (shared by a pass) before `mutex_`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "domain/knowledge/knowledge_index.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "services/knowledge/knowledge_changes.hpp"
#include "services/knowledge/knowledge_engine.hpp"
#include "vault/vault.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::services::knowledge {

namespace dk = domain::knowledge;

enum class PassOutcome { Continue, Idle, Backoff };
enum class ScanFailure { InvalidRequest, Unavailable, Changed };

class KnowledgeService final : public KnowledgeChanges, public std::enable_shared_from_this<KnowledgeService> {
 public:
  static std::shared_ptr<KnowledgeService> create(std::shared_ptr<vault::Vault> vault,
                                                  std::shared_ptr<KnowledgeEngine> engine);
  KnowledgeService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<KnowledgeEngine> engine);
  ~KnowledgeService() override;

  // Hooks.
  Status client_state_changed(std::string_view client_id) override;
  Status session_removed(std::string_view session_id) override;
  Status source_changed(std::string_view session_id) override;
  Status roster_metadata_changed(std::string_view session_id) override;
  void capture_state_changed(bool active);
  void workspace_locked();
  void workspace_unlocked();
  // Locks, then waits for a running pass to end.
  void release_workspace();

  // Queries of the search side.
  Result<std::stop_token> search_fence();
  std::expected<std::vector<dk::KnowledgeHit>, ScanFailure> scan(const dk::EmbeddingVector& query,
                                                                 const dk::KnowledgeFilter& filter, std::size_t limit);
  // The query's vector (cached for recent queries); none when the knowledge state moved on.
  Result<std::optional<dk::EmbeddingVector>> query_vector(const std::string& query, std::stop_token cancel);

  // One refresh pass; the loop runs them, tests may call it directly.
  Result<PassOutcome> tick();
  // Starts the background loop once.
  void ensure_running();
  // The job table where indexing shows as "Update search index"; none: indexing shows nowhere.
  void attach_jobs(std::shared_ptr<workflow::jobs::JobManager> jobs);
  KnowledgeEngine& engine() { return *engine_; }

 private:
  struct CachedQuery {
    dk::TextHash key;
    dk::EmbeddingVector vector;
  };
  void invalidate_locked();
  std::optional<std::uint64_t> epoch_locked() const;
  bool current_locked(std::uint64_t epoch) const;
  bool current(std::uint64_t epoch);
  Result<bool> publish(std::uint64_t epoch, std::vector<dk::IndexEntry> entries, std::optional<domain::Uuid> session);
  bool count_agrees(std::size_t worker, std::size_t desktop);
  // The current indexing job, created when there is none; none when the epoch moved on.
  std::optional<workflow::jobs::JobHandle> job(std::uint64_t epoch);
  std::optional<workflow::jobs::JobHandle> job_locked();
  Result<PassOutcome> complete_job(std::uint64_t epoch, const std::string& fingerprint);
  void fail_job();
  Result<PassOutcome> embed_pending(std::uint64_t epoch, const std::string& fingerprint);
  void wake();
  void run_loop(std::stop_token stop);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<KnowledgeEngine> engine_;
  std::shared_mutex refresh_gate_;

  std::mutex mutex_;
  std::condition_variable_any woken_;
  bool wake_permit_ = false;
  dk::KnowledgeIndex index_;
  std::deque<CachedQuery> query_cache_;
  std::stop_source work_source_;
  std::stop_source search_source_;
  std::uint64_t generation_ = 0;
  bool unlocked_ = false;
  bool capture_active_ = false;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::optional<workflow::jobs::JobHandle> current_job_;
  bool reload_index_ = false;
  // The fingerprint no stored chunk differs from, once a pass found none left; empty until then.
  // Written under `mutex_`, read by the loop's thread, the only writer besides the reload's resets.
  std::string retargeted_;
  std::jthread loop_;
};

}  // namespace talvorin::services::knowledge
