/*
 * Tests how pending workspace changes are collected, ordered and delivered: first by calling flush
 * directly, then through the background pump, and last through the sink that feeds the main
 * window. The flush tests record changes on a WorkspaceEvents, pass in a collecting sink and
 * counted sources, and compare what arrived. The pump takes ownership of its sink, so the pump
 * tests give it a small forwarder while the real collector stays on the test's stack. That
 * collector must outlive the pump, which is why those tests stop the pump before they return. The
 * window tests call the sink directly and read its effects from fixture fields and the recording
 * app.
 */
#include "workflow/events/workspace_events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "workflow/events/main_window_sink.hpp"
#include "fakes/recording_app.hpp"
#include "core/tasks/runtime.hpp"

namespace talvorin::workflow::events {
namespace {

struct Sent {
  std::string name;
  nlohmann::ordered_json payload;
};

class CollectingSink : public EventSink {
 public:
  // In the pump tests this runs on another thread than the assertions, so the list is guarded. The
  // inner block releases the lock before the notification, so a woken waiter can take the mutex
  // straight away.
  void emit(std::string_view name, WorkspaceEvent event) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({std::string(name), event.to_json()});
    }
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so a test may index the result while the pump goes on
  // emitting.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits for at least count events and returns false if they have not arrived within the state
  // timeout. Earlier events count too, so pass the running total and not the number of new events.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kStateTimeout, [&] { return sent_.size() >= count; });
  }

 private:
  // Mutable because the const readers have to lock and wait as well.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// A forwarding sink so a test keeps its collector while the pump owns the sink.
class ForwardingSink : public EventSink {
 public:
  explicit ForwardingSink(CollectingSink& target) : target_(target) {}
  void emit(std::string_view name, WorkspaceEvent event) override { target_.emit(name, std::move(event)); }

 private:
  // Not owned: the collector has to live until the pump has stopped using this forwarder.
  CollectingSink& target_;
};

// Puts a running read number into each payload, which shows how often a state was fetched. Ten
// model marks followed by one flush must give read 1, not 10.
struct CountingSources {
  std::atomic<int> recording_reads{0}, job_reads{0}, model_reads{0};
  // The callbacks capture this object, so it must stay alive for as long as a pump may call them.
  EventSources sources() {
    return {[this] {
              return nlohmann::ordered_json{{"phase", "Recording"}, {"read", ++recording_reads}};
            },
            [this] {
              return nlohmann::ordered_json::array({{{"id", "job-1"}, {"read", ++job_reads}}});
            },
            [this] {
              return nlohmann::ordered_json{{"state", "ready"}, {"read", ++model_reads}};
            }};
  }
};

// Sets just the two fields the tests tell settings apart by. The role distinguishes two values
// that share a revision.
domain::workspace::WorkspaceSettings settings(int revision, const char* role) {
  domain::workspace::WorkspaceSettings s;
  s.revision = revision;
  s.profile.role = role;
  return s;
}

std::vector<std::string> names(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) out.push_back(s.name);
  return out;
}

TEST(WorkspaceEventsFlush, SendsEachKindOnceInTheFixedOrder) {
  WorkspaceEvents events;
  CountingSources counting;
  CollectingSink sink;
  // Recorded first but expected last: the order of delivery follows the kind of event, not the
  // order of these calls.
  events.settings_changed(settings(3, "three"));
  for (int i = 0; i < 10; ++i) events.mark_model_changed();
  events.mark_jobs_changed();
  // A stage list carries its own content and goes out as given. The jobs mark above makes flush
  // read the source as well, so two jobs events are expected, with the stage list ahead of the
  // current one.
  events.jobs_stage(nlohmann::ordered_json::array({{{"id", "queued"}}}));
  events.mark_recording_changed();

  EXPECT_FALSE(events.flush(sink, counting.sources())) << "a queued list was sent: no pause";
  EXPECT_EQ(names(sink.sent()), (std::vector<std::string>{"recording-changed", "jobs-changed", "jobs-changed",
                                                          "model-status-changed", "settings-changed"}));
  EXPECT_EQ(sink.sent()[0].payload["type"], "recording_changed");
  EXPECT_EQ(sink.sent()[1].payload["jobs"][0]["id"], "queued");
  EXPECT_EQ(sink.sent()[2].payload["jobs"][0]["id"], "job-1");
  EXPECT_EQ(sink.sent()[3].payload,
            (nlohmann::ordered_json{{"type", "model_status_changed"}, {"status", {{"state", "ready"}, {"read", 1}}}}));
  EXPECT_EQ(counting.model_reads, 1);

  // Everything was consumed: a second flush sends nothing.
  EXPECT_FALSE(events.flush(sink, counting.sources()));
  EXPECT_EQ(sink.sent().size(), 5u);
}

TEST(WorkspaceEventsFlush, KeepsTheSixtyFourNewestStageListsOldestFirst) {
  WorkspaceEvents events;
  CountingSources counting;
  CollectingSink sink;
  // One hundred lists holding 0 to 99 meet a limit of 64, so the 36 oldest are dropped: sent[0]
  // holds 36 and sent[63] holds 99.
  for (int i = 0; i < 100; ++i) events.jobs_stage(nlohmann::ordered_json::array({i}));
  EXPECT_FALSE(events.flush(sink, counting.sources()));
  auto sent = sink.sent();
  ASSERT_EQ(sent.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(sent[i].payload["jobs"][0], 36 + i);
  // Without a jobs mark the current list is not wanted, so its source must stay unread.
  EXPECT_EQ(counting.job_reads, 0);
}

TEST(WorkspaceEventsFlush, PausesOnlyAfterTheCurrentListAlone) {
  WorkspaceEvents events;
  CountingSources counting;
  CollectingSink sink;
  events.mark_jobs_changed();
  // True asks the caller to pause. It is expected here, where a current list went out with no
  // stage list beside it, and not for the model status below.
  EXPECT_TRUE(events.flush(sink, counting.sources()));
  events.mark_model_changed();
  EXPECT_FALSE(events.flush(sink, counting.sources()));
}

TEST(WorkspaceEventsFlush, SettingsKeepTheNewestRevision) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> changes;
    bool clear;
    // The revision and role that should go out, or nullopt when the flush should send nothing at
    // all.
    std::optional<std::pair<int, const char*>> sent;
  };
  // Only a strictly lower revision is discarded. After 7 then 5 the 7 stays, while a second 7
  // replaces the first, so the later of two equal revisions wins.
  const Case cases[] = {
      {"older revision is discarded", {{7, "seven"}, {5, "five"}}, false, std::pair{7, "seven"}},
      {"equal revision replaces", {{7, "first"}, {7, "second"}}, false, std::pair{7, "second"}},
      {"newer revision replaces", {{5, "five"}, {7, "seven"}}, false, std::pair{7, "seven"}},
      {"cleared before the flush", {{7, "seven"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceEvents events;
    CountingSources counting;
    CollectingSink sink;
    for (auto [revision, role] : c.changes) events.settings_changed(settings(revision, role));
    if (c.clear) events.clear_settings();
    events.flush(sink, counting.sources());
    if (c.sent) {
      ASSERT_EQ(sink.sent().size(), 1u);
      EXPECT_EQ(sink.sent()[0].payload["type"], "settings_changed");
      EXPECT_EQ(sink.sent()[0].payload["settings"], settings(c.sent->first, c.sent->second).to_json());
    } else {
      EXPECT_TRUE(sink.sent().empty());
    }
  }
}

TEST(WorkspaceEventsPump, AStageListEndsThePauseAtOnce) {
  auto events = std::make_shared<WorkspaceEvents>();
  CountingSources counting;
  CollectingSink sink;
  // Made before the pump starts: kept and sent by the first flush.
  events->mark_jobs_changed();
  // A pause far longer than the test's patience: only the stage list can end it.
  WorkspaceEvents::start(events, std::make_unique<ForwardingSink>(sink), counting.sources(), std::chrono::hours(1));
  ASSERT_TRUE(sink.wait_for(1));

  events->jobs_stage(nlohmann::ordered_json::array({{{"id", "stage"}}}));
  ASSERT_TRUE(sink.wait_for(2));
  auto sent = sink.sent();
  EXPECT_EQ(sent[1].payload["jobs"][0]["id"], "stage");

  // Not paused after a stage list: the next change goes out without waiting.
  events->mark_model_changed();
  ASSERT_TRUE(sink.wait_for(3));
  EXPECT_EQ(sink.sent()[2].name, "model-status-changed");
  events->stop_pump();  // the sink lives on this test's stack
}

// A sink whose first delivery blocks until the test lets it go.
class GatedSink : public EventSink {
 public:
  // Waiting releases the mutex, so open() and wait_entered() can take it while a delivery is held.
  // The name is added after the gate, which means a listed name is a delivery that got through.
  // Since entered_ stays true, later deliveries do not stop at the gate.
  void emit(std::string_view name, WorkspaceEvent event) override {
    std::unique_lock lock(mutex_);
    if (!entered_) {
      entered_ = true;
      changed_.notify_all();
      // The predicate also covers spurious wakeups and an open() that came before this wait.
      changed_.wait(lock, [&] { return open_; });
    }
    names_.emplace_back(name);
    (void)event;
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kStateTimeout, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
  std::vector<std::string> names_;
};

class ForwardingGatedSink : public EventSink {
 public:
  explicit ForwardingGatedSink(GatedSink& target) : target_(target) {}
  void emit(std::string_view name, WorkspaceEvent event) override { target_.emit(name, std::move(event)); }

 private:
  GatedSink& target_;
};

TEST(WorkspaceEventsPump, StopWaitsForTheFlushInProgressAndNothingIsSentAfterwards) {
  auto events = std::make_shared<WorkspaceEvents>();
  CountingSources counting;
  GatedSink sink;
  WorkspaceEvents::start(events, std::make_unique<ForwardingGatedSink>(sink), counting.sources(),
                         std::chrono::hours(1));
  events->mark_recording_changed();
  ASSERT_TRUE(sink.wait_entered());

  // The flush in progress holds the stop back until it has ended.
  std::promise<std::size_t> sent_when_stopped;
  // The stop needs its own thread. It waits for the held delivery, and the gate is opened further
  // down on this thread, so calling it here would block for good.
  std::thread stopper([&] {
    events->stop_pump();
    sent_when_stopped.set_value(sink.names().size());
  });
  // This change races with the stop and may or may not be sent. The exact count is therefore taken
  // by the stopper right after stop_pump returns, and the test asks only for at least one.
  events->mark_model_changed();
  sink.open();
  stopper.join();
  const std::size_t sent = sent_when_stopped.get_future().get();
  EXPECT_GE(sent, 1u) << "the flush in progress was delivered before the stop returned";

  // Changes after the stop are never sent.
  events->mark_recording_changed();
  events->jobs_stage(nlohmann::ordered_json::array());
  // Waits for a task spawned after the last changes, so the runtime has had a turn before the
  // counts are compared.
  std::promise<void> turned;
  core::tasks::runtime().spawn([&] { turned.set_value(); });
  turned.get_future().wait();
  EXPECT_EQ(sink.names().size(), sent);
  EXPECT_EQ(sink.names()[0], "recording-changed");
}

// Backs the sink's callbacks with plain fields: a test sets a condition by assigning a flag and
// reads an effect from a counter. The callbacks capture the fixture, so a sink must not outlive
// it.
class MainWindowSinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
  bool vault_ready = true;
  bool focus_flag = false;
  int wakes = 0, chrome_reconciles = 0;
  std::vector<nlohmann::ordered_json> tray_states;

  MainWindowSink sink() {
    return MainWindowSink(app,
                          {
                              .settings_deliverable = [this] { return vault_ready; },
                              .wake_account_workspace = [this] { ++wakes; },
                              .recording_state = [this](const nlohmann::ordered_json& s) { tray_states.push_back(s); },
                              .take_recording_focus = [this] { return std::exchange(focus_flag, false); },
                              .main_window_exists = [this] { return app->has_window("main"); },
                              .reconcile_window_chrome = [this] { ++chrome_reconciles; },
                          });
  }
};

TEST_F(MainWindowSinkTest, IdleSnapshotReappliesChromeOnceWhenFocusWasTaken) {
  auto s = sink();
  focus_flag = true;
  s.emit("recording-changed", WorkspaceEvent::recording_changed({{"phase", "Idle"}}));
  // The first snapshot already took the focus flag, and the exchange in the callback cleared it.
  // This one still reaches the page but must not reconcile the chrome again.
  s.emit("recording-changed", WorkspaceEvent::recording_changed({{"phase", "Idle"}}));
  EXPECT_EQ(chrome_reconciles, 1);
  EXPECT_FALSE(focus_flag);
  EXPECT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[0].payload,
            (nlohmann::ordered_json{{"type", "recording_changed"}, {"recording", {{"phase", "Idle"}}}}));
}

TEST_F(MainWindowSinkTest, WithoutTheMainWindowNothingReachesThePageButTheTrayFollows) {
  auto s = sink();
  app->close_window("main");
  s.emit("recording-changed", WorkspaceEvent::recording_changed({{"phase", "Recording"}}));
  s.emit("jobs-changed", WorkspaceEvent::jobs_changed(nlohmann::ordered_json::array()));
  EXPECT_TRUE(app->events().empty());
  // Only the recording event carries a state for the tray, yet both events wake the account
  // workspace, hence one tray entry against two wakes.
  EXPECT_EQ(tray_states.size(), 1u);
  EXPECT_EQ(wakes, 2);
}

TEST_F(MainWindowSinkTest, SettingsWhileTheVaultIsNotReadyAreDropped) {
  auto s = sink();
  vault_ready = false;
  s.emit("settings-changed", WorkspaceEvent::settings_changed(settings(1, "Therapist")));
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(wakes, 0);
  // The refused settings are dropped, not held back: once the vault is ready, revision 2 arrives
  // alone, and the refused event caused no wake either.
  vault_ready = true;
  s.emit("settings-changed", WorkspaceEvent::settings_changed(settings(2, "Therapist")));
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].name, "settings-changed");
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace talvorin::workflow::events
