/*
 * Keeps one active entry and a queue, and passes decisions to waiting threads through admission
 * channels. acquire adds an entry and sleeps on its channel; reconsider_locked sorts the queue,
 * grants a free engine and sends out positions. It runs after changes to the entries while the
 * scheduler is open, and it returns stop sources that its caller must cancel after unlocking. A
 * Registration ties an entry to its owner, so dropping a lease or leaving acquire early removes
 * the entry and lets the next one in.
 */
#include "ondevice/engine/scheduler.hpp"

#include <algorithm>
#include <tuple>

#include "workflow/jobs/job_record.hpp"

namespace talvorin::ondevice::engine {
namespace {

constexpr std::string_view kCancelledMessage = "On-device processing cancelled.";
constexpr std::string_view kStoppingMessage = "On-device processing is stopping.";
constexpr std::string_view kQueueFullMessage = "Too many on-device jobs are queued. Wait for one to finish.";
constexpr std::string_view kExhaustedMessage = "The engine request could not be registered.";
constexpr std::string_view kQueueLostMessage = "The engine queue stopped unexpectedly.";

WorkspaceError cancelled() { return WorkspaceError::cancelled(std::string(kCancelledMessage)); }
WorkspaceError stopping() { return WorkspaceError::cancelled(std::string(kStoppingMessage)); }

// Lower numbers win and equal classes never preempt. Waiting 0 against active 3 gives true,
// waiting 1 against active 4 gives false, and waiting 2 against active 4 gives true.
bool preempts(Priority waiting, Priority active) {
  if (waiting >= active) return false;
  if (active == 10) return false;
  return !(waiting == 1 && active >= 3 && active <= 6);
}

void cancel_all(std::vector<std::stop_source>& tokens) {
  // request_stop runs registered callbacks on this thread, and one that drops a lease would lock
  // the scheduler mutex again, so callers must have released it.
  for (auto& token : tokens) token.request_stop();
}

}  // namespace

namespace detail {

void AdmissionChannel::send(Admission next) {
  {
    std::lock_guard lock(mutex);
    value = next;
    // The version grows even when the value is equal, so a waiter detects a send by number and
    // needn't compare values.
    ++version;
  }
  changed.notify_all();
}

void AdmissionChannel::close_sender() {
  {
    std::lock_guard lock(mutex);
    sender_gone = true;
  }
  changed.notify_all();
}

}  // namespace detail

// ---- Registration and lease ----

Registration::Registration(std::shared_ptr<EngineScheduler> scheduler, std::uint64_t sequence)
    : scheduler_(std::move(scheduler)), sequence_(sequence) {}

// The move leaves the other scheduler pointer null, so its destructor withdraws nothing although
// its sequence number is still set.
Registration::Registration(Registration&& other) noexcept
    : scheduler_(std::move(other.scheduler_)), sequence_(other.sequence_) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The entry held so far is withdrawn first; overwriting the fields would leave it in the
    // scheduler with no owner.
    release();
    scheduler_ = std::move(other.scheduler_);
    sequence_ = other.sequence_;
  }
  return *this;
}

Registration::~Registration() { release(); }

void Registration::release() {
  // The pointer is cleared before the call, which makes a second release do nothing, and the local
  // copy keeps the scheduler alive until the call returns.
  if (auto scheduler = std::exchange(scheduler_, nullptr)) scheduler->drop_registration(sequence_);
}

EngineLease::EngineLease(Registration registration, std::stop_source token)
    : registration_(std::move(registration)), token_(std::move(token)) {}

bool EngineLease::preempted(std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  // Registered before the mutex is taken: an already stopped token runs it at once.
  std::stop_callback wake_on_preempt(token_.get_token(), [&] {
    // Taking the mutex before notifying closes the gap between the waiter's check of the token and
    // its sleep, where a wake would be lost.
    std::lock_guard inner(mutex);
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [&] { return token_.stop_requested(); });
  // The wait also ends on `stop`, so the token decides the answer; if both were requested, the
  // result is true.
  return token_.stop_requested();
}

void EngineLease::set_stage(TranscriptionStage stage) const {
  if (auto scheduler = registration_.scheduler()) {
    scheduler->change_active(sequence(), [&](EngineScheduler::Entry& entry) {
      // An unchanged stage returns false, so the revision and start time stay put and waiters
      // aren't woken for nothing.
      if (entry.stage == stage) return false;
      entry.stage = stage;
      return true;
    });
  }
}

void EngineLease::set_preparation(ModelCapability capability) const {
  if (auto scheduler = registration_.scheduler()) {
    scheduler->change_active(sequence(), [&](EngineScheduler::Entry& entry) {
      if (entry.preparation == capability) return false;
      entry.preparation = capability;
      return true;
    });
  }
}

// ---- Scheduler ----

std::shared_ptr<EngineScheduler> EngineScheduler::create(std::uint64_t first_sequence) {
  // The constructor is private, so make_shared can't call it. Shared ownership is required,
  // because acquire and try_idle use shared_from_this.
  return std::shared_ptr<EngineScheduler>(new EngineScheduler(first_sequence));
}

// Brings the queue, the active entry and the waiters' channels into line after a change. Sorting
// comes first, then the grant, then the positions, since each step uses the result of the one
// before.
std::vector<std::stop_source> EngineScheduler::reconsider_locked() {
  std::stable_sort(queue_.begin(), queue_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.priority, a.queued_at, a.sequence) < std::tie(b.priority, b.queued_at, b.sequence);
  });
  std::vector<std::stop_source> to_cancel;
  if (!active_ && !queue_.empty()) {
    Entry next = std::move(queue_.front());
    queue_.erase(queue_.begin());
    // Until now this held the time of queuing; an active entry's time must count from the grant.
    next.stage_started_at = workflow::jobs::now_rfc3339();
    next.admission->send(Admission{AdmissionKind::Granted, 0, 0, 0});
    active_ = std::move(next);
  }
  // The front alone is weighed, as it is the entry that would run next. The active entry stays in
  // place until its lease is dropped, so a cancel doesn't yet free the engine.
  if (active_ && !queue_.empty() && preempts(queue_.front().priority, active_->priority)) {
    to_cancel.push_back(active_->cancel);
  }
  // The grant above means a non-empty queue has an active entry here, so the zeros never reach a
  // waiter.
  const std::uint64_t active_sequence = active_ ? active_->sequence : 0;
  const std::uint64_t active_revision = active_ ? active_->revision : 0;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    queue_[i].admission->send(Admission{AdmissionKind::Waiting, i + 1, active_sequence, active_revision});
  }
  return to_cancel;
}

Result<EngineLease> EngineScheduler::acquire(const EngineWork& work, std::stop_token cancel,
                                             const PositionCallback& on_position) {
  if (cancel.stop_requested()) return std::unexpected(cancelled());
  auto admission = std::make_shared<detail::AdmissionChannel>();
  std::stop_source lease_token;
  std::uint64_t sequence = 0;
  std::vector<std::stop_source> to_cancel;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(stopping());
    // With 127 entries waiting, class 3 is refused while class 1 still gets in as number 128. The
    // active entry isn't counted.
    const std::size_t limit = work.priority <= 1 ? kMaxWaitingUrgent : kMaxWaiting;
    if (queue_.size() >= limit) return std::unexpected(WorkspaceError::conflict(std::string(kQueueFullMessage)));
    // Sequence numbers identify entries when they are dropped or changed, so the counter must not
    // wrap and hand one out twice.
    if (sequence_counter_ == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(WorkspaceError::internal(std::string(kExhaustedMessage)));
    }
    sequence = ++sequence_counter_;
    // Copies of a stop_source share one stop state, so cancelling the entry's copy reaches the
    // token in the lease.
    queue_.push_back(Entry{workflow::jobs::now_rfc3339(), work.job_id, work.queued_at, work.priority, work.kind,
                           admission, lease_token, sequence, 0, std::nullopt, std::nullopt});
    to_cancel = reconsider_locked();
  }
  cancel_all(to_cancel);
  // From here on, any return withdraws the entry through this object. It is built after unlocking
  // because its destructor takes the scheduler mutex.
  Registration registration(shared_from_this(), sequence);

  bool first_look = true;
  Admission last_seen;
  std::uint64_t seen_version = 0;
  for (;;) {
    if (cancel.stop_requested()) return std::unexpected(cancelled());
    Admission current;
    {
      // Value and version are copied together, and the lock is gone before the callback runs, so a
      // slow callback can't hold up a sender.
      std::lock_guard lock(admission->mutex);
      current = admission->value;
      seen_version = admission->version;
    }
    switch (current.kind) {
      case AdmissionKind::Granted:
        return EngineLease(std::move(registration), std::move(lease_token));
      case AdmissionKind::Closed:
        return std::unexpected(stopping());
      case AdmissionKind::Waiting:
        break;
    }
    // The active entry's sequence and revision count too, so a waiter that stays at position 2
    // still gets a call when the running work changes stage.
    if (first_look || current.position != last_seen.position || current.active_sequence != last_seen.active_sequence ||
        current.active_revision != last_seen.active_revision) {
      first_look = false;
      last_seen = current;
      if (on_position) on_position(current.position);
    }
    std::unique_lock lock(admission->mutex);
    // A send that came during the callback has already changed the version, so the wait returns at
    // once. Values sent in between may be skipped.
    admission->changed.wait(lock, cancel, [&] { return admission->version != seen_version || admission->sender_gone; });
    // Cancel wins even over a grant that has just arrived; the registration then gives the engine
    // back and the next entry is admitted.
    if (cancel.stop_requested()) return std::unexpected(cancelled());
    if (admission->version == seen_version && admission->sender_gone) {
      return std::unexpected(WorkspaceError::internal(std::string(kQueueLostMessage)));
    }
  }
}

std::optional<EngineLease> EngineScheduler::try_idle(const EngineWork& work) {
  std::uint64_t sequence = 0;
  std::stop_source lease_token;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || active_ || !queue_.empty()) return std::nullopt;
    if (sequence_counter_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    sequence = ++sequence_counter_;
    // No thread waits on this channel, but close sends to the active entry's channel without a
    // null check.
    auto admission = std::make_shared<detail::AdmissionChannel>();
    admission->value = Admission{AdmissionKind::Granted, 0, 0, 0};
    active_ = Entry{workflow::jobs::now_rfc3339(),
                    work.job_id,
                    work.queued_at,
                    work.priority,
                    work.kind,
                    std::move(admission),
                    lease_token,
                    sequence,
                    0,
                    std::nullopt,
                    std::nullopt};
  }
  return EngineLease(Registration(shared_from_this(), sequence), std::move(lease_token));
}

void EngineScheduler::finish_recording(std::string_view job_id) {
  std::vector<std::stop_source> to_cancel;
  {
    std::lock_guard lock(mutex_);
    // queued_at is kept, so the entry competes in class 3 with its original age.
    auto demote = [&](Entry& entry) {
      if (entry.priority != 0 || entry.job_id != job_id) return;
      entry.priority = 3;
      entry.kind = EngineWorkKind::Transcription;
      ++entry.revision;
      entry.stage_started_at = workflow::jobs::now_rfc3339();
    };
    if (active_) demote(*active_);
    for (Entry& entry : queue_) demote(entry);
    // Demotion can open the way for others: an active entry going from 0 to 3 is now cancelled by
    // a waiting class 2, but not by class 1.
    to_cancel = reconsider_locked();
  }
  cancel_all(to_cancel);
}

void EngineScheduler::close() {
  std::vector<std::stop_source> to_cancel;
  std::vector<Entry> drained;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The active entry is told to stop but not removed, so active_blocker goes on reporting it
    // until its holder drops the lease.
    if (active_) {
      active_->admission->send(Admission{AdmissionKind::Closed, 0, 0, 0});
      to_cancel.push_back(active_->cancel);
    }
    drained.swap(queue_);
    for (Entry& entry : drained) entry.admission->send(Admission{AdmissionKind::Closed, 0, 0, 0});
  }
  cancel_all(to_cancel);
}

bool EngineScheduler::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<EngineBlocker> EngineScheduler::active_blocker() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return EngineBlocker{active_->kind, active_->preparation, active_->stage, active_->stage_started_at};
}

std::size_t EngineScheduler::waiting_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::optional<Priority> EngineScheduler::active_priority() const {
  std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  return active_->priority;
}

void EngineScheduler::drop_registration(std::uint64_t sequence) {
  std::vector<std::stop_source> to_cancel;
  {
    std::lock_guard lock(mutex_);
    if (active_ && active_->sequence == sequence) {
      active_.reset();
    } else {
      // Finds nothing if close has already drained the queue, which makes a late withdrawal
      // harmless.
      std::erase_if(queue_, [&](const Entry& entry) { return entry.sequence == sequence; });
    }
    // After close the queue stays empty, because acquire refuses new work, so there is nothing
    // left to grant.
    if (!closed_) to_cancel = reconsider_locked();
  }
  cancel_all(to_cancel);
}

template <class Change>
void EngineScheduler::change_active(std::uint64_t sequence, Change change) {
  std::vector<std::stop_source> to_cancel;
  {
    std::lock_guard lock(mutex_);
    // A lease whose entry is no longer active, or was replaced by another, changes nothing.
    if (!active_ || active_->sequence != sequence) return;
    if (!change(*active_)) return;
    ++active_->revision;
    active_->stage_started_at = workflow::jobs::now_rfc3339();
    // Order can't change here; the call is for sending the new revision to the waiters.
    to_cancel = reconsider_locked();
  }
  cancel_all(to_cancel);
}

}  // namespace talvorin::ondevice::engine
