// The worker-core benchmark's bare round trip (the worker's own frame reader and writer on a
// thread; the request written and the reply read raw), built apart from the desktop code,
// whose headers share macro names with the worker's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <unistd.h>

#include "frames/frame_reader.hpp"
#include "frames/frame_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A pipe may accept fewer bytes than offered, so the pointer and the remaining size advance by
// what was written until nothing is left.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const long n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns only once exactly `size` bytes have arrived, however the pipe splits them. End of file
// before that gives 0 and aborts, so a cut-off reply is never timed.
void read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const long n = ::read(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void BM_WorkerCoreFrameRoundTrip(benchmark::State& state) {
  const std::string text = R"({"id":"req-1","protocolVersion":30,"type":"hello"})";
  Bytes frame(4 + text.size());
  // Length prefix, low byte first, counting the JSON only: the text is 50 bytes, so the prefix is
  // 50, 0, 0, 0 and the frame is 54 bytes.
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  std::memcpy(frame.data() + 4, text.data(), text.size());
  const speech::frames::Body body =
      speech::frames::Body{{"message", "Speech recognition is not available in this version."}};
  // Found by encoding the same type, id and body that the thread sends, plus the 4-byte prefix. It
  // must track them: too large a size would block read_all, too small a one would leave bytes for
  // the next iteration.
  const std::size_t reply_size =
      4 + speech::frames::encode_response_header(speech::frames::ResponseType::Error, "req-1", body).value().size();

  int to_worker[2];
  int to_client[2];
  if (::pipe(to_worker) != 0 || ::pipe(to_client) != 0) std::abort();
  std::thread worker([&] {
    speech::frames::FdInput input(to_worker[0]);
    speech::frames::FrameWriter writer(to_client[1]);
    for (;;) {
      // A failed read and an end of input both end the thread.
      auto read = speech::frames::read_request(input);
      if (!read || !*read) return;
      if (!writer.send(speech::frames::ResponseType::Error, (*read)->id(), body)) return;
    }
  });
  Bytes reply(reply_size);
  for (auto _ : state) {
    write_all(to_worker[1], frame.data(), frame.size());
    read_all(to_client[0], reply.data(), reply.size());
  }
  ::close(to_worker[1]);
  // Closing the request pipe's write end first is what lets the join return, since the thread is
  // otherwise blocked waiting for another request. The ends it uses are closed only after it has
  // stopped.
  worker.join();
  for (int fd : {to_worker[0], to_client[0], to_client[1]}) ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WorkerCoreFrameRoundTrip)->UseRealTime();

}  // namespace
