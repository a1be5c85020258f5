/*
 * Reads the child's output frame by frame, checks each one and routes it either to the owner's
 * channel or to the caller waiting for that id. Frames are handled strictly one after another, and
 * some hold the reader until the owner has acknowledged them, which keeps the owner's state ahead
 * of the caller's. A stream that ends or breaks a rule goes through `end_stream`, which stops the
 * child, fails the waiting requests and reports the failure. An abort returns at once instead,
 * because the thread that asked for it does that work while holding the process lock.
 */
#include "ondevice/capture/capture_reader.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/tasks/thread_handover.hpp"

#include "ondevice/worker_codec/envelope.hpp"

namespace talvorin::ondevice::capture {

namespace {

using worker_codec::Response;
namespace rsp = worker_codec::response;
namespace protocol = ::talvorin::protocol;

constexpr std::size_t kMaxHeaderBytes = worker_codec::kMaxCaptureHeaderBytes;
// The longest an ending reader waits for the process lock before it looks at its stop token again.
constexpr auto kLockStep = std::chrono::milliseconds(20);

// `End` covers a closed pipe as well as bad data and leads to the cleanup; `Aborted` leaves the
// cleanup to whoever requested the stop.
enum class ReadEnd { Ok, End, Aborted };

// Fills `buffer` from `fd`, waking on `wake_fd` to notice an abort.
ReadEnd read_exact(int fd, int wake_fd, std::span<std::byte> buffer, const std::stop_token& stop) {
  // An empty buffer, such as a payload of zero bytes, gives `Ok` without touching the descriptor.
  while (!buffer.empty()) {
    if (stop.stop_requested()) return ReadEnd::Aborted;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    // There is no timeout, so a silent child can hold the thread here until `abort_and_join`
    // writes to `wake_fd`.
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::End;
    }
    if (stop.stop_requested()) return ReadEnd::Aborted;
    // Any event on the pipe leads to a read, a hang-up included: bytes still in the pipe are taken
    // first, and then a read of 0 ends the stream.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::End;
    }
    if (n == 0) return ReadEnd::End;
    // A read may return less than was asked for: 1 byte into a 4-byte buffer leaves a span of 3
    // for the next round.
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return ReadEnd::Ok;
}

bool failure_is(const Response& response, std::initializer_list<worker_codec::CaptureFailureCode> codes) {
  const auto* failure = std::get_if<rsp::CaptureFailure>(&response);
  if (failure == nullptr) return false;
  for (auto code : codes)
    if (failure->code == code) return true;
  return false;
}

// These events report that something has ended or failed, and the reader takes no further frame
// until the owner has dealt with them. Other events, audio included, are sent without waiting for
// a reply.
bool event_needs_ack(const Response& response) {
  using Code = worker_codec::CaptureFailureCode;
  return std::holds_alternative<rsp::EnrollmentPlaybackStopped>(response) ||
         std::holds_alternative<rsp::CaptureStopped>(response) ||
         failure_is(response, {Code::ConverterFailed, Code::CaptureStopped, Code::OutputMuted});
}

// Answers that change the capture state go to the owner before the caller, so a caller that sees
// success knows the owner has already handled it.
bool answer_is_forwarded(const Response& response) {
  return std::holds_alternative<rsp::DictationCaptureStarted>(response) ||
         std::holds_alternative<rsp::EnrollmentCaptureStarted>(response) ||
         std::holds_alternative<rsp::EnrollmentPlaybackStarted>(response) ||
         std::holds_alternative<rsp::EnrollmentPlaybackStopped>(response) ||
         std::holds_alternative<rsp::CaptureStarted>(response) ||
         std::holds_alternative<rsp::CapturePaused>(response) ||
         std::holds_alternative<rsp::CaptureResumed>(response) ||
         std::holds_alternative<rsp::CaptureStopped>(response) ||
         failure_is(response, {worker_codec::CaptureFailureCode::OutputMuted});
}

// Reads the samples as little-endian 32-bit floats, copying each because the byte buffer promises
// no float alignment. The bytes 00 00 80 7F give 0x7F800000, which is infinity, so the result is
// false.
bool all_finite(const std::vector<std::byte>& payload) {
  for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, payload.data() + at, 4);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    if (!std::isfinite(std::bit_cast<float>(bits))) return false;
  }
  return true;
}

struct Frame {
  worker_codec::Envelope<Response> envelope;
  std::vector<std::byte> payload;
};

// One checked frame; End for any fault of the stream.
ReadEnd read_frame(int fd, int wake_fd, const std::stop_token& stop, std::optional<Frame>& out) {
  std::array<std::byte, 4> length_bytes{};
  if (auto end = read_exact(fd, wake_fd, length_bytes, stop); end != ReadEnd::Ok) return end;
  std::uint32_t length = 0;
  // The length prefix is little-endian: 2C 01 00 00 gives 0x12C, a header of 300 bytes.
  for (std::size_t i = 0; i < 4; ++i) length |= std::to_integer<std::uint32_t>(length_bytes[i]) << (8 * i);
  // Checked before the allocation below, so a corrupt prefix cannot ask for a huge buffer.
  if (length == 0 || length > kMaxHeaderBytes) return ReadEnd::End;
  std::vector<std::byte> header(length);
  if (auto end = read_exact(fd, wake_fd, header, stop); end != ReadEnd::Ok) return end;
  auto envelope = worker_codec::decode_response_header(std::span<const std::byte>(header));
  if (!envelope) return ReadEnd::End;

  // The variant index is used as the message type, so the alternatives of `Response` must stay in
  // the order of the `ResponseType` values.
  const auto type = static_cast<protocol::ResponseType>(envelope->message.index());
  const bool event = envelope->id == kCaptureEventId;
  if (event ? !protocol::CaptureEvents::holds_type(type) : !protocol::CaptureAnswers::holds_type(type))
    return ReadEnd::End;

  Frame frame{std::move(*envelope), {}};
  const bool aac = std::holds_alternative<rsp::AacFrames>(frame.envelope.message);
  const bool pcm = std::holds_alternative<rsp::Pcm16k>(frame.envelope.message);
  if (aac || pcm) {
    // The payload follows its header directly and has to be read in full, or the next length
    // prefix would be taken from the middle of the audio.
    const auto bytes = worker_codec::announced_payload_bytes(frame.envelope.message).value_or(0);
    frame.payload.resize(bytes);
    if (auto end = read_exact(fd, wake_fd, frame.payload, stop); end != ReadEnd::Ok) return end;
    if (pcm && !all_finite(frame.payload)) return ReadEnd::End;
  }
  out.emplace(std::move(frame));
  return ReadEnd::Ok;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::shared_ptr<CaptureClient::Reader> CaptureClient::Reader::create() {
  // The counter starts at 0, so the descriptor becomes readable only once an abort writes to it.
  // Nothing reads it back, so it then stays readable.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto reader = std::make_shared<Reader>();
  reader->wake_fd = fd;
  return reader;
}

CaptureClient::Reader::~Reader() {
  // The last handle goes when the thread has dropped its own, so a join here only waits for
  // the thread's last steps.
  core::tasks::join_or_hand_over(thread);
  // Closed only after the thread has been dealt with, since the thread polls this descriptor.
  if (wake_fd >= 0) ::close(wake_fd);
}

void CaptureClient::Reader::start(std::function<void()> body) {
  std::lock_guard lock(thread_mutex);
  thread = std::jthread(std::move(body));
}

void CaptureClient::Reader::abort_and_join() {
  // The stop is requested before the wake-up is written; in the other order the thread could wake,
  // see no stop and go on looping.
  stop.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  std::jthread joined;
  {
    // The handle is moved out under the lock and joined outside it, which also leaves the
    // destructor an empty handle.
    std::lock_guard lock(thread_mutex);
    joined = std::move(thread);
  }
  core::tasks::join_or_hand_over(joined);
}

void CaptureClient::read_stream(std::shared_ptr<CaptureClient> client, std::shared_ptr<Reader> reader, int stdout_fd) {
  // Closes the pipe on every way out of this function, the early returns included.
  FdCloser closer{stdout_fd};
  const std::stop_token stop = reader->stop.get_token();
  std::uint64_t aac_total = 0;
  std::uint64_t pcm_total = 0;

  for (;;) {
    std::optional<Frame> frame;
    const ReadEnd end = read_frame(stdout_fd, reader->wake_fd, stop, frame);
    if (end == ReadEnd::Aborted) return;
    if (end == ReadEnd::End) break;

    Response& response = frame->envelope.message;
    if (std::holds_alternative<rsp::CaptureStarted>(response) ||
        std::holds_alternative<rsp::DictationCaptureStarted>(response) ||
        std::holds_alternative<rsp::EnrollmentCaptureStarted>(response) ||
        std::holds_alternative<rsp::EncodeReady>(response)) {
      // A new capture or encode counts its frames from zero again, so the totals of the previous
      // one must not carry over.
      aac_total = 0;
      pcm_total = 0;
    }
    if (const auto* aac = std::get_if<rsp::AacFrames>(&response)) {
      // `frames` is the running total including this message: after 2048, a message with 1024
      // samples must say 3072. A lost or repeated message breaks the sum and ends the stream.
      if (aac->frames != aac_total + aac->samples) break;
      aac_total = aac->frames;
    }
    if (const auto* pcm = std::get_if<rsp::Pcm16k>(&response)) {
      if (pcm->frames != pcm_total + pcm->samples) break;
      pcm_total = pcm->frames;
    }
    // Goes straight to the observer and never enters the owner's channel.
    if (const auto* pressure = std::get_if<rsp::CaptureMemoryPressure>(&response)) {
      if (client->observer_) client->observer_->changed(pressure->active);
      continue;
    }

    if (frame->envelope.id == kCaptureEventId) {
      std::optional<core::tasks::OneShotReceiver<Status>> reply;
      CaptureFrame out{std::nullopt, std::move(frame->payload), response};
      if (event_needs_ack(response)) {
        auto [ack, receiver] = core::tasks::one_shot<Status>();
        out.ack.emplace(std::move(ack));
        reply.emplace(std::move(receiver));
      }
      // While the channel has no room the reader takes nothing more from the pipe, so a slow owner
      // holds the child back. The stop token lets an abort end this wait.
      const core::tasks::SendEnd sent = client->events_.send(std::move(out), stop);
      if (sent == core::tasks::SendEnd::Stopped) return;
      if (sent == core::tasks::SendEnd::Closed) break;
      if (reply) {
        std::optional<Status> outcome;
        // The owner's verdict is not looked at for events; the wait is there for the order alone,
        // and a dropped acknowledgement lets the reader go on.
        if (reply->wait(outcome, stop) == core::tasks::WaitEnd::Stopped) return;
      }
      continue;
    }

    Result<Response> answer = response;
    if (answer_is_forwarded(response)) {
      auto [ack, receiver] = core::tasks::one_shot<Status>();
      const core::tasks::SendEnd sent = client->events_.send(CaptureFrame{std::move(ack), {}, response}, stop);
      if (sent == core::tasks::SendEnd::Stopped) return;
      if (sent == core::tasks::SendEnd::Closed) break;
      std::optional<Status> outcome;
      const core::tasks::WaitEnd replied = receiver.wait(outcome, stop);
      if (replied == core::tasks::WaitEnd::Stopped) return;
      // An owner that drops the acknowledgement turns the answer into the stopped error, and one
      // that replies with an error has that error passed to the caller in place of the child's
      // answer.
      if (replied != core::tasks::WaitEnd::Ready) {
        answer = std::unexpected(stopped());
      } else if (!*outcome) {
        answer = std::unexpected(outcome->error());
      }
    }
    if (answer) {
      // A failure reported by the child reaches the caller as an error, not as a successful
      // response. A muted output has been shown to the owner by then.
      if (const auto* failure = std::get_if<rsp::CaptureFailure>(&*answer)) {
        answer = std::unexpected(capture_failure_error(failure->code));
      }
    }
    client->answer(frame->envelope.id, std::move(answer));
  }
  client->end_stream(reader);
}

// Works in three steps: stop the child and fail the callers, report to the owner, then clear
// `process_`. The lock is released for the middle step, because a full channel could hold this
// thread there and a stopping thread needs the lock to abort it.
void CaptureClient::end_stream(const std::shared_ptr<Reader>& reader) {
  const std::stop_token stop = reader->stop.get_token();
  auto lock_process = [&]() -> std::optional<std::unique_lock<std::timed_mutex>> {
    std::unique_lock lock(process_mutex_, std::defer_lock);
    // A plain lock could deadlock: a thread stopping the child holds this mutex while it joins
    // this one.
    while (!lock.try_lock_for(kLockStep)) {
      if (stop.stop_requested()) return std::nullopt;
    }
    if (stop.stop_requested()) return std::nullopt;
    return lock;
  };

  {
    auto lock = lock_process();
    if (!lock) return;
    // Compares readers so that a child belonging to another reader is never killed here.
    if (process_ && process_->reader == reader) {
      auto& child = process_->child;
      if (!child.try_wait()) {
        child.kill();
        child.wait();
      }
    }
    notify_stopped();
    fail_pending();
  }

  // `process_` is still set at this point, so no request can start a new child, and this failure
  // enters the channel ahead of any frame from the next one. It carries no acknowledgement, so the
  // thread does not wait for the owner to handle it.
  CaptureFrame failure{std::nullopt, {}, rsp::CaptureFailure{worker_codec::CaptureFailureCode::CaptureStopped}};
  if (events_.send(std::move(failure), stop) == core::tasks::SendEnd::Stopped) return;

  auto lock = lock_process();
  if (!lock) return;
  // The thread's handle goes with its last holder, this thread's own: it hands itself over.
  if (process_ && process_->reader == reader) process_.reset();
}

}  // namespace talvorin::ondevice::capture
