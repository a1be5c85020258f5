// Synchronous work on the runtime's blocking pool, awaited by the calling thread.
// `workspace_blocking` keeps the caller's share of the workspace access (a shared holder of
// the vault's read guard) alive exactly while the work runs, so locking the workspace waits
// for it. Neither wrapper registers a run or looks at a cancellation token.
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "core/tasks/runtime.hpp"

namespace talvorin::core::tasks {

inline constexpr std::string_view kTaskStoppedMessage = "A background task stopped unexpectedly.";

namespace detail {

template <class Access, class Work, class Lost>
auto run_on_blocking_pool(Runtime& rt, Access access, Work work, Lost lost) -> std::invoke_result_t<Work&> {
  using R = std::invoke_result_t<Work&>;
  std::promise<R> promise;
  std::future<R> future = promise.get_future();
  rt.spawn_blocking([access = std::move(access), work = std::move(work), promise = std::move(promise)]() mutable {
    std::exception_ptr failure;
    std::optional<R> result;
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    // The share and whatever the work captured (permits, handles) go before the result is
    // delivered, whatever the outcome: a caller answered must be able to start again at once.
    { [[maybe_unused]] Work finished = std::move(work); }
    { [[maybe_unused]] Access released = std::move(access); }
    if (result) {
      promise.set_value(std::move(*result));
    } else {
      promise.set_exception(failure);
    }
  });
  try {
    return future.get();
  } catch (...) {
    // The work threw, or the pool dropped the task without running it.
    return std::unexpected(lost());
  }
}

struct NoAccess {};

inline WorkspaceError task_stopped() { return WorkspaceError::internal(std::string(kTaskStoppedMessage)); }

}  // namespace detail

// Runs `work` (returning Result<T>) on the blocking pool while `access` is held.
template <class Access, class Work>
auto workspace_blocking(Access access, Work work) -> std::invoke_result_t<Work&> {
  return detail::run_on_blocking_pool(runtime(), std::move(access), std::move(work), detail::task_stopped);
}

// The same for work that needs no workspace access.
template <class Work>
auto blocking(Work work) -> std::invoke_result_t<Work&> {
  return detail::run_on_blocking_pool(runtime(), detail::NoAccess{}, std::move(work), detail::task_stopped);
}

// The same for work with its own error type: `lost()` gives the error when the work could
// not deliver a result.
template <class Work, class Lost>
auto blocking_or(Work work, Lost lost) -> std::invoke_result_t<Work&> {
  return detail::run_on_blocking_pool(runtime(), detail::NoAccess{}, std::move(work), std::move(lost));
}

}  // namespace talvorin::core::tasks
