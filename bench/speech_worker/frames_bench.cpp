// Request/reply round trips through a pipe pair: through the worker's frame reader and writer,
// and as plain write/read of the same bytes through the same pipes, for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <unistd.h>

#include "frames/frame_reader.hpp"
#include "frames/frame_writer.hpp"

namespace {

using namespace speech::frames;
using Bytes = std::vector<std::uint8_t>;

// Builds one request as it travels on the pipe: a four-byte length of the JSON header, lowest byte
// first, then the header text, then the payload. A 300-byte header gives the prefix 2C 01 00 00.
// Only a non-zero payload adds payloadBytes to the header.
Bytes request_frame(std::size_t payload) {
  nlohmann::json header = {{"id", "req-1"}, {"protocolVersion", 30}, {"type", payload ? "audioChunk" : "hello"}};
  if (payload) header["payloadBytes"] = payload;
  const std::string text = header.dump();
  Bytes out(4 + text.size() + payload, 0x11);
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

// A pipe may take fewer bytes than offered, so the loop moves on by what was accepted until
// nothing is left. A 1 MiB frame can exceed what the pipe holds; the write then blocks until the
// other thread reads.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    long n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    long n = ::read(fd, data, size);
    // Zero means the other side closed its end before the full reply arrived, which ends the run
    // just as an error does.
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct Pipes {
  Pipes() {
    if (::pipe(to_worker) != 0 || ::pipe(to_client) != 0) std::abort();
  }
  ~Pipes() {
    // A descriptor set to -1 was already closed by the benchmark; closing its number again could
    // hit an unrelated file that has since reused it.
    for (int fd : {to_worker[0], to_worker[1], to_client[0], to_client[1]})
      if (fd >= 0) ::close(fd);
  }
  int to_worker[2];
  int to_client[2];
};

// The reply the worker side sends for each request: the small "error" frame a request gets.
constexpr ResponseType kReplyType = ResponseType::Error;
const Body kReplyBody = Body{{"message", "Speech recognition is not available in this version of Talvorin Speech."}};

// Encodes the same type, id and body the worker sends, plus the four-byte prefix. The client reads
// exactly this many bytes per reply, so the id must match the one in request_frame: too large a
// size would block the read, too small would leave bytes for the next round.
std::size_t reply_size() { return 4 + encode_response_header(kReplyType, "req-1", kReplyBody).value().size(); }

void BM_FrameRoundTrip(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const Bytes frame = request_frame(payload);
  Pipes pipes;
  std::thread worker([&] {
    FdInput input(pipes.to_worker[0]);
    FrameWriter writer(pipes.to_client[1]);
    for (;;) {
      auto read = read_request(input);
      // A failed read and an empty result both end the thread.
      if (!read || !*read) return;
      if (!writer.send(kReplyType, (*read)->id(), kReplyBody)) return;
    }
  });
  Bytes reply(reply_size());
  for (auto _ : state) {
    write_all(pipes.to_worker[1], frame.data(), frame.size());
    read_all(pipes.to_client[0], reply.data(), reply.size());
  }
  ::close(pipes.to_worker[1]);
  // Keeps ~Pipes from closing this end twice. The close has to precede the join, because the
  // thread's blocking read sees end of input only once the write end is gone.
  pipes.to_worker[1] = -1;
  worker.join();
  state.SetItemsProcessed(state.iterations());
  // Counts request bytes only; the reply is left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_PlainRoundTrip(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const Bytes frame = request_frame(payload);
  const std::size_t reply_bytes = reply_size();
  Pipes pipes;
  std::thread echo([&] {
    Bytes in(frame.size());
    const Bytes out(reply_bytes, 0x22);
    for (;;) {
      // Collects a whole frame before replying, as a large one arrives in several reads. End of
      // input returns here, where read_all would abort, since that is how the benchmark stops this
      // thread.
      std::size_t got = 0;
      while (got < in.size()) {
        long n = ::read(pipes.to_worker[0], in.data() + got, in.size() - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      write_all(pipes.to_client[1], out.data(), out.size());
    }
  });
  Bytes reply(reply_bytes);
  for (auto _ : state) {
    write_all(pipes.to_worker[1], frame.data(), frame.size());
    read_all(pipes.to_client[0], reply.data(), reply.size());
  }
  ::close(pipes.to_worker[1]);
  pipes.to_worker[1] = -1;
  echo.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// 0: a small header without payload; 1 MiB: the largest audio chunk.
BENCHMARK(BM_FrameRoundTrip)->Arg(0)->Arg(1 << 20)->UseRealTime();
// Wall time is used because part of each round trip runs on the second thread while this one
// waits.
BENCHMARK(BM_PlainRoundTrip)->Arg(0)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
