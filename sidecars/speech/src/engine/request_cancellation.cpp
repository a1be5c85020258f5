/*
 * Lets a cancellation reach a request before or after its work starts, for at most two requests at
 * a time. An id must be registered before start and is forgotten by finish.
 */
#include "engine/request_cancellation.hpp"

namespace speech::engine {

bool RequestCancellation::register_request(const std::string& id) {
  std::lock_guard guard(lock_);
  if (entries_.contains(id) || entries_.size() >= 2) return false;
  entries_.emplace(id, Entry{});
  return true;
}

void RequestCancellation::cancel(const std::string& target_id) {
  std::optional<std::stop_source> task;
  {
    std::lock_guard guard(lock_);
    auto it = entries_.find(target_id);
    if (it == entries_.end()) return;
    it->second.cancelled = true;
    task = it->second.task;
  }
  // Stop callbacks run inside request_stop, so it is called without the lock. The copied source
  // shares its state with the stored one.
  if (task) task->request_stop();
}

std::stop_token RequestCancellation::start(const std::string& id) {
  std::stop_source task;
  // Stays true for an unregistered id, which therefore gets a token that is already stopped.
  bool stop_now = true;
  {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      it->second.task = task;
      stop_now = it->second.cancelled;
    }
  }
  if (stop_now) task.request_stop();
  return task.get_token();
}

void RequestCancellation::finish(const std::string& id) {
  std::lock_guard guard(lock_);
  entries_.erase(id);
}

std::size_t RequestCancellation::size() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace speech::engine
