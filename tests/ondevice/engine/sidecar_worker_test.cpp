// The worker client against the real `talvorin-speech`: handshake, version refusal, a worker
// that crashes and is restarted, and the idle shutdown on the boot clock.
#include <gtest/gtest.h>

#include <csignal>

#include "sidecar_fixture.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
namespace {

using testing::eventually;
using testing::ManualTimer;
using testing::StderrCapture;
namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

std::shared_ptr<SidecarClient> real_client(std::shared_ptr<IdleTimer> timer,
                                           std::string version = std::string(kExpectedEngineVersion)) {
  // The path of the real program comes from the environment. If it is not set, locate_worker
  // returns an error, so the tests fail on an assertion instead of building a path from a null
  // pointer.
  const char* program = std::getenv("TALVORIN_SPEECH_BIN");
  SidecarOptions options;
  options.work_folder = std::filesystem::temp_directory_path();
  options.locate_worker = [program]() -> Result<std::filesystem::path> {
    if (program == nullptr) return std::unexpected(WorkspaceError::internal("TALVORIN_SPEECH_BIN is not set"));
    return std::filesystem::path(program);
  };
  options.expected_engine_version = std::move(version);
  options.idle_timer = std::move(timer);
  return SidecarClient::create(std::move(options));
}

// Starts a worker or finds the running one, and releases the pipes on return so that timers and
// later calls can take them. A failed start gives -1, which the callers' ASSERT_GT catches; ASSERT
// macros cannot be used here because the function returns a value.
pid_t start(SidecarClient& client) {
  auto guard = client.lock_pipes();
  auto started = client.ensure_running(*guard);
  EXPECT_TRUE(started.has_value());
  return client.worker_pid().value_or(-1);
}

TEST(SidecarWorker, HandshakeStoresTheProfileAndARunningWorkerIsReused) {
  auto client = real_client(std::make_shared<ManualTimer>());
  const pid_t pid = start(*client);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
            std::filesystem::canonical(client->work_folder()));
  const auto profile = client->hello_profile();
  ASSERT_TRUE(profile.has_value());
  EXPECT_GT(profile->physical_memory_bytes, 0u);
  const auto idle = client->idle_model_timeout();
  // The real profile depends on the machine, so only the bounds are checked: 60 to 300 seconds.
  EXPECT_GE(idle, std::chrono::seconds(60));
  EXPECT_LE(idle, std::chrono::seconds(300));

  EXPECT_EQ(start(*client), pid);
  // The first hello took req-1. Had the second start greeted the worker again, the next id would
  // be req-3.
  EXPECT_EQ(client->next_request_id(), "req-2");  // one hello only
}

TEST(SidecarWorker, AnotherExpectedVersionRefusesTheWorker) {
  auto client = real_client(std::make_shared<ManualTimer>(), "0.18.4");
  auto guard = client->lock_pipes();
  auto refused = client->ensure_running(*guard);
  ASSERT_FALSE(refused.has_value());
  const auto* error = std::get_if<WorkspaceError>(&refused.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), WorkspaceErrorCode::ModelUnavailable);
  EXPECT_EQ(error->message(), "The speech engine needs an update. Reinstall Talvorin and try again.");
  EXPECT_FALSE(client->hello_profile().has_value());
  // The refusal also closes the pipes, so a worker of the wrong version cannot be used through the
  // guard still held here.
  EXPECT_FALSE(guard->has_pipes());
}

TEST(SidecarWorker, ACrashedWorkerIsReplacedByTheNextRequest) {
  auto client = real_client(std::make_shared<ManualTimer>());
  const pid_t first = start(*client);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // No request is made in between: the client notices the exit by itself and forgets the pid.
  // Waiting for that ensures that the next start does not find the dead process.
  ASSERT_TRUE(eventually([&] { return !client->worker_pid().has_value(); }));
  const pid_t second = start(*client);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  // Two workers mean two hellos, req-1 and req-2.
  EXPECT_EQ(client->next_request_id(), "req-3");  // numbering continues across workers
}

TEST(SidecarWorker, AWorkerThatDiesDuringAnExchangeFailsItWithTheUsersSentence) {
  auto client = real_client(std::make_shared<ManualTimer>());
  auto guard = client->lock_pipes();
  ASSERT_TRUE(client->ensure_running(*guard).has_value());
  const pid_t pid = client->worker_pid().value();
  // The guard is already held and nothing waits for the death to be noticed, so it is the request
  // below that runs into it.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  StderrCapture stderr_text;
  auto reply = client->request(*guard, rq::Hello{});
  ASSERT_FALSE(reply.has_value());
  // The last argument names the exchange in the log line only, which is why "transcribe" appears
  // there although a hello was sent.
  const WorkspaceError error = client->fail_exchange(*guard, ExchangeOutcome(reply.error()), "transcribe");
  EXPECT_EQ(error.code(), WorkspaceErrorCode::ModelUnavailable);
  EXPECT_EQ(error.message(), "The speech engine stopped unexpectedly. Try again.");
  EXPECT_EQ(stderr_text.text(), "talvorin: error: talvorin-speech: worker stopped during transcribe\n");
  EXPECT_FALSE(guard->has_pipes());
  EXPECT_TRUE(testing::process_gone(pid));
  // The same guard stays usable after the failure: a new worker can be started without letting go
  // of the lock.
  ASSERT_TRUE(client->ensure_running(*guard).has_value());
  EXPECT_NE(client->worker_pid().value(), pid);
}

TEST(SidecarWorker, IdleWorkerIsShutDownOnTheBootClock) {
  // Uses the real timer instead of the manual one, so the 20 milliseconds below do pass and the
  // expiry arrives without the test firing it.
  auto client = real_client(std::make_shared<BootClockTimer>());
  const pid_t pid = start(*client);
  ASSERT_GT(pid, 0);
  client->schedule_idle_shutdown_after(std::chrono::milliseconds(20));
  ASSERT_TRUE(eventually([&] { return testing::process_gone(pid); }));
  EXPECT_FALSE(client->worker_pid().has_value());
  // The next request starts a new worker.
  EXPECT_GT(start(*client), 0);
}

TEST(SidecarWorker, InterruptAndReapLeavesNoProcessBehind) {
  auto client = real_client(std::make_shared<ManualTimer>());
  const pid_t pid = start(*client);
  ASSERT_GT(pid, 0);
  // Takes no guard, unlike interrupt_locked, so it must be called with the pipes free; start() has
  // already released them.
  ASSERT_TRUE(client->interrupt_and_reap().has_value());
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(client->worker_pid().has_value());
}

TEST(SidecarWorker, ApplicationExitAsksAnIdleWorkerToLeave) {
  auto client = real_client(std::make_shared<ManualTimer>());
  const pid_t pid = start(*client);
  ASSERT_GT(pid, 0);
  // The worker is idle and its pipes are free. The process must be gone by the time the call
  // returns, as the check below does not poll.
  client->shutdown_for_exit();
  EXPECT_TRUE(testing::process_gone(pid));
}

}  // namespace
}  // namespace talvorin::ondevice::engine
