/*
 * Turns calls from desktop threads into frames on the worker child's standard input and wakes each
 * caller when its answer returns. A request parks a one-shot sender under a fresh id in `pending_`
 * and is then written with `process_mutex_` held; if no child is running, it starts one first. The
 * reader thread later finds that sender by id through `answer`. Shutdown and workspace release
 * share one stop routine, and release also raises the generation so that requests made for the
 * earlier workspace are refused. Where both mutexes are needed, `process_mutex_` is taken first.
 */
#include "ondevice/capture/capture_client.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "ondevice/capture/capture_reader.hpp"
#include "ondevice/worker_codec/byte_stream.hpp"
#include "ondevice/worker_codec/frame_io.hpp"
#include "core/tasks/runtime.hpp"

namespace talvorin::ondevice::capture {

using worker_codec::Request;
using worker_codec::Response;

// Only a muted output keeps an error code of its own, so callers can tell it apart; the other
// codes become validation errors that differ just in their sentence.
WorkspaceError capture_failure_error(worker_codec::CaptureFailureCode code) {
  const std::string sentence(worker_codec::message(code));
  if (code == worker_codec::CaptureFailureCode::OutputMuted) {
    return WorkspaceError(WorkspaceErrorCode::AudioOutputMuted, sentence);
  }
  return WorkspaceError::validation(sentence);
}

WorkspaceError CaptureClient::stopped() { return WorkspaceError::internal(std::string(kCaptureStoppedMessage)); }

CaptureClient::CaptureClient(CaptureEvents events, std::shared_ptr<MemoryPressureObserver> observer, bool encode,
                             ExecutableLookup executable)
    : observer_(std::move(observer)), events_(std::move(events)), encode_(encode), executable_(std::move(executable)) {}

std::shared_ptr<CaptureClient> CaptureClient::new_inner(CaptureEvents events,
                                                        std::shared_ptr<MemoryPressureObserver> observer, bool encode,
                                                        ExecutableLookup executable) {
  return std::shared_ptr<CaptureClient>(
      new CaptureClient(std::move(events), std::move(observer), encode, std::move(executable)));
}

// Only reached once no reader holds the client: any child left is stopped by its handle, and
// the reader's handle ends its thread.
CaptureClient::~CaptureClient() = default;

Result<Response> CaptureClient::request(Request request) { return request_with_payload(std::move(request), {}); }

// The generation is read here, before the process lock is taken, so a workspace release that slips
// in between makes the request fail instead of reaching the next workspace.
Result<Response> CaptureClient::request_with_payload(Request request, std::vector<std::byte> payload) {
  return request_in_workspace(std::move(request), std::move(payload), generation());
}

Result<Response> CaptureClient::request_in_workspace(Request request, std::vector<std::byte> payload,
                                                     std::uint64_t generation) {
  auto reply = TRY(submit_in_workspace(std::move(request), std::move(payload), generation));
  std::optional<Result<Response>> answer;
  // The slot can also end without a value, when its sender is dropped; the caller then gets the
  // same stopped error as after a child's death.
  if (reply.wait(answer) != core::tasks::WaitEnd::Ready) return std::unexpected(stopped());
  return std::move(*answer);
}

Result<CaptureReply> CaptureClient::submit(Request request, std::vector<std::byte> payload) {
  return submit_in_workspace(std::move(request), std::move(payload), generation());
}

Result<CaptureReply> CaptureClient::submit_in_workspace(Request request, std::vector<std::byte> payload,
                                                        std::uint64_t generation) {
  // The counter is not reset when a child is replaced, so ids run "capture-1", "capture-2" and on
  // across children, and a late answer cannot match a newer request.
  const std::string id = "capture-" + std::to_string(next_id_.fetch_add(1));
  auto [sender, receiver] = core::tasks::one_shot<Result<Response>>();

  std::unique_lock process(process_mutex_);
  // Checked under the process lock, which a release holds while it raises the generation. A
  // request made for generation 0 that gets the lock after the release finds 1 and returns here,
  // before it could start a new child.
  if (closed_.load() || generation_.load(std::memory_order_acquire) != generation) {
    return std::unexpected(stopped());
  }
  if (!process_) {
    TRY_VOID(start_child_locked());
  }
  {
    // The sender goes in before the frame is written, because the reader may receive the answer
    // before the write call has even returned.
    std::lock_guard pending(pending_mutex_);
    pending_.insert_or_assign(id, std::move(sender));
  }
  // Writing under the process lock keeps frames from two threads from mixing in the pipe and keeps
  // the child from being replaced halfway through.
  worker_codec::FdWriter pipe(process_->child.stdin_fd());
  auto written = worker_codec::write_request(pipe, id, std::move(request), payload);
  process.unlock();

  if (!written) {
    // Declared outside the inner block so that the sender is destroyed after `pending_mutex_` is
    // released. The entry may already be gone if the pending requests were failed in the meantime.
    std::optional<core::tasks::OneShotSender<Result<Response>>> entry;
    {
      std::lock_guard pending(pending_mutex_);
      if (auto found = pending_.find(id); found != pending_.end()) {
        entry.emplace(std::move(found->second));
        pending_.erase(found);
      }
    }
    return std::unexpected(stopped());
  }
  return std::move(receiver);
}

// The caller holds `process_mutex_` and has seen that `process_` is empty. On an error `process_`
// stays empty, so the next request tries again.
Status CaptureClient::start_child_locked() {
  auto program = TRY(executable_());

  // Only what the worker needs: a fixed search path and the user's home, empty when unset.
  // A capture also needs the way to the desktop's sound server, which the session announces
  // through its runtime folder or an explicit server address.
  const char* home = std::getenv("HOME");
  platform::process::SpawnOptions options;
  options.program = program;
  options.args = {encode_ ? "--encode" : "--capture"};
  options.env_mode = platform::process::EnvMode::Cleared;
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home == nullptr ? "" : home}};
  if (!encode_) {
    for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        options.environment.emplace_back(name, value);
      }
    }
  }
  options.stderr_to_null = true;

  auto child = platform::process::ChildProcess::spawn(options);
  if (!child) return std::unexpected(stopped());
  if (child->stdin_fd() < 0 || child->stdout_fd() < 0) return std::unexpected(stopped());
  // From here the descriptor is a plain number with no owner: the failure path below closes it by
  // hand, and once the thread runs, `read_stream` closes it.
  const int stdout_fd = child->release_stdout();

  auto reader = Reader::create();
  if (!reader) {
    ::close(stdout_fd);
    return std::unexpected(stopped());
  }
  process_.emplace(Process{std::move(*child), reader});
  // The thread's closure holds shared handles to the client and the reader, so neither can be
  // destroyed while `read_stream` is running.
  reader->start([client = shared_from_this(), reader, stdout_fd] { read_stream(client, reader, stdout_fd); });
  return {};
}

std::optional<int> CaptureClient::child_pid() {
  std::lock_guard process(process_mutex_);
  if (!process_) return std::nullopt;
  return process_->child.pid();
}

void CaptureClient::notify_stopped() {
  if (observer_) observer_->stopped();
}

void CaptureClient::fail_pending() {
  std::map<std::string, core::tasks::OneShotSender<Result<Response>>> drained;
  {
    std::lock_guard pending(pending_mutex_);
    // Swapping the map out keeps the lock short and lets the senders run without it; a request
    // registered after the swap is not touched.
    drained.swap(pending_);
  }
  for (auto& [id, slot] : drained) slot.send(std::unexpected(stopped()));
}

void CaptureClient::answer(const std::string& id, Result<Response> answer) {
  std::optional<core::tasks::OneShotSender<Result<Response>>> slot;
  {
    std::lock_guard pending(pending_mutex_);
    auto found = pending_.find(id);
    // An id with no entry is ignored, for instance when the request was failed first. Removing the
    // entry under the lock means a slot is answered at most once.
    if (found == pending_.end()) return;
    slot.emplace(std::move(found->second));
    pending_.erase(found);
  }
  slot->send(std::move(answer));
}

// Needs `process_mutex_` held. The observer is told and pending requests are failed even when no
// child was running.
Status CaptureClient::stop_process_locked() {
  if (process_) {
    // The reader is stopped before the child is killed, so it does not take the closing pipe for a
    // crash and send a failure event. If it is waiting for the process lock held here, it sees the
    // stop request within one lock step and gives up, so the join can finish.
    if (auto reader = std::exchange(process_->reader, nullptr)) reader->abort_and_join();
    auto& child = process_->child;
    if (!child.try_wait()) {
      child.kill();
      child.wait();
    }
    process_.reset();
  }
  notify_stopped();
  fail_pending();
  return {};
}

void CaptureClient::shutdown() {
  // Set before the lock is taken: a submit already waiting for the lock finds the flag and starts
  // no new child, while one that holds the lock finishes its write first.
  closed_.store(true, std::memory_order_seq_cst);
  std::lock_guard process(process_mutex_);
  (void)stop_process_locked();
}

// The process lock is held until the owner completes `done`. The owner must therefore not call
// anything that takes this lock, such as `submit`, before it has answered the drain message.
Status CaptureClient::release_workspace() {
  std::lock_guard process(process_mutex_);
  Status result = stop_process_locked();
  if (result) {
    // The reader has been joined by now, so this message is the last one in the channel for the
    // old child.
    auto [done, drained] = core::tasks::one_shot<std::monostate>();
    if (events_.send(CaptureDrained{std::move(done)}) != core::tasks::SendEnd::Sent) {
      result = std::unexpected(stopped());
    } else {
      std::optional<std::monostate> reply;
      if (drained.wait(reply) != core::tasks::WaitEnd::Ready) result = std::unexpected(stopped());
    }
  }
  // Raised even when the drain failed, so requests of the old workspace are refused in either
  // case.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return result;
}

// Runs in the background because the request blocks, and a `CapturePaused` answer passes through
// the owner's channel first: an owner waiting here itself could not acknowledge it. If the
// workspace is released meanwhile, the old generation makes the request end without starting a
// child.
void CaptureClient::pause_after_stream_error(std::uint64_t generation) {
  core::tasks::runtime().spawn([client = shared_from_this(), generation] {
    (void)client->request_in_workspace(worker_codec::request::PauseCapture{}, {}, generation);
  });
}

}  // namespace talvorin::ondevice::capture
