// EngineScheduler: admits one unit of on-device work at a time to the engine worker.
// Waiting work is ordered by priority class (lower is more urgent), then by the instant it
// first asked, then by registration; more urgent waiting work cancels the active lease's
// token (never class 10; class 1 never cancels classes 3 to 6), and the holder must then
// stop its exchange and drop the lease before anything else starts.
//
// Thread contract: every member may be called from any thread. One plain mutex guards the
// state and is held only for in-memory work; each waiter blocks on its own admission channel
// outside it. Lock order: scheduler mutex, then a channel's mutex. Lease tokens are cancelled
// after the scheduler mutex is released, so stop callbacks never run under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/speech/engine_work.hpp"

namespace talvorin::ondevice::engine {

using domain::speech::EngineBlocker;
using domain::speech::EngineWorkKind;
using domain::speech::ModelCapability;
using domain::speech::TranscriptionStage;

using EngineClock = std::chrono::steady_clock;
using Priority = std::uint8_t;

inline constexpr std::size_t kMaxWaiting = 127;
// Classes 0 and 1 may fill one more place.
inline constexpr std::size_t kMaxWaitingUrgent = 128;

// What a caller registers: the job (or, for live transcription, the session) it belongs to,
// when the work first asked for the engine (kept across retries), its class and its kind.
struct EngineWork {
  std::optional<std::string> job_id;
  EngineClock::time_point queued_at = EngineClock::now();
  Priority priority = 0;
  EngineWorkKind kind = EngineWorkKind::Transcription;
};

enum class AdmissionKind { Waiting, Granted, Closed };

// The value of an entry's admission channel.
struct Admission {
  AdmissionKind kind = AdmissionKind::Waiting;
  std::size_t position = 0;  // 1-based; 0 only in a fresh channel
  std::uint64_t active_sequence = 0;
  std::uint64_t active_revision = 0;

  friend bool operator==(const Admission&, const Admission&) = default;
};

namespace detail {
// A single-value broadcast: the newest value replaces the old one and wakes the waiter.
struct AdmissionChannel {
  std::mutex mutex;
  std::condition_variable_any changed;
  Admission value;
  std::uint64_t version = 0;
  bool sender_gone = false;

  void send(Admission next);
  void close_sender();
};
}  // namespace detail

class EngineScheduler;

// Withdraws its entry (waiting or active) when dropped.
class Registration {
 public:
  Registration(std::shared_ptr<EngineScheduler> scheduler, std::uint64_t sequence);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  std::uint64_t sequence() const { return sequence_; }
  const std::shared_ptr<EngineScheduler>& scheduler() const { return scheduler_; }
  void release();

 private:
  std::shared_ptr<EngineScheduler> scheduler_;
  std::uint64_t sequence_ = 0;
};

// The grant of the engine to one unit of work. Dropping it (or `release`) gives the engine
// back. Its token is cancelled when more urgent work preempts it and when the scheduler
// closes; the work under it must then stop and drop the lease.
class EngineLease {
 public:
  EngineLease(Registration registration, std::stop_source token);
  EngineLease(EngineLease&&) noexcept = default;
  EngineLease& operator=(EngineLease&&) noexcept = default;

  std::uint64_t sequence() const { return registration_.sequence(); }
  std::stop_token token() const { return token_.get_token(); }
  bool is_preempted() const { return token_.stop_requested(); }
  // Blocks until the lease is preempted or closed, or `stop` is requested. True when preempted.
  bool preempted(std::stop_token stop = {}) const;

  // Record what the active work is doing; ignored once the lease is no longer active.
  void set_stage(TranscriptionStage stage) const;
  void set_preparation(ModelCapability capability) const;

  void release() { registration_.release(); }
  bool released() const { return registration_.scheduler() == nullptr; }

 private:
  Registration registration_;
  std::stop_source token_;
};

using PositionCallback = std::function<void(std::size_t position)>;

class EngineScheduler : public std::enable_shared_from_this<EngineScheduler> {
 public:
  // `first_sequence` is where the registration counter starts (0 outside tests).
  static std::shared_ptr<EngineScheduler> create(std::uint64_t first_sequence = 0);

  // Registers `work` and blocks until it is granted; `on_position` runs on this thread, outside
  // the scheduler's lock, with the 1-based queue position whenever the position or the active
  // work's stage changes.
  Result<EngineLease> acquire(const EngineWork& work, std::stop_token cancel, const PositionCallback& on_position);
  // The engine at once when nothing is active or waiting; otherwise none.
  std::optional<EngineLease> try_idle(const EngineWork& work);
  // The recording of `job_id` ended: its class-0 entries rank as transcriptions (class 3).
  void finish_recording(std::string_view job_id);
  // Stops all on-device work for the rest of the process.
  void close();

  bool is_closed() const;
  std::optional<EngineBlocker> active_blocker() const;
  std::size_t waiting_count() const;
  // The active entry's class, for display and tests.
  std::optional<Priority> active_priority() const;

  EngineScheduler(const EngineScheduler&) = delete;
  EngineScheduler& operator=(const EngineScheduler&) = delete;

 private:
  friend class Registration;
  friend class EngineLease;

  struct Entry {
    std::string stage_started_at;
    std::optional<std::string> job_id;
    EngineClock::time_point queued_at;
    Priority priority = 0;
    EngineWorkKind kind = EngineWorkKind::Transcription;
    std::shared_ptr<detail::AdmissionChannel> admission;
    std::stop_source cancel;
    std::uint64_t sequence = 0;
    std::uint64_t revision = 0;
    std::optional<ModelCapability> preparation;
    std::optional<TranscriptionStage> stage;
  };

  explicit EngineScheduler(std::uint64_t first_sequence) : sequence_counter_(first_sequence) {}

  // Under the mutex; returns the tokens to cancel once it is released.
  std::vector<std::stop_source> reconsider_locked();
  void drop_registration(std::uint64_t sequence);
  template <class Change>
  void change_active(std::uint64_t sequence, Change change);

  mutable std::mutex mutex_;
  std::vector<Entry> queue_;
  std::optional<Entry> active_;
  std::uint64_t sequence_counter_ = 0;
  bool closed_ = false;
};

}  // namespace talvorin::ondevice::engine
