/*
 * Checks how requests are registered, cancelled and handed from the reader to the main queue. The
 * reader tests feed a fixed run of frames through `read_requests`, which returns when the input
 * ends or is refused, and then empty the queue on the same thread. The registry is shared: the
 * reader enters requests and cancels in it, and `start` later gives out the token that shows
 * whether a stop was asked for.
 */
#include "engine/engine_loop.hpp"

#include <gtest/gtest.h>

#include "frames.hpp"

namespace speech::engine {
namespace {

using testing::Bytes;
using testing::concat;
using testing::request;

TEST(RequestCancellation, HoldsAtMostTwoDistinctRequests) {
  RequestCancellation registry;
  EXPECT_TRUE(registry.register_request("a"));
  // False stands for two refusals: an id that is still held, here, and a third id while two are
  // held, below.
  EXPECT_FALSE(registry.register_request("a"));
  EXPECT_TRUE(registry.register_request("b"));
  EXPECT_FALSE(registry.register_request("c"));
  // Finishing gives back both the place and the id, so "a" can be registered again.
  registry.finish("a");
  EXPECT_TRUE(registry.register_request("a"));
}

TEST(RequestCancellation, ACancelReachesTheRequestWaitingOrRunning) {
  RequestCancellation registry;
  ASSERT_TRUE(registry.register_request("waiting"));
  registry.cancel("waiting");
  // The cancel came before the start and is kept, so the token is already stopped when given out.
  EXPECT_TRUE(registry.start("waiting").stop_requested());

  ASSERT_TRUE(registry.register_request("running"));
  auto token = registry.start("running");
  EXPECT_FALSE(token.stop_requested());
  registry.cancel("unknown");
  EXPECT_FALSE(token.stop_requested());
  registry.cancel("running");
  EXPECT_TRUE(token.stop_requested());

  registry.finish("running");
  registry.cancel("running");  // already finished: nothing to stop
  // An id that is not registered gets a stopped token, so work started under it would end at once.
  EXPECT_TRUE(registry.start("never-registered").stop_requested());
}

// Collects events up to and including the first that is not a request. With no wait, an empty
// queue also ends the loop, through `WaitElapsed`.
std::vector<MainEvent> drain(MainQueue& queue) {
  std::vector<MainEvent> events;
  for (;;) {
    events.push_back(queue.next(std::chrono::seconds(0)));
    const auto& e = events.back();
    if (!std::holds_alternative<frames::Request>(e)) return events;
  }
}

TEST(RequestReader, RefusesAThirdCancellableRequestAfterQueueingTheFirstTwo) {
  // "hello" takes no place, so it passes while both are held. "c" is the third to need one: it
  // ends the stream with a failure, and the frame after it is not queued.
  const Bytes input = concat({
      request("a", "warmChat", {}, Bytes{'x'}),
      request("b", "knowledge.embed", {{"texts", 1}}, Bytes{'y'}),
      request("h", "hello"),
      request("c", "knowledge.rerank", {{"pairs", 1}}, Bytes{'z'}),
      request("never", "hello"),
  });
  frames::MemoryInput in(input);
  MainQueue queue;
  RequestCancellation registry;
  read_requests(in, queue, registry);
  auto events = drain(queue);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<frames::Request>(events[0]).id(), "a");
  EXPECT_EQ(std::get<frames::Request>(events[1]).id(), "b");
  EXPECT_EQ(std::get<frames::Request>(events[2]).id(), "h");
  EXPECT_EQ(std::get<StreamFailed>(events[3]).failure.description(), "Too many active inference requests.");
}

TEST(RequestReader, ConsumesCancelRequestsWithoutPassingThemOn) {
  // A cancel without a target, or with a number as one, is dropped quietly and the reading goes
  // on.
  const Bytes input = concat({
      request("a", "warmChat", {}, Bytes{'x'}),
      request("c1", "cancelRequest", {{"targetId", "a"}}),
      request("c2", "cancelRequest"),
      request("c3", "cancelRequest", {{"targetId", 5}}),
      request("h", "hello"),
  });
  frames::MemoryInput in(input);
  MainQueue queue;
  RequestCancellation registry;
  read_requests(in, queue, registry);
  auto events = drain(queue);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<frames::Request>(events[0]).id(), "a");
  EXPECT_EQ(std::get<frames::Request>(events[1]).id(), "h");
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(events[2]));
  // Shows that the cancel did reach "a", although it left no event in the queue.
  EXPECT_TRUE(registry.start("a").stop_requested());
}

TEST(MainQueue, DeliversPressureBeforeQueuedRequestsAndTheEndLast) {
  MainQueue queue;
  // Pushed as request, end, pressure; they come out as pressure, request, end.
  queue.push(frames::Request{});
  queue.end();
  queue.post(capture::MemoryPressureLevel::Warning);
  EXPECT_TRUE(std::holds_alternative<capture::MemoryPressureLevel>(queue.next(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<frames::Request>(queue.next(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<StreamEnded>(queue.next(std::nullopt)));
  MainQueue empty;
  EXPECT_TRUE(std::holds_alternative<WaitElapsed>(empty.next(std::chrono::nanoseconds(0))));
}

}  // namespace
}  // namespace speech::engine
