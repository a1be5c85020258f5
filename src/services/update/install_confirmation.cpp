/*
 * Opens one confirmation at a time, carries the page's answer from `acknowledge` to the flow
 * blocked in `wait_answer`, and lets `commit` check that a yes still stands. Both sides share the
 * channel: the pending entry keeps it until an answer takes it, and the flow waits on the copy it
 * got from `begin`. The nonce ties a call to its own confirmation, so a late one cannot touch a
 * newer. A flow told to keep working can park in `wait_for_resume` until `retry_install` wakes it.
 */
#include "services/update/install_confirmation.hpp"

#include "core/tasks/sync.hpp"
#include "domain/errors/update_error.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::update {
namespace {

// Sends once; false when nobody listens any more.
bool send(const std::shared_ptr<AnswerChannel>& channel, bool value) {
  std::lock_guard lock(channel->mutex);
  // Set for a delivered answer too, as the channel carries one value; `wait_answer` looks at the
  // value first, so this is not taken for a closed channel.
  channel->sender_dropped = true;
  if (!channel->receiver_open) return false;
  channel->value = value;
  channel->cv.notify_all();
  return true;
}

void drop_sender(const std::shared_ptr<AnswerChannel>& channel) {
  if (!channel) return;
  std::lock_guard lock(channel->mutex);
  channel->sender_dropped = true;
  channel->cv.notify_all();
}

}  // namespace

PreparedInstall::~PreparedInstall() {
  if (confirmation_) confirmation_->end(nonce_);
}

// Succeeds while the pending entry has this nonce, its answer has been taken and it is not
// withdrawn; a channel still in the entry means the page has not answered. Moving `confirmation_`
// out leaves the destructor nothing to end.
Status PreparedInstall::commit() && {
  auto confirmation = std::move(confirmation_);
  bool valid = false;
  {
    core::base::MutexLock lock(confirmation->state_);
    auto& pending = confirmation->pending_;
    valid = pending && pending->nonce == nonce_ && !pending->answer && !pending->withdrawn->load();
    if (valid) pending.reset();
  }
  // `end` locks `state_` itself, so it runs after the block. It clears a refused entry that still
  // has this nonce and finds nothing after a valid commit.
  confirmation->end(nonce_);
  if (!valid) return domain::fail(domain::UpdateError::ConfirmationInactive);
  return {};
}

void InstallConfirmation::end(const std::string& nonce) {
  std::shared_ptr<AnswerChannel> dropped;
  {
    core::base::MutexLock lock(state_);
    if (!pending_ || pending_->nonce != nonce) return;
    dropped = std::move(pending_->answer);
    pending_.reset();
  }
  drop_sender(dropped);
}

Result<Begun> InstallConfirmation::begin() {
  core::base::MutexLock lock(state_);
  if (pending_) return domain::fail(domain::UpdateError::ConfirmationInactive);
  auto channel = std::make_shared<AnswerChannel>();
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  std::string nonce = vault::random_uuid_v4();
  pending_ = Pending{channel, nonce, withdrawn};
  return Begun{PreparedInstall(std::move(nonce), shared_from_this(), withdrawn), channel};
}

Status InstallConfirmation::acknowledge(const std::string& nonce, bool proceed) {
  std::shared_ptr<AnswerChannel> channel;
  {
    core::base::MutexLock lock(state_);
    // A repeated decline succeeds even when its entry is already gone.
    if (!proceed && declined_ == nonce) return {};
    if (!pending_ || pending_->nonce != nonce || pending_->withdrawn->load())
      return domain::fail(domain::UpdateError::ConfirmationInactive);
    channel = std::move(pending_->answer);
    pending_->answer.reset();
    if (proceed) {
      if (!channel || !send(channel, true)) return domain::fail(domain::UpdateError::ConfirmationInactive);
      return {};
    }
    // Set before the answer is sent, so a flow woken with KeepWorking already sees `withdrawn()`
    // as true.
    pending_->withdrawn->store(true);
    if (channel) (void)send(channel, false);
    declined_ = nonce;
  }
  return {};
}

Result<bool> InstallConfirmation::retry_install(const std::function<Status(const std::string&)>& show) {
  bool expected = true;
  // The exchange lets one caller use up the wait; a second one goes on to the open question.
  if (awaiting_resume_.compare_exchange_strong(expected, false)) {
    {
      std::lock_guard lock(resume_mutex_);
      resume_stored_ = true;
    }
    resume_cv_.notify_all();
    return true;
  }
  std::string nonce;
  {
    core::base::MutexLock lock(state_);
    if (!pending_ || !pending_->answer || pending_->withdrawn->load()) return false;
    {
      std::lock_guard channel_lock(pending_->answer->mutex);
      if (!pending_->answer->receiver_open) return false;
    }
    nonce = pending_->nonce;
  }
  if (auto shown = show(nonce); !shown) return std::unexpected(shown.error());
  return true;
}

void InstallConfirmation::wait_for_resume(const std::function<void()>& started, std::stop_token stop) {
  {
    std::lock_guard lock(resume_mutex_);
    // Cleared before the flag is raised: a resume arriving between `started` and the wait stays
    // stored and ends the wait at once.
    resume_stored_ = false;
  }
  awaiting_resume_.store(true);
  started();
  std::unique_lock lock(resume_mutex_);
  resume_cv_.wait(lock, stop, [this] { return resume_stored_; });
  resume_stored_ = false;
}

Answer InstallConfirmation::wait_answer(const std::shared_ptr<AnswerChannel>& channel,
                                        std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(channel->mutex);
  // A stop wakes the wait through the wait's own token: a notification sent without the lock could
  // fall between the check and the wait, and the stop would then be seen only at the deadline.
  const bool answered = core::tasks::wait_unless_stopped(
      channel->cv, lock, {stop}, [&] { return channel->value.has_value() || channel->sender_dropped; },
      deadline - std::chrono::steady_clock::now());
  // The value comes first, so an answer that arrives together with a stop or the deadline still
  // counts.
  if (channel->value) return *channel->value ? Answer::Proceed : Answer::KeepWorking;
  if (!answered && !stop.stop_requested()) return Answer::TimedOut;
  return Answer::Closed;
}

void InstallConfirmation::close_receiver(const std::shared_ptr<AnswerChannel>& channel) {
  std::lock_guard lock(channel->mutex);
  channel->receiver_open = false;
}

}  // namespace talvorin::services::update
