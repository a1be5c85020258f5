// The handshake with the page before an install: a confirmation opened with a fresh nonce, the
// page's answer by that nonce (install, or keep working), and the resume a kept-working flow
// waits for. At most one confirmation is open. Each mutex guards the members listed under it
// (GUARDED_BY, checked by clang's build). `state_` is held only to read or change them and to
// hand the page's answer over: it is taken before an answer channel's lock, and nothing else
// is called under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::update {

// The one-shot answer of the page; the flow waits on it.
struct AnswerChannel {
  // Every field under `mutex`, which `cv` waits on.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<bool> value;
  bool receiver_open = true;
  bool sender_dropped = false;
};

class InstallConfirmation;

// Held by the install flow between the page's answer and the install; dropping it ends its
// confirmation.
class PreparedInstall {
 public:
  PreparedInstall(std::string nonce, std::shared_ptr<InstallConfirmation> confirmation,
                  std::shared_ptr<std::atomic<bool>> withdrawn)
      : nonce_(std::move(nonce)), confirmation_(std::move(confirmation)), withdrawn_(std::move(withdrawn)) {}
  PreparedInstall(PreparedInstall&&) = default;
  PreparedInstall& operator=(PreparedInstall&&) = default;
  ~PreparedInstall();

  const std::string& nonce() const { return nonce_; }
  bool withdrawn() const { return withdrawn_ && withdrawn_->load(); }
  Status commit() &&;

 private:
  std::string nonce_;
  std::shared_ptr<InstallConfirmation> confirmation_;
  std::shared_ptr<std::atomic<bool>> withdrawn_;
};

struct Begun {
  PreparedInstall prepared;
  std::shared_ptr<AnswerChannel> answer;
};

enum class Answer { Proceed, KeepWorking, Closed, TimedOut };

class InstallConfirmation : public std::enable_shared_from_this<InstallConfirmation> {
 public:
  Result<Begun> begin();
  Status acknowledge(const std::string& nonce, bool proceed);
  // True when a waiting flow was woken or its open question shown again through `show`.
  Result<bool> retry_install(const std::function<Status(const std::string&)>& show);
  // Runs `started` once the wait has begun, then waits for a resume (or `stop`).
  void wait_for_resume(const std::function<void()>& started, std::stop_token stop);

  static Answer wait_answer(const std::shared_ptr<AnswerChannel>& channel,
                            std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  static void close_receiver(const std::shared_ptr<AnswerChannel>& channel);

 private:
  friend class PreparedInstall;
  struct Pending {
    std::shared_ptr<AnswerChannel> answer;  // null once taken by the first answer
    std::string nonce;
    std::shared_ptr<std::atomic<bool>> withdrawn;
  };
  void end(const std::string& nonce);

  // The open confirmation and the last nonce declined.
  core::base::Mutex state_;
  std::optional<Pending> pending_ GUARDED_BY(state_);
  std::optional<std::string> declined_ GUARDED_BY(state_);

  // A resume stored for the kept-working flow.
  std::mutex resume_mutex_;
  std::condition_variable_any resume_cv_;
  bool resume_stored_ = false;  // under resume_mutex_
  std::atomic<bool> awaiting_resume_{false};
};

}  // namespace talvorin::services::update
