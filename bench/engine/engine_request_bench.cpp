// One engine request through the whole desktop path (admission, lease, attempt, request
// lock, frame out, reply decoded, lease dropped) against the bare frame round trip to the
// same real worker process (the worker-core round trip is in worker_core_round_trip.cpp).
#include <benchmark/benchmark.h>

#include <cstring>
#include <unistd.h>

#include "platform/process/child_process.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace {

namespace ts = talvorin::ondevice::engine;
using Bytes = std::vector<std::uint8_t>;

Bytes hello_frame() {
  const std::string text = R"({"id":"req-1","protocolVersion":30,"type":"hello"})";
  Bytes out(4 + text.size());
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

void read_frame(int fd, Bytes& header) {
  std::uint8_t prefix[4];
  if (!talvorin::platform::process::read_exact(fd, prefix, 4)) std::abort();
  const std::uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t(prefix[3]) << 24);
  header.resize(n);
  if (!talvorin::platform::process::read_exact(fd, header.data(), n)) std::abort();
}

// The same kind of round trip to the real worker process: hello written and read raw.
void BM_WorkerProcessRawRoundTrip(benchmark::State& state) {
  auto child = talvorin::platform::process::ChildProcess::spawn(
      {TALVORIN_SPEECH_BIN, {}, talvorin::platform::process::EnvMode::Cleared, {{"PATH", "/usr/bin:/bin"}}, true});
  if (!child) std::abort();
  const Bytes frame = hello_frame();
  Bytes reply;
  // The worker's start is not part of a round trip.
  if (!talvorin::platform::process::write_all(child->stdin_fd(), frame.data(), frame.size())) std::abort();
  read_frame(child->stdout_fd(), reply);
  for (auto _ : state) {
    if (!talvorin::platform::process::write_all(child->stdin_fd(), frame.data(), frame.size())) std::abort();
    read_frame(child->stdout_fd(), reply);
  }
  state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<ts::SidecarClient> real_client() {
  ts::SidecarOptions options;
  options.work_folder = "/tmp";
  options.locate_worker = []() -> talvorin::Result<std::filesystem::path> {
    return std::filesystem::path(TALVORIN_SPEECH_BIN);
  };
  return ts::SidecarClient::create(std::move(options));
}

// The request lock, frame encoding and checked decoding, without admission.
void warm(ts::SidecarClient& client) {
  auto guard = client.lock_pipes();
  if (!client.ensure_running(*guard)) std::abort();
}

void BM_WorkerClientRequest(benchmark::State& state) {
  auto client = real_client();
  warm(*client);
  for (auto _ : state) {
    auto guard = client->lock_pipes();
    client->begin_request();
    if (!client->ensure_running(*guard)) std::abort();
    auto reply = client->request(*guard, talvorin::ondevice::worker_codec::request::Hello{});
    if (!reply) std::abort();
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole road of one engine request: admission, lease, attempt with a stop token on the
// pipes, request, decoded reply, lease dropped.
void BM_EngineRequest(benchmark::State& state) {
  ts::ModelCoordinator coordinator(real_client());
  warm(coordinator.sidecar());
  std::stop_source job;
  for (auto _ : state) {
    auto lease = coordinator.acquire_work(
        ts::EngineWork{std::nullopt, ts::EngineClock::now(), 6, ts::EngineWorkKind::Summary}, job.get_token(), {});
    if (!lease) std::abort();
    auto attempt = coordinator.execute_attempt(*lease, job.get_token(), [&](std::stop_token token) {
      auto& client = coordinator.sidecar();
      auto guard = client.lock_pipes(token);
      client.begin_request();
      if (!client.ensure_running(*guard)) std::abort();
      return client.request(*guard, talvorin::ondevice::worker_codec::request::Hello{});
    });
    if (!attempt.is_done() || !attempt.value()) std::abort();
    benchmark::DoNotOptimize(attempt);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WorkerProcessRawRoundTrip)->UseRealTime();
BENCHMARK(BM_WorkerClientRequest)->UseRealTime();
BENCHMARK(BM_EngineRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
