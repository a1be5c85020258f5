// The engine scheduler: admission order, positions, preemption rules, limits, close.
#include <gtest/gtest.h>

#include <limits>
#include <list>

#include "ondevice/engine/scheduler.hpp"
#include "engine_waiter.hpp"

namespace talvorin::ondevice::engine {
namespace {

using testing::Waiter;
using testing::work;

// Calls acquire on the test's own thread with a stop token that can never fire. Use it only where
// the request is granted or refused at once: a request that has to queue would block the thread
// that holds the lease it is waiting for.
Result<EngineLease> acquire_now(const std::shared_ptr<EngineScheduler>& scheduler, EngineWork request,
                                std::vector<std::size_t>* positions = nullptr) {
  return scheduler->acquire(request, {}, [&](std::size_t p) {
    if (positions) positions->push_back(p);
  });
}

TEST(EngineScheduler, IdleEngineIsGrantedInsideTheCallWithoutPositions) {
  auto scheduler = EngineScheduler::create();
  std::vector<std::size_t> positions;
  auto lease = acquire_now(scheduler, work(6, EngineWorkKind::Summary), &positions);
  ASSERT_TRUE(lease.has_value());
  // Positions are reported only to requests that queue, and this one found the engine idle.
  EXPECT_TRUE(positions.empty());
  const auto blocker = scheduler->active_blocker();
  ASSERT_TRUE(blocker.has_value());
  EXPECT_EQ(blocker->kind, EngineWorkKind::Summary);
  // The blocker has a start time from the moment of the grant, before any stage is set.
  EXPECT_FALSE(blocker->stage_started_at.empty());
  lease->release();
  EXPECT_FALSE(scheduler->active_blocker().has_value());
}

TEST(EngineScheduler, WaitersLearnTheirPlaceAndMoveUpWhenTheEngineIsFreed) {
  auto scheduler = EngineScheduler::create();
  auto active = acquire_now(scheduler, work(3));
  ASSERT_TRUE(active.has_value());
  Waiter first(scheduler, work(6));
  // Waiting for each request's first position before adding the next fixes their arrival order,
  // which decides the places among equal priorities.
  ASSERT_TRUE(first.wait_positions(1));
  Waiter second(scheduler, work(6));
  ASSERT_TRUE(second.wait_positions(1));
  Waiter third(scheduler, work(6));
  ASSERT_TRUE(third.wait_positions(1));
  EXPECT_EQ(first.positions(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(second.positions(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(third.positions(), (std::vector<std::size_t>{3}));
  // Lower numbers are more urgent, so waiters of class 6 do not disturb active work of class 3.
  EXPECT_FALSE(active->is_preempted());

  active->release();
  ASSERT_TRUE(first.wait_result());
  EXPECT_TRUE(first.granted());
  // Counts notices from the start, so 2 means the first place plus one update: second goes from 2
  // to 1, and third from 3 to 2.
  ASSERT_TRUE(second.wait_positions(2));
  ASSERT_TRUE(third.wait_positions(2));
  EXPECT_EQ(second.positions().back(), 1u);
  EXPECT_EQ(third.positions().back(), 2u);
}

TEST(EngineScheduler, PreemptionFollowsTheClassRules) {
  struct Case {
    Priority active;
    Priority waiting;
    bool preempts;
  };
  // Being more urgent is not enough to preempt. Class 0 preempts 6, but class 1 does not preempt
  // 3, 4, 5 or 6, though it does preempt 2 and 7. Class 10 yields to neither 0 nor 1, yet itself
  // preempts 11. Equal classes never preempt each other in these rows.
  const Case cases[] = {
      {6, 0, true},  {10, 0, false}, {3, 1, false},  {4, 1, false}, {5, 1, false}, {6, 1, false},
      {2, 1, true},  {7, 1, true},   {8, 1, true},   {9, 1, true},  {11, 1, true}, {11, 10, true},
      {6, 6, false}, {3, 4, false},  {10, 1, false}, {7, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active " << int(c.active) << " waiting " << int(c.waiting));
    // A new scheduler for each row, so no lease or waiter carries over from the previous one.
    auto scheduler = EngineScheduler::create();
    auto active = acquire_now(scheduler, work(c.active));
    ASSERT_TRUE(active.has_value());
    Waiter waiter(scheduler, work(c.waiting));
    // Once the waiter has a position it is in the queue, so the preemption flag can be checked
    // without a race.
    ASSERT_TRUE(waiter.wait_positions(1));
    EXPECT_EQ(active->is_preempted(), c.preempts);
    // Even where the active work is preempted, the waiter gets nothing until the lease is
    // released.
    EXPECT_FALSE(waiter.granted());
  }
}

TEST(EngineScheduler, PreemptedWorkKeepsTheEngineUntilItDropsItsLease) {
  auto scheduler = EngineScheduler::create();
  auto summary = acquire_now(scheduler, work(6, EngineWorkKind::Summary));
  ASSERT_TRUE(summary.has_value());
  Waiter live(scheduler, work(0, EngineWorkKind::LiveTranscription));
  ASSERT_TRUE(live.wait_positions(1));
  EXPECT_TRUE(summary->preempted());  // returns at once: already preempted
  EXPECT_FALSE(live.granted());
  EXPECT_EQ(scheduler->active_priority(), Priority{6});
  // Preemption is only a request. The engine stays with class 6 until this release, and then goes
  // to the live work, making the active class 0.
  summary->release();
  ASSERT_TRUE(live.wait_result());
  EXPECT_TRUE(live.granted());
  EXPECT_EQ(scheduler->active_priority(), Priority{0});
}

TEST(EngineScheduler, RetriedWorkKeepsItsFirstArrival) {
  auto scheduler = EngineScheduler::create();
  // Taken before any request is made, so it is older than the arrival time of the later waiter.
  const auto first_asked = EngineClock::now();
  auto active = acquire_now(scheduler, work(2));
  ASSERT_TRUE(active.has_value());
  Waiter later(scheduler, work(4));
  ASSERT_TRUE(later.wait_positions(1));
  // Built by hand to carry the earlier arrival time. It joins the queue last, but within class 4
  // the older arrival goes first, so it takes place 1 and pushes the other waiter to 2.
  Waiter retried(scheduler, EngineWork{std::nullopt, first_asked, 4, EngineWorkKind::Transcription});
  ASSERT_TRUE(retried.wait_positions(1));
  EXPECT_EQ(retried.positions().back(), 1u);
  ASSERT_TRUE(later.wait_positions(2));
  EXPECT_EQ(later.positions().back(), 2u);
}

TEST(EngineScheduler, QueueLimitsLeaveRoomForTheMostUrgentClasses) {
  auto scheduler = EngineScheduler::create();
  auto active = acquire_now(scheduler, work(10, EngineWorkKind::Preparation));
  ASSERT_TRUE(active.has_value());
  // A list builds each waiter in place and never moves it, whereas a growing vector would have to.
  std::list<Waiter> waiters;
  for (int i = 0; i < 127; ++i) waiters.emplace_back(scheduler, work(9));
  // All of them must be queued before the count is read, otherwise it could still be below 127.
  for (auto& w : waiters) ASSERT_TRUE(w.wait_positions(1));
  ASSERT_EQ(scheduler->waiting_count(), 127u);

  // With 127 waiting, class 2 is refused and the queue is unchanged, but the next place is still
  // open to class 0 below. The active lease is not part of the count.
  auto refused = acquire_now(scheduler, work(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(refused.error().message(), "Too many on-device jobs are queued. Wait for one to finish.");
  EXPECT_EQ(scheduler->waiting_count(), 127u);

  waiters.emplace_back(scheduler, work(0));
  ASSERT_TRUE(waiters.back().wait_positions(1));
  // The urgent request goes ahead of all 127 that were queued earlier.
  EXPECT_EQ(waiters.back().positions().back(), 1u);
  // Now 128 are waiting, and even class 1 is refused.
  auto full = acquire_now(scheduler, work(1));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code(), WorkspaceErrorCode::Conflict);
}

TEST(EngineScheduler, CancelledWaiterLeavesAndThoseBehindMoveUp) {
  auto scheduler = EngineScheduler::create();
  auto active = acquire_now(scheduler, work(3));
  ASSERT_TRUE(active.has_value());
  Waiter first(scheduler, work(6));
  ASSERT_TRUE(first.wait_positions(1));
  Waiter second(scheduler, work(6));
  ASSERT_TRUE(second.wait_positions(1));
  first.cancel();
  ASSERT_TRUE(first.wait_result());
  ASSERT_FALSE(first.result().has_value());
  EXPECT_EQ(first.result().error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(first.result().error().message(), "On-device processing cancelled.");
  ASSERT_TRUE(second.wait_positions(2));
  // The exact list shows that the waiter behind heard of the departure once, moving from 2 to 1.
  EXPECT_EQ(second.positions(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(scheduler->waiting_count(), 1u);

  std::stop_source already;
  // With the stop requested before the call, acquire refuses without adding to the queue, even for
  // class 0.
  already.request_stop();
  auto refused = scheduler->acquire(work(0), already.get_token(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "On-device processing cancelled.");
  EXPECT_EQ(scheduler->waiting_count(), 1u);
}

TEST(EngineScheduler, StageChangesRefreshWaitersOnlyWhenSomethingChanged) {
  auto scheduler = EngineScheduler::create();
  auto active = acquire_now(scheduler, work(3));
  ASSERT_TRUE(active.has_value());
  Waiter waiter(scheduler, work(6));
  ASSERT_TRUE(waiter.wait_positions(1));

  // A new stage repeats the notice although the place is unchanged, giving 1 and 1, so a waiter
  // can refresh what it shows about the blocker.
  active->set_stage(TranscriptionStage::Transcribing);
  ASSERT_TRUE(waiter.wait_positions(2));
  EXPECT_EQ(waiter.positions(), (std::vector<std::size_t>{1, 1}));
  const auto blocker = scheduler->active_blocker();
  ASSERT_TRUE(blocker.has_value());
  EXPECT_EQ(blocker->stage, TranscriptionStage::Transcribing);

  active->set_stage(TranscriptionStage::Transcribing);  // unchanged: no notice
  active->set_preparation(ModelCapability::Summary);
  ASSERT_TRUE(waiter.wait_positions(3));
  // Exactly three: the first place, the new stage and the preparation. A notice for the repeated
  // stage would have made it four.
  EXPECT_EQ(waiter.positions().size(), 3u);
  EXPECT_EQ(scheduler->active_blocker()->preparation, ModelCapability::Summary);
}

TEST(EngineScheduler, StageOfALeaseNoLongerActiveChangesNothing) {
  auto scheduler = EngineScheduler::create();
  auto old = acquire_now(scheduler, work(6));
  ASSERT_TRUE(old.has_value());
  // Keeps the lease object past its release, to show that a late call through it cannot reach the
  // next holder.
  EngineLease stale = std::move(*old);
  const auto sequence = stale.sequence();
  stale.release();
  auto current = acquire_now(scheduler, work(6));
  ASSERT_TRUE(current.has_value());
  // Each grant gets its own sequence number, so two leases of the same class can still be told
  // apart.
  EXPECT_NE(current->sequence(), sequence);
  // Ignored, because the engine now belongs to another lease, whose stage stays empty.
  stale.set_stage(TranscriptionStage::Saving);
  EXPECT_FALSE(scheduler->active_blocker()->stage.has_value());
}

TEST(EngineScheduler, TryIdleOnlyWhenNothingIsActiveOrWaiting) {
  auto scheduler = EngineScheduler::create();
  auto idle = scheduler->try_idle(work(11, EngineWorkKind::Preparation));
  ASSERT_TRUE(idle.has_value());
  // try_idle never queues: with the engine taken it returns empty at once, even for a more urgent
  // class.
  EXPECT_FALSE(scheduler->try_idle(work(10)).has_value());
  // Idle work is preempted by anything more urgent that queues behind it.
  Waiter waiter(scheduler, work(9));
  ASSERT_TRUE(waiter.wait_positions(1));
  EXPECT_TRUE(idle->is_preempted());
  idle->release();
  ASSERT_TRUE(waiter.wait_result());
  ASSERT_TRUE(waiter.granted());
  // The waiter now holds the engine, so its lease has to be released before the engine counts as
  // idle again.
  waiter.result()->release();
  EXPECT_TRUE(scheduler->try_idle(work(10)).has_value());
  scheduler->close();
  EXPECT_FALSE(scheduler->try_idle(work(10)).has_value());
}

TEST(EngineScheduler, TryIdleIsRefusedWhileSomethingWaits) {
  auto scheduler = EngineScheduler::create();
  auto active = acquire_now(scheduler, work(3));
  Waiter waiter(scheduler, work(6));
  ASSERT_TRUE(waiter.wait_positions(1));
  // The engine passes straight to the waiter, so idle work finds it occupied again.
  active->release();
  ASSERT_TRUE(waiter.wait_result());
  EXPECT_FALSE(scheduler->try_idle(work(11)).has_value());
}

TEST(EngineScheduler, CloseStopsActiveWaitingAndLaterWork) {
  auto scheduler = EngineScheduler::create();
  auto active = acquire_now(scheduler, work(6));
  ASSERT_TRUE(active.has_value());
  Waiter waiter(scheduler, work(8));
  ASSERT_TRUE(waiter.wait_positions(1));
  // Closing reaches all three groups: the active lease is marked preempted, the waiter ends with a
  // cancelled error, and later requests are refused whatever their class. The active holder still
  // has to release its lease.
  scheduler->close();
  EXPECT_TRUE(active->is_preempted());
  ASSERT_TRUE(waiter.wait_result());
  ASSERT_FALSE(waiter.result().has_value());
  EXPECT_EQ(waiter.result().error().message(), "On-device processing is stopping.");
  EXPECT_EQ(waiter.result().error().code(), WorkspaceErrorCode::Cancelled);
  auto later = acquire_now(scheduler, work(0));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "On-device processing is stopping.");
  // Dropping the last lease admits nothing.
  active->release();
  EXPECT_FALSE(scheduler->active_blocker().has_value());
  EXPECT_EQ(scheduler->waiting_count(), 0u);
}

TEST(EngineScheduler, FinishedRecordingRanksItsLiveWorkAsTranscription) {
  auto scheduler = EngineScheduler::create();
  // The session name links this work to its recording, and finish_recording uses it to find the
  // work.
  auto live = acquire_now(scheduler, work(0, EngineWorkKind::LiveTranscription, "session-a"));
  ASSERT_TRUE(live.has_value());
  Waiter other_session(scheduler, work(0, EngineWorkKind::LiveTranscription, "session-b"));
  ASSERT_TRUE(other_session.wait_positions(1));
  Waiter dictation(scheduler, work(1, EngineWorkKind::Dictation));
  ASSERT_TRUE(dictation.wait_positions(1));
  // The other session has the same class and dictation is less urgent, so neither preempts it.
  EXPECT_FALSE(live->is_preempted());

  // Moves the running work from class 0 to 3 and changes its kind. Dictation in class 1 does not
  // preempt class 3, so it is the other session's class 0 that preempts here.
  scheduler->finish_recording("session-a");
  EXPECT_EQ(scheduler->active_priority(), Priority{3});
  EXPECT_EQ(scheduler->active_blocker()->kind, EngineWorkKind::Transcription);
  // session-b's class-0 entry now outranks the demoted run.
  EXPECT_TRUE(live->is_preempted());
  ASSERT_TRUE(other_session.wait_positions(2));

  // An unknown session changes nothing and raises no error.
  scheduler->finish_recording("no-such-session");
  EXPECT_EQ(scheduler->active_priority(), Priority{3});
  live->release();
  ASSERT_TRUE(other_session.wait_result());
  EXPECT_TRUE(other_session.granted());
  // Only the finished session was demoted, so this one keeps its live kind.
  EXPECT_EQ(scheduler->active_blocker()->kind, EngineWorkKind::LiveTranscription);
}

TEST(EngineScheduler, ExhaustedSequenceRefusesRegistration) {
  // The argument sets where the sequence numbers start. At the largest 64-bit value none is left
  // to give out, so both acquire and try_idle refuse; wrapping round would make numbers repeat.
  auto scheduler = EngineScheduler::create(std::numeric_limits<std::uint64_t>::max());
  auto refused = acquire_now(scheduler, work(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Internal);
  EXPECT_EQ(refused.error().message(), "The engine request could not be registered.");
  EXPECT_FALSE(scheduler->try_idle(work(11)).has_value());
}

}  // namespace
}  // namespace talvorin::ondevice::engine
