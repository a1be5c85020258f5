/*
 * Keeps an in-memory vector index in step with the vault and answers scans and query embeddings
 * against it. One background thread repeats `tick`, which does a single step per pass: reload the
 * index, retarget old chunks, chunk a source, or embed a pending passage. Slow work runs without
 * `mutex_`: a step notes `generation_` as its epoch, and its result is published only if that
 * epoch still holds. Changes to content, recording or lock state raise the generation and stop
 * running work. `refresh_gate_` is held shared by passes and query embeddings, so
 * `release_workspace` can wait for them.
 */
#include "services/knowledge/knowledge_service.hpp"

#include <chrono>

#include "core/base/try.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/knowledge/knowledge_store.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::knowledge {
namespace {

using domain::Uuid;
namespace ks = vault::knowledge;

constexpr std::size_t kQueryCache = 16;
constexpr std::size_t kMaxTokens = dk::kMaxChunkTokens;
constexpr auto kIdleWait = std::chrono::seconds(5);
constexpr auto kBackoffWait = std::chrono::seconds(30);
constexpr const char* kJobLabel = "Update search index";
constexpr const char* kUpdating = "Updating search index";
constexpr const char* kRecording = "Queued · recording in progress";
constexpr const char* kOtherWork = "Queued · other work takes priority";
constexpr const char* kWillRetry = "Queued · search processing will retry";
constexpr const char* kFailedDetail = "Search index will retry when on-device processing is available.";

std::string completed_detail(std::size_t failed) {
  if (failed == 0) return "Search index is up to date.";
  return "Search index updated. " + std::to_string(failed) + (failed == 1 ? " passage" : " passages") +
         " could not be indexed.";
}

WorkspaceError index_refused() { return WorkspaceError::vault("The local search index could not be updated."); }

}  // namespace

std::shared_ptr<KnowledgeService> KnowledgeService::create(std::shared_ptr<vault::Vault> vault,
                                                           std::shared_ptr<KnowledgeEngine> engine) {
  return std::make_shared<KnowledgeService>(std::move(vault), std::move(engine));
}

KnowledgeService::KnowledgeService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<KnowledgeEngine> engine)
    : vault_(std::move(vault)), engine_(std::move(engine)) {}

// The loop uses the other members, so it must end before they are destroyed. The stop is seen
// between passes; a pass already running finishes first.
KnowledgeService::~KnowledgeService() {
  if (loop_.joinable()) {
    loop_.request_stop();
    wake();
    loop_.join();
  }
}

// Needs `mutex_` held. Raising the generation makes results in progress unusable, and the stop
// requests end their work early. The sources are then replaced, since a stopped one would cancel
// later work too. Stop callbacks run right here under the lock, so none of them may take `mutex_`.
void KnowledgeService::invalidate_locked() {
  ++generation_;
  work_source_.request_stop();
  work_source_ = std::stop_source();
  query_cache_.clear();
  search_source_.request_stop();
  search_source_ = std::stop_source();
}

// Gives the epoch that new work must carry, or none while the workspace is locked or a recording
// runs.
std::optional<std::uint64_t> KnowledgeService::epoch_locked() const {
  if (!unlocked_ || capture_active_) return std::nullopt;
  return generation_;
}

// Tests lock and recording state along with the generation, so it answers whether work of this
// epoch may still publish.
bool KnowledgeService::current_locked(std::uint64_t epoch) const {
  return unlocked_ && !capture_active_ && generation_ == epoch;
}

bool KnowledgeService::current(std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  return current_locked(epoch);
}

// The permit stays set until the loop takes it, so a wake that arrives during a pass is not lost
// and the next wait ends at once. It locks `mutex_` itself and is called after that lock is
// released.
void KnowledgeService::wake() {
  {
    std::lock_guard lock(mutex_);
    wake_permit_ = true;
  }
  woken_.notify_all();
}

// Drops the session's entries at once, so that scans stop returning old passages before the loop
// has read the new content. Raising the generation in the same locked block keeps a pass in
// progress from putting them back.
Status KnowledgeService::source_changed(std::string_view session_id) {
  auto id = Uuid::parse(session_id);
  if (!id) return std::unexpected(WorkspaceError::validation("Choose an existing session."));
  std::optional<workflow::jobs::JobHandle> job;
  bool recording = false;
  {
    std::lock_guard lock(mutex_);
    invalidate_locked();
    index_.remove_session(*id);
    if (unlocked_ && engine_->ready()) job = job_locked();
    recording = capture_active_;
  }
  // Job handles are updated outside `mutex_`, here and in the other methods that finish a job or
  // change its state.
  if (job && recording) job->waiting(kRecording);
  wake();
  return {};
}

Status KnowledgeService::session_removed(std::string_view session_id) { return source_changed(session_id); }

// Restoring a client may bring back entries that the index no longer holds, so dropping is not
// enough: the whole index is marked for reload, and the search for chunks of another model runs
// again.
Status KnowledgeService::client_state_changed(std::string_view client_id) {
  auto id = Uuid::parse(client_id);
  if (!id) return std::unexpected(WorkspaceError::validation("Choose an existing client."));
  {
    std::lock_guard lock(mutex_);
    invalidate_locked();
    index_.remove_client(*id);
    reload_index_ = true;
    retargeted_.clear();
  }
  wake();
  return {};
}

// Stops only the searches that hold a `search_fence` token. Names and colours are not part of the
// vectors, so the generation, the index and a running embedding are left alone.
Status KnowledgeService::roster_metadata_changed(std::string_view) {
  std::lock_guard lock(mutex_);
  search_source_.request_stop();
  search_source_ = std::stop_source();
  return {};
}

void KnowledgeService::capture_state_changed(bool active) {
  {
    std::lock_guard lock(mutex_);
    // A repeated notice of the same state must not cancel work again.
    if (active != capture_active_) {
      invalidate_locked();
      capture_active_ = active;
    }
  }
  // A recording needs the memory; nothing is counted until it ends.
  if (active) {
    engine_->release_tokenizer();
    std::optional<workflow::jobs::JobHandle> job;
    {
      std::lock_guard lock(mutex_);
      job = current_job_;
    }
    if (job) job->waiting(kRecording);
  }
  wake();
}

void KnowledgeService::workspace_locked() {
  std::optional<workflow::jobs::JobHandle> job;
  {
    std::lock_guard lock(mutex_);
    invalidate_locked();
    unlocked_ = false;
    reload_index_ = false;
    retargeted_.clear();
    index_.unload();
    // Taken out under the lock, so no later pass can finish the same job a second time.
    job = std::exchange(current_job_, std::nullopt);
  }
  if (job) job->finish_with(workflow::jobs::JobStatus::Cancelled, "Workspace locked.", std::nullopt);
  engine_->release_tokenizer();
  wake();
}

// The index starts empty and is filled by the first pass, not here. The thread starts with the
// first unlock and then stays through later locks, idling while there is no workspace.
void KnowledgeService::workspace_unlocked() {
  {
    std::lock_guard lock(mutex_);
    invalidate_locked();
    unlocked_ = true;
    reload_index_ = true;
    retargeted_.clear();
    index_.unload();
  }
  ensure_running();
  wake();
}

// Locking first stops running work; taking the gate exclusively then waits until each pass or
// query embedding that holds it shared has left. On return none of the earlier ones still uses the
// vault. A caller holding the gate itself would wait forever.
void KnowledgeService::release_workspace() {
  workspace_locked();
  std::unique_lock gate(refresh_gate_);
}

void KnowledgeService::attach_jobs(std::shared_ptr<workflow::jobs::JobManager> jobs) {
  std::lock_guard lock(mutex_);
  jobs_ = std::move(jobs);
}

// Needs `mutex_` held. Passes share one job until it ends, so a long update shows as a single
// entry; there is none before `attach_jobs`.
std::optional<workflow::jobs::JobHandle> KnowledgeService::job_locked() {
  if (!jobs_) return std::nullopt;
  if (!current_job_)
    current_job_ = jobs_->create_with_speaker(workflow::jobs::JobKind::knowledge_index(), kJobLabel, std::nullopt);
  return current_job_;
}

std::optional<workflow::jobs::JobHandle> KnowledgeService::job(std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (!current_locked(epoch)) return std::nullopt;
  return job_locked();
}

// Creates a job if none is running, so that a failure shows even when it came before any progress.
// Clearing it makes the next attempt start a new one.
void KnowledgeService::fail_job() {
  std::optional<workflow::jobs::JobHandle> handle;
  {
    std::lock_guard lock(mutex_);
    if (!unlocked_) return;
    handle = job_locked();
    current_job_.reset();
  }
  if (handle) handle->finish_with(workflow::jobs::JobStatus::Failed, kFailedDetail, std::string(kFailedDetail));
}

// The queue is empty: the job ends with how many passages could not be indexed.
Result<PassOutcome> KnowledgeService::complete_job(std::uint64_t epoch, const std::string& fingerprint) {
  {
    // Without a job there is nothing to report, and the vault need not be asked on each idle pass.
    std::lock_guard lock(mutex_);
    if (!current_job_) return PassOutcome::Idle;
  }
  const std::size_t failed = TRY(ks::failed_knowledge_embedding_count(*vault_, fingerprint));
  std::optional<workflow::jobs::JobHandle> handle;
  {
    std::lock_guard lock(mutex_);
    // The count was read without the lock. If the workspace changed meanwhile, the job stays open
    // for a later pass to end.
    if (!current_locked(epoch)) return PassOutcome::Idle;
    handle = std::exchange(current_job_, std::nullopt);
  }
  if (handle) handle->complete(completed_detail(failed));
  return PassOutcome::Idle;
}

void KnowledgeService::ensure_running() {
  std::lock_guard lock(mutex_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { run_loop(std::move(stop)); });
}

// Continue starts the next pass at once, Idle waits 5 seconds, and Backoff or an error waits 30. A
// wake or a stop request ends either wait early.
void KnowledgeService::run_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto outcome = tick();
    if (!outcome) fail_job();
    std::chrono::seconds wait = kIdleWait;
    if (!outcome || *outcome == PassOutcome::Backoff) wait = kBackoffWait;
    if (outcome && *outcome == PassOutcome::Continue) continue;
    std::unique_lock lock(mutex_);
    woken_.wait_for(lock, stop, wait, [&] { return wake_permit_; });
    wake_permit_ = false;
  }
}

// The token is stopped by the next change, including a roster change, so a search can tell that
// its results are out of date.
Result<std::stop_token> KnowledgeService::search_fence() {
  std::lock_guard lock(mutex_);
  if (!unlocked_) return std::unexpected(WorkspaceError::vault_locked("Unlock the workspace to search records."));
  return search_source_.get_token();
}

// Works in two stages, because the vault must confirm the hits and is not asked under `mutex_`:
// scan the index, ask which ids are still usable, then make sure that nothing changed in between.
std::expected<std::vector<dk::KnowledgeHit>, ScanFailure> KnowledgeService::scan(const dk::EmbeddingVector& query,
                                                                                 const dk::KnowledgeFilter& filter,
                                                                                 std::size_t limit) {
  if (limit == 0) return std::vector<dk::KnowledgeHit>{};
  if (limit > dk::KnowledgeIndex::kMaxScan) return std::unexpected(ScanFailure::InvalidRequest);
  const std::string fingerprint = engine_->fingerprint();
  std::vector<dk::KnowledgeHit> hits;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    if (!unlocked_) return std::unexpected(ScanFailure::Unavailable);
    // Scans for the maximum, not for `limit`, because some hits may prove unusable. With a limit
    // of 10 and the first three hits unusable, hits 4 to 13 fill the answer.
    auto scanned = index_.scan(fingerprint, query, filter, dk::KnowledgeIndex::kMaxScan);
    if (!scanned) {
      if (scanned.error() == dk::KnowledgeError::WrongFingerprint) return std::unexpected(ScanFailure::Changed);
      if (scanned.error() == dk::KnowledgeError::InvalidInput) return std::unexpected(ScanFailure::InvalidRequest);
      return std::unexpected(ScanFailure::Unavailable);
    }
    hits = std::move(*scanned);
    seen = generation_;
  }
  std::vector<Uuid> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  auto usable = ks::usable_knowledge_ids(*vault_, fingerprint, ids);
  if (!usable) return std::unexpected(ScanFailure::Unavailable);
  std::lock_guard lock(mutex_);
  // A change during the vault query could have removed any of these hits, so the caller is told to
  // start over.
  if (!unlocked_ || generation_ != seen) return std::unexpected(ScanFailure::Changed);
  std::vector<dk::KnowledgeHit> out;
  for (const auto& h : hits) {
    if (out.size() == limit) break;
    if (std::find(usable->begin(), usable->end(), h.id) != usable->end()) out.push_back(h);
  }
  return out;
}

// Returns none when the workspace changed while the vector was made, and an error when it could
// not be made. A cached query needs neither the model nor a count.
Result<std::optional<dk::EmbeddingVector>> KnowledgeService::query_vector(const std::string& query,
                                                                          std::stop_token cancel) {
  std::shared_lock gate(refresh_gate_);
  const dk::TextHash key = dk::sha256(query);
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    auto e = epoch_locked();
    if (!e)
      return std::unexpected(
          WorkspaceError::conflict("Semantic search is queued while recording or the workspace is locked."));
    epoch = *e;
    for (const auto& cached : query_cache_)
      if (cached.key == key) return std::optional<dk::EmbeddingVector>(cached.vector.copy());
  }
  if (!engine_->ready())
    return std::unexpected(WorkspaceError::model_unavailable(
        "Search refinement is unavailable. Try again when on-device processing is ready."));
  const std::size_t tokens = TRY(engine_->count_tokens(EmbeddingRole::Query, query));
  if (tokens > kMaxTokens) return std::unexpected(WorkspaceError::validation("Shorten the search query."));
  std::stop_source child;
  {
    std::lock_guard lock(mutex_);
    if (!current_locked(epoch)) return std::nullopt;
  }
  std::stop_callback on_cancel(cancel, [&child] { child.request_stop(); });
  std::stop_token work;
  {
    std::lock_guard lock(mutex_);
    work = work_source_.get_token();
  }
  // Together with `on_cancel` this lets either the caller or a change in the workspace stop the
  // embedding.
  std::stop_callback on_invalidate(work, [&child] { child.request_stop(); });
  auto outcome = TRY(engine_->embed(EmbeddingRole::Query, {query}, child.get_token(), EngineWait{}));
  std::lock_guard lock(mutex_);
  if (!current_locked(epoch)) return std::nullopt;
  auto* embeddings = outcome.refusal ? nullptr : &outcome.embeddings;
  // A preempted outcome has no vectors, so it must be told apart before the size test below would
  // report it as a tokenizer failure.
  if (outcome.preempted)
    return std::unexpected(WorkspaceError::cancelled("Start a new search to see current results."));
  if (embeddings == nullptr || embeddings->vectors.size() != 1 || embeddings->token_counts.size() != 1 ||
      !count_agrees(embeddings->token_counts[0], tokens))
    return std::unexpected(tokenizer_failed());
  // Another call may have cached the same query meanwhile, so its entry is replaced, not doubled.
  // Hits do not reorder the list: beyond 16 entries the one stored longest ago goes.
  std::erase_if(query_cache_, [&](const CachedQuery& c) { return c.key == key; });
  query_cache_.push_front({key, embeddings->vectors[0].copy()});
  while (query_cache_.size() > kQueryCache) query_cache_.pop_back();
  return std::optional<dk::EmbeddingVector>(std::move(embeddings->vectors[0]));
}

// With the vocabulary loaded, 40 must meet 40. Against a bound of 122, a worker count of 30 agrees
// and 123 does not.
bool KnowledgeService::count_agrees(std::size_t worker, std::size_t desktop) {
  return engine_->counts_exact() ? worker == desktop : worker <= desktop;
}

// Puts entries into the index if the epoch still holds, and returns false with nothing changed if
// it does not. With a session given, the entries replace all it had; without one they are added to
// what is there.
Result<bool> KnowledgeService::publish(std::uint64_t epoch, std::vector<dk::IndexEntry> entries,
                                       std::optional<Uuid> session) {
  const std::string fingerprint = engine_->fingerprint();
  std::lock_guard lock(mutex_);
  if (!current_locked(epoch)) return false;
  if (session) index_.remove_session(*session);
  // The index takes at most `kMaxApply` entries a call; if that were 100, 250 entries would go as
  // 100, 100 and 50. The lock is held across the groups, so no scan sees part of them.
  for (std::size_t at = 0; at < entries.size(); at += dk::KnowledgeIndex::kMaxApply) {
    std::vector<dk::IndexEntry> group;
    for (std::size_t i = at; i < std::min(entries.size(), at + dk::KnowledgeIndex::kMaxApply); ++i)
      group.push_back(std::move(entries[i]));
    if (!index_.apply(fingerprint, std::move(group), {})) return std::unexpected(index_refused());
  }
  return true;
}

// Each step returns after its own work, so the next one starts with a fresh epoch. Their order
// matters: the index is loaded before entries are added, and chunks exist before they are
// embedded.
Result<PassOutcome> KnowledgeService::tick() {
  std::shared_lock gate(refresh_gate_);
  std::uint64_t epoch = 0;
  bool reload = false;
  {
    std::lock_guard lock(mutex_);
    // The vault's own state decides whether there is a workspace to index.
    if (!unlocked_ && vault_->ready()) {
      invalidate_locked();
      unlocked_ = true;
      reload_index_ = true;
      retargeted_.clear();
    } else if (unlocked_ && !vault_->ready()) {
      invalidate_locked();
      unlocked_ = false;
      retargeted_.clear();
      index_.unload();
    }
    auto e = epoch_locked();
    if (!e) return PassOutcome::Idle;
    epoch = *e;
    reload = reload_index_;
  }
  const std::string fingerprint = engine_->fingerprint();
  if (reload) {
    auto entries = TRY(ks::quantized_knowledge_index_entries(*vault_, fingerprint));
    std::lock_guard lock(mutex_);
    // If the workspace changed during the read, the entries are discarded and `reload_index_`
    // stays set, so the next pass reads them again.
    if (current_locked(epoch)) {
      if (!index_.replace_quantized(fingerprint, std::move(entries))) return std::unexpected(index_refused());
      reload_index_ = false;
    }
    return PassOutcome::Continue;
  }
  // Finding chunks of another model reads every chunk, so it runs until none is left for this
  // fingerprint and then not again: new chunks are stored under it, and a reload (an unlock, a
  // restored or changed workspace) asks again.
  bool retarget = false;
  {
    std::lock_guard lock(mutex_);
    retarget = retargeted_ != fingerprint;
  }
  if (retarget) {
    if (!TRY(ks::retarget_knowledge(*vault_, fingerprint)).empty()) return PassOutcome::Continue;
    std::lock_guard lock(mutex_);
    // A reload asked for meanwhile has cleared `retargeted_`; setting it now would skip the search
    // that reload needs.
    if (current_locked(epoch) && !reload_index_) retargeted_ = fingerprint;
  }

  // Chunks are cut and stored whether or not the embedding model is ready: full-text search
  // needs them, and the vectors follow once the model is.
  auto snapshot = TRY(ks::knowledge_source_snapshot(*vault_));
  if (snapshot) {
    // Without the model only chunks are stored, and no job is shown for that.
    if (engine_->ready()) {
      if (auto handle = job(epoch)) handle->running(kUpdating, std::nullopt, std::nullopt);
    }
    bool stale = false;
    // Counting is the long part of chunking, so the epoch is tested at each count. `stale` records
    // that the cut was abandoned on purpose.
    dk::TokenCounter counter = [&](std::string_view text) -> dk::KResult<std::size_t> {
      if (!current(epoch)) {
        stale = true;
        return std::unexpected(dk::KnowledgeError::Unavailable);
      }
      auto counted = engine_->count_tokens(EmbeddingRole::Document, text);
      if (!counted) return std::unexpected(dk::KnowledgeError::InvalidInput);
      return *counted;
    };
    auto chunks = snapshot->chunks(counter);
    if (!chunks) {
      // Abandoned chunking is simply tried again; a real failure goes to the loop, which fails the
      // job and waits.
      if (stale || !current(epoch)) return PassOutcome::Continue;
      return std::unexpected(chunks.error());
    }
    if (!current(epoch)) return PassOutcome::Continue;
    auto entries = TRY(ks::reconcile_knowledge_source(*vault_, *snapshot, std::move(*chunks), fingerprint));
    if (!entries) return PassOutcome::Continue;
    // The vault has the new chunks by now; this replaces the session's entries in the index with
    // them.
    TRY(publish(epoch, std::move(*entries), snapshot->session_id));
    return PassOutcome::Continue;
  }
  if (!engine_->ready()) return PassOutcome::Idle;
  return embed_pending(epoch, fingerprint);
}

// Takes one passage at a time, so a refusal by the worker can be laid on that passage and little
// work is lost to a recording or a preemption.
Result<PassOutcome> KnowledgeService::embed_pending(std::uint64_t epoch, const std::string& fingerprint) {
  auto pending = TRY(ks::pending_knowledge_embeddings(*vault_, fingerprint, 1));
  if (pending.empty()) return complete_job(epoch, fingerprint);
  std::optional<workflow::jobs::JobHandle> handle;
  {
    std::lock_guard lock(mutex_);
    if (!current_locked(epoch)) return PassOutcome::Idle;
    handle = job_locked();
  }
  if (handle) handle->running(kUpdating, std::nullopt, std::nullopt);
  auto show_waiting = [&](const char* text) {
    if (handle) handle->waiting(text);
  };
  std::stop_token work;
  {
    std::lock_guard lock(mutex_);
    // Tested in the same locked block that takes the token, so the token surely belongs to this
    // epoch and the next change will stop it.
    if (!current_locked(epoch)) return PassOutcome::Idle;
    work = work_source_.get_token();
  }
  std::vector<std::string> texts;
  std::vector<std::size_t> counts;
  bool out_of_range = false;
  for (const auto& p : pending) {
    texts.push_back(p.embedding_text());
    auto counted = engine_->count_tokens(EmbeddingRole::Document, texts.back());
    // A failed count says nothing against the passage, so it stays pending and is tried again
    // after the longer wait.
    if (!counted) {
      for (auto& t : texts) dk::wipe(t);
      show_waiting(kWillRetry);
      return PassOutcome::Backoff;
    }
    counts.push_back(*counted);
    // A count of zero or above `kMaxTokens` would be the same on the next try, so the passage is
    // marked failed instead of retried.
    out_of_range = out_of_range || *counted == 0 || *counted > kMaxTokens;
  }
  // Clears the texts in either case, but writes the failure only while the epoch holds.
  auto mark_failed = [&]() -> Result<PassOutcome> {
    for (auto& t : texts) dk::wipe(t);
    if (current(epoch)) TRY_VOID(ks::mark_knowledge_embeddings_failed(*vault_, pending, fingerprint));
    return PassOutcome::Continue;
  };
  if (out_of_range) return mark_failed();
  // While other work holds the engine the job shows its place in the queue; once granted it runs.
  EngineWait wait;
  if (handle) {
    // Both callbacks refer to the local `handle`, so they must not be called after this method
    // returns.
    wait.queued = [&handle](std::size_t place) { handle->queued_behind(place, std::nullopt); };
    wait.admitted = [&handle] { handle->running(kUpdating, std::nullopt, std::nullopt); };
  }
  // The engine gets its own copy of the texts; the ones here remain for this method to wipe.
  auto outcome = engine_->embed(EmbeddingRole::Document, texts, work, wait);
  // Tested before the outcome, because a change stops the request and the resulting error must not
  // be shown as a retry.
  if (!current(epoch)) return PassOutcome::Idle;
  auto retry = [&] {
    show_waiting(kWillRetry);
    return PassOutcome::Backoff;
  };
  if (!outcome) return retry();
  // Continue, not Backoff: the next pass asks for the engine again at once and queues behind the
  // work that took it.
  if (outcome->preempted) {
    show_waiting(kOtherWork);
    return PassOutcome::Continue;
  }
  if (outcome->refusal) {
    // Too long a text or an invalid vector is tied to this passage and marks it failed; for
    // another refusal a later try may succeed.
    if (pending.size() == 1 && *outcome->refusal != EmbeddingRefusal::Other) return mark_failed();
    return retry();
  }
  auto& embeddings = outcome->embeddings;
  if (embeddings.vectors.size() != pending.size() || embeddings.token_counts.size() != pending.size()) return retry();
  std::vector<ks::PendingEmbedding> commit, failed;
  std::vector<dk::EmbeddingVector> vectors;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Passages whose counts disagree are set aside as failed. Passage and vector are moved
    // together, so `commit` and `vectors` keep matching positions.
    if (count_agrees(embeddings.token_counts[i], counts[i])) {
      commit.push_back(std::move(pending[i]));
      vectors.push_back(std::move(embeddings.vectors[i]));
    } else {
      failed.push_back(std::move(pending[i]));
    }
  }
  for (auto& t : texts) dk::wipe(t);
  if (!current(epoch)) return PassOutcome::Idle;
  if (!failed.empty()) TRY_VOID(ks::mark_knowledge_embeddings_failed(*vault_, failed, fingerprint));
  // Stored in the vault before they are published, so a failed write returns here and the index
  // never shows vectors the vault lacks.
  auto entries = TRY(ks::commit_knowledge_embeddings(*vault_, commit, std::move(vectors), fingerprint));
  TRY(publish(epoch, std::move(entries), std::nullopt));
  return PassOutcome::Continue;
}

}  // namespace talvorin::services::knowledge
