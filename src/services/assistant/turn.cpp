/*
 * Admits an assistant request, answers whether it may go on, and takes it apart in a fixed order.
 * create() takes the workspace guard, builds the turn and registers its run; later steps ask
 * check(), which looks for a stop and compares the vault's close generation with the one recorded
 * at the start. blocking() copies the guard, so a step keeps the workspace while it works, and
 * finish(), also called by the destructor, releases what is held before it wakes waiters.
 */
#include "services/assistant/turn.hpp"

#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"

namespace talvorin::services::assistant {

// sources_ takes its token from cancellation_, so cancellation_ must stay declared above it:
// members are built in declaration order.
Turn::Turn(std::shared_ptr<vault::Vault> vault, std::string request_id, std::stop_source cancellation)
    : vault_(vault),
      request_id_(std::move(request_id)),
      cancellation_(std::move(cancellation)),
      close_generation_(vault->close_generation()),
      sources_(vault, cancellation_.get_token()) {}

Turn::~Turn() { finish(); }

Result<std::shared_ptr<Turn>> Turn::create(std::shared_ptr<vault::Vault> vault,
                                           std::shared_ptr<workflow::jobs::JobManager> jobs,
                                           std::string_view request_id) {
  TRY(domain::validate_uuid_id(request_id, "Request ID"));
  // Taken before the turn reads the close generation, so the recorded value belongs to the
  // workspace this guard holds.
  auto guard = std::make_shared<vault::Vault::ReadGuard>(TRY(vault->try_access()));
  std::stop_source cancellation;
  auto turn = std::shared_ptr<Turn>(new Turn(vault, std::string(request_id), cancellation));
  turn->jobs_ = jobs;
  auto run = TRY(jobs->register_workspace_run(std::nullopt, cancellation, std::nullopt));
  {
    std::lock_guard lock(turn->hold_mutex_);
    turn->run_.emplace(std::move(run));
    turn->guard_ = std::move(guard);
  }
  TRY_VOID(turn->check());
  return turn;
}

Status Turn::check() const {
  // A stop is looked at before the vault, so a turn stopped and then locked reports the stop.
  if (cancellation_.stop_requested()) {
    return std::unexpected(to_workspace_error(lookup_expired_.load() ? domain::AssistantError::LookupStopped
                                                                     : domain::AssistantError::RequestStopped));
  }
  if (vault_->close_generation() != close_generation_ || !vault_->ready())
    return std::unexpected(vault_->closed_error(to_workspace_error(domain::AssistantError::UnlockFirst)));
  return {};
}

std::optional<da::AssistantStreamEvent> Turn::event(std::optional<std::string> chat_id, std::string text) const {
  if (!check()) return std::nullopt;
  return da::AssistantStreamEvent{request_id_, std::move(chat_id), std::move(text), std::nullopt};
}

Result<std::shared_ptr<vault::Vault::ReadGuard>> Turn::hold() const {
  std::lock_guard lock(hold_mutex_);
  if (!guard_) return std::unexpected(to_workspace_error(domain::AssistantError::RequestStopped));
  return guard_;
}

Status Turn::before_model() {
  return blocking([&]() -> Status {
    TRY_VOID(check());
    TRY_VOID(sources_.validate_sources());
    // Checked again, since a stop or a lock can arrive while the sources are being validated.
    return check();
  });
}

Status Turn::track_transcript_sources() {
  for (const auto& source : sources_.sources()) {
    if (!source.uses_transcript) continue;
    {
      std::lock_guard lock(hold_mutex_);
      if (finished_ || tracked_.contains(source.session_id)) continue;
    }
    // Registered with the mutex released; the id enters tracked_ only after success, so a failed
    // session is tried again on the next call.
    auto run = TRY(jobs_->track_private_session(source.session_id, cancellation_));
    std::lock_guard lock(hold_mutex_);
    tracked_.insert(source.session_id);
    transcript_runs_.push_back(std::move(run));
  }
  return {};
}

void Turn::finish() noexcept {
  std::optional<workflow::jobs::WorkspaceRun> run;
  std::shared_ptr<vault::Vault::ReadGuard> guard;
  std::vector<workflow::jobs::WorkspaceRun> transcript_runs;
  {
    std::lock_guard lock(hold_mutex_);
    if (finished_) return;
  }
  // What the model was shown is record text: gone, and zeroed, before the turn is over.
  sources_.clear();
  {
    std::lock_guard lock(hold_mutex_);
    if (finished_) return;
    // Moved out under the mutex and destroyed after it is released, so no run or guard is torn
    // down with hold_mutex_ held.
    transcript_runs.swap(transcript_runs_);
    if (run_) {
      run.emplace(std::move(*run_));
      run_.reset();
    }
    guard.swap(guard_);
  }
  // The run and the hold go before anyone waiting hears the turn is over.
  transcript_runs.clear();
  run.reset();
  guard.reset();
  {
    std::lock_guard lock(hold_mutex_);
    finished_ = true;
  }
  finished_changed_.notify_all();
}

bool Turn::finished() const {
  std::lock_guard lock(hold_mutex_);
  return finished_;
}

void Turn::wait_finished() const {
  std::unique_lock lock(hold_mutex_);
  finished_changed_.wait(lock, [&] { return finished_; });
}

}  // namespace talvorin::services::assistant
