// The registry through which a cancelRequest read by the reader thread reaches a cancellable
// request that waits in the stream or runs on the main thread. Guarded by its own lock, held only
// for one lookup or update; stop requests are made after the lock is released.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace speech::engine {

class RequestCancellation {
 public:
  // Reader: false when the id is already registered or two requests are; the caller refuses it.
  bool register_request(const std::string& id);
  // Reader: marks the entry cancelled and stops its task if it runs; unknown ids change nothing.
  void cancel(const std::string& target_id);
  // Main loop: the token the handler checks; already stopped when cancelled while waiting, or
  // when the entry is gone.
  std::stop_token start(const std::string& id);
  // Main loop: forgets the entry once the handler has finished.
  void finish(const std::string& id);

  std::size_t size();

 private:
  struct Entry {
    std::optional<std::stop_source> task;
    bool cancelled = false;
  };
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace speech::engine
