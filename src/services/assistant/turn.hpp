// One admitted assistant request in flight: its cancellation (a workspace run the job manager
// stops at lock, sign-out or a consent change), its hold on the workspace, the registry of what
// the model may cite (`sources()`), and its completion, which whoever must wait for the request
// to be over waits on. Shared by the service's admission slot, the request's thread and its
// blocking steps; `hold_mutex_` guards the run and the workspace hold, the registry has its own
// mutex. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/try.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/answer.hpp"
#include "services/assistant/grounding/turn_sources.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant {

namespace da = domain::assistant;

class Turn {
 public:
  // Checks the request id, takes the workspace without waiting and registers the turn's run.
  static Result<std::shared_ptr<Turn>> create(std::shared_ptr<vault::Vault> vault,
                                              std::shared_ptr<workflow::jobs::JobManager> jobs,
                                              std::string_view request_id);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

  const std::string& request_id() const { return request_id_; }
  std::uint64_t close_generation() const { return close_generation_; }
  std::stop_token stop_token() const { return cancellation_.get_token(); }
  // A stopped turn is cancelled (a lookup past its deadline says so); a workspace locked or
  // reopened since it began is locked.
  Status check() const;
  // The page event of a turn still running; none once it has stopped.
  std::optional<da::AssistantStreamEvent> event(std::optional<std::string> chat_id, std::string text) const;
  // Blocking work of the request, on the calling thread while the turn's hold on the workspace
  // is kept; a finished turn refuses.
  template <class Work>
  auto blocking(Work&& work) -> decltype(work());
  // Before every generation: the turn still runs and every bound session is unchanged.
  Status before_model();
  // Each bound session whose transcript the turn uses gets a run of its own, so that a change of
  // its consent stops the turn.
  Status track_transcript_sources();

  grounding::TurnSources& sources() { return sources_; }
  const grounding::TurnSources& sources() const { return sources_; }

  void cancel() { cancellation_.request_stop(); }
  // A record lookup outlived its deadline: the turn stops, and says so instead of a plain stop.
  void expire_lookup() {
    if (cancellation_.stop_requested()) return;
    lookup_expired_.store(true);
    cancellation_.request_stop();
  }
  // Drops the run and the hold, then signals completion. Harmless twice.
  void finish() noexcept;
  bool finished() const;
  // Returns once `finish` has run.
  void wait_finished() const;

 private:
  Turn(std::shared_ptr<vault::Vault> vault, std::string request_id, std::stop_source cancellation);
  Result<std::shared_ptr<vault::Vault::ReadGuard>> hold() const;

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::string request_id_;
  std::stop_source cancellation_;
  std::atomic<bool> lookup_expired_{false};
  std::uint64_t close_generation_ = 0;
  grounding::TurnSources sources_;

  mutable std::mutex hold_mutex_;
  mutable std::condition_variable finished_changed_;
  bool finished_ = false;
  std::optional<workflow::jobs::WorkspaceRun> run_;
  std::vector<workflow::jobs::WorkspaceRun> transcript_runs_;
  std::set<std::string> tracked_;
  std::shared_ptr<vault::Vault::ReadGuard> guard_;
};

template <class Work>
auto Turn::blocking(Work&& work) -> decltype(work()) {
  auto held = hold();
  if (!held) return std::unexpected(held.error());
  return work();
}

}  // namespace talvorin::services::assistant
