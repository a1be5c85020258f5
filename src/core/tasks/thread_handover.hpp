// Ends a thread its owner holds, from the owner's destructor: asks it to stop and joins it,
// or, when the owner is destroyed on that very thread (which cannot join itself), hands it to
// the runtime, which joins it at shutdown. Call from any thread; takes the runtime's lock.
#pragma once

#include <thread>
#include <utility>

#include "core/tasks/runtime.hpp"

namespace talvorin::core::tasks {

inline void join_or_hand_over(std::jthread& thread, Runtime& owner = runtime()) {
  if (!thread.joinable()) return;
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    owner.adopt(std::move(thread));
  } else {
    thread.join();
  }
}

}  // namespace talvorin::core::tasks
