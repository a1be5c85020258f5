// capture/: the desktop side of the `--capture` and `--encode` worker children (this client and
// its reader thread). Used by recording, the microphone and the encoders; the engine worker has
// its own client in engine/.
//
// CaptureClient: the desktop side of one `--capture` or `--encode` worker child. Starts the
// child on the first request, numbers and writes requests, pairs answers by id, and hands the
// capture stream to its owner, in order, over the owner's bounded channel. One reader thread
// per child owns the child's standard output.
//
// Locks: `process_` (a timed mutex, so an aborted reader can give up waiting for it) is held
// while a child is started, a frame is written or a child is stopped; `pending_` is a leaf
// taken only to insert, remove or drain entries. The id counter, the workspace generation and
// the closed flag are atomics. Every member may be called from any thread but the reader's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "platform/process/child_process.hpp"
#include "ondevice/worker_codec/requests.hpp"
#include "ondevice/worker_codec/responses.hpp"
#include "core/tasks/sync.hpp"

namespace talvorin::ondevice::capture {

inline constexpr std::string_view kCaptureStoppedMessage = "The microphone process stopped. Your saved audio is kept.";
using ::talvorin::protocol::kCaptureEventId;

// Told about memory pressure the child reports and about the child stopping. Plain calls
// made without waiting, from the reader or from the thread that stops the child.
class MemoryPressureObserver {
 public:
  virtual ~MemoryPressureObserver() = default;
  virtual void changed(bool active) = 0;
  virtual void stopped() = 0;
};

// One message of the capture stream. When `ack` is present the owner must answer it after
// handling the frame; the reader waits for that answer.
struct CaptureFrame {
  std::optional<core::tasks::OneShotSender<Status>> ack;
  std::vector<std::byte> payload;
  worker_codec::Response response;
};

// Sent by a workspace release after the old child's last frame; the owner completes `done`
// once it has handled every message before it.
struct CaptureDrained {
  core::tasks::OneShotSender<std::monostate> done;
};

using CaptureMessage = std::variant<CaptureFrame, CaptureDrained>;
using CaptureEvents = core::tasks::ChannelSender<CaptureMessage>;
using CaptureReply = core::tasks::OneShotReceiver<Result<worker_codec::Response>>;
using ExecutableLookup = std::function<Result<std::filesystem::path>()>;

// The sentence and code of a `captureFailure` answer.
WorkspaceError capture_failure_error(worker_codec::CaptureFailureCode code);

class CaptureClient : public std::enable_shared_from_this<CaptureClient> {
 public:
  // No child yet. `executable` finds the worker program (normally beside our own).
  static std::shared_ptr<CaptureClient> new_inner(CaptureEvents events,
                                                  std::shared_ptr<MemoryPressureObserver> observer, bool encode,
                                                  ExecutableLookup executable);
  ~CaptureClient();

  static WorkspaceError stopped();

  Result<worker_codec::Response> request(worker_codec::Request request);
  Result<worker_codec::Response> request_with_payload(worker_codec::Request request, std::vector<std::byte> payload);
  Result<worker_codec::Response> request_in_workspace(worker_codec::Request request, std::vector<std::byte> payload,
                                                      std::uint64_t generation);
  // Returns once the frame is written; the answer arrives on the returned slot.
  Result<CaptureReply> submit(worker_codec::Request request, std::vector<std::byte> payload);
  Result<CaptureReply> submit_in_workspace(worker_codec::Request request, std::vector<std::byte> payload,
                                           std::uint64_t generation);

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool encode() const { return encode_; }

  // Closes the client for good and stops its child.
  void shutdown();
  // Stops the child, lets the owner drain what it had received, and moves to a new generation.
  Status release_workspace();
  // A background `pauseCapture` under `generation`; its outcome is ignored.
  void pause_after_stream_error(std::uint64_t generation);

  // The running child's process id, for tests and diagnostics.
  std::optional<int> child_pid();

 private:
  struct Reader;
  struct Process {
    ::talvorin::platform::process::ChildProcess child;
    std::shared_ptr<Reader> reader;
  };

  CaptureClient(CaptureEvents events, std::shared_ptr<MemoryPressureObserver> observer, bool encode,
                ExecutableLookup executable);

  Status start_child_locked();
  Status stop_process_locked();
  void fail_pending();
  void answer(const std::string& id, Result<worker_codec::Response> answer);
  void notify_stopped();

  // The reader side (capture_reader.cpp).
  static void read_stream(std::shared_ptr<CaptureClient> client, std::shared_ptr<Reader> reader, int stdout_fd);
  void end_stream(const std::shared_ptr<Reader>& reader);

  std::mutex pending_mutex_;
  std::map<std::string, core::tasks::OneShotSender<Result<worker_codec::Response>>> pending_;
  std::shared_ptr<MemoryPressureObserver> observer_;
  std::timed_mutex process_mutex_;
  std::optional<Process> process_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> generation_{0};
  CaptureEvents events_;
  std::atomic<bool> closed_{false};
  const bool encode_;
  ExecutableLookup executable_;
};

}  // namespace talvorin::ondevice::capture
