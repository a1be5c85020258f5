// Work that must outlive its caller: runs on a thread of its own; the caller may wait for the
// result, and a thread that ends without one gives the caller's `lost` error.
#pragma once

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::tasks {

template <class Work>
auto run_detached(Work work, WorkspaceError lost) -> decltype(work()) {
  using R = decltype(work());
  std::promise<R> promise;
  auto future = promise.get_future();
  std::thread([work = std::move(work), promise = std::move(promise)]() mutable {
    try {
      promise.set_value(work());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(std::move(lost));
  }
}

}  // namespace talvorin::core::tasks
