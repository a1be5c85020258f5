// Work run on a thread of its own while the caller waits for its result: the work does not
// run on the caller's thread, and the thread has ended when the call returns. A thread that
// ends without a result gives the caller's `lost` error.
#pragma once

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::tasks {

template <class Work>
auto run_on_own_thread(Work work, WorkspaceError lost) -> decltype(work()) {
  using R = decltype(work());
  std::promise<R> promise;
  auto future = promise.get_future();
  std::jthread([work = std::move(work), promise = std::move(promise)]() mutable {
    try {
      promise.set_value(work());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).join();
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(std::move(lost));
  }
}

}  // namespace talvorin::core::tasks
