/*
 * Tests how registered background runs interact with locking, unlocking, consent withdrawal,
 * sign-out and pauses asked for by the user. A registered run tells the manager that work is still
 * going on, and destroying the WorkspaceRun tells it that the work has ended. Work plays the part
 * of a service on its own thread, and a latch lets the test decide when it may finish. Calls that
 * stop work can block until its runs have ended, so a test either opens the latch beforehand or
 * makes the call from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "workflow/jobs/job_manager.hpp"

namespace talvorin::workflow::jobs {
namespace {

// Longest wait for a call that should already be finishing. A passing test moves on as soon as the
// future is ready.
constexpr auto kPatience = std::chrono::seconds(30);

class WorkspaceRunsTest : public ::testing::Test {
 protected:
  std::shared_ptr<events::WorkspaceEvents> events = std::make_shared<events::WorkspaceEvents>();
  std::shared_ptr<JobManager> jobs = JobManager::create(events);

  JobRecord record(std::string_view id) { return *jobs->get(id); }

  // Background work as the services write it: it holds its run until it is cancelled,
  // then (once allowed) tries one more update through its handle and ends.
  struct Work {
    std::stop_source cancel;
    // Opened before the stop, it lets the work end as soon as it is cancelled. Opened after the
    // stop, it holds the run registered while the test looks at the state in between.
    std::latch may_end{1};
    std::atomic<bool> late_update_applied{false};
    // Declared last and so destroyed first: the destructor joins the thread while the stop source,
    // latch and flag it uses still exist.
    std::jthread thread;

    // The thread waits on cancel and not on the jthread's own stop token, so it ends only after
    // cancel has been stopped and the latch opened. Both must happen before the Work is destroyed,
    // or the join does not return.
    void start(WorkspaceRun run, std::optional<JobHandle> handle) {
      thread = std::jthread([this, run = std::move(run), handle]() mutable {
        wait_until_stopped(cancel.get_token());
        may_end.wait();
        // Tried while the run is still held, so a caller waiting for the run cannot return before
        // the outcome is stored.
        if (handle) late_update_applied = handle->running("Late", 99, "late");
        // Moving the run into a local ends it when the lambda returns. Left in the capture, it
        // would last as long as the closure.
        WorkspaceRun ended = std::move(run);
      });
    }
  };

  JobHandle running_job(JobKind kind) {
    auto h = jobs->create_with_speaker(std::move(kind), "job", std::nullopt);
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_TRUE(h.running("Working", 10, std::nullopt));
    return h;
  }

  void start_work(Work& work, const JobHandle& h) {
    // Copies of a stop_source share one stop state, so a stop requested by the manager reaches the
    // token the worker is waiting on.
    auto run = jobs->register_workspace_run(h, work.cancel, std::nullopt);
    ASSERT_TRUE(run.has_value()) << run.error();
    work.start(std::move(*run), h);
  }
};

TEST_F(WorkspaceRunsTest, LockWaitsForRunningWorkAndLeavesItsHandleStale) {
  auto h = running_job(JobKind::transcription("s1"));
  Work work;
  start_work(work, h);

  // Runs on another thread because it blocks until the latch is opened further down.
  auto locked = std::async(std::launch::async, [&] { jobs->pause_workspace(); });
  // Once the stop request is visible the lock is under way, so polling the future with a zero
  // timeout checks that it is waiting without relying on a sleep.
  wait_until_stopped(work.cancel.get_token());
  EXPECT_EQ(locked.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the lock must wait for the run to end";
  work.may_end.count_down();
  ASSERT_EQ(locked.wait_for(kPatience), std::future_status::ready);
  // The join makes the flag final before it is read.
  work.thread.join();

  EXPECT_FALSE(work.late_update_applied);
  const JobRecord paused = record(h.id());
  EXPECT_EQ(paused.status, JobStatus::Paused);
  EXPECT_EQ(paused.detail, "Paused · workspace locked");
  EXPECT_TRUE(paused.retryable);

  const char* refusal = "Unlock Talvorin before starting background work.";
  EXPECT_EQ(jobs->register_workspace_run(std::nullopt, {}, std::nullopt).error().message(), refusal);
  // A job can still be created while the workspace is locked; it is registering a run for it that
  // is refused.
  auto other = jobs->create_with_speaker(JobKind::backup("b"), "B", std::nullopt);
  EXPECT_EQ(jobs->register_workspace_run(other, {}, std::nullopt).error().message(), refusal);

  auto resumed = jobs->resume_workspace();
  ASSERT_TRUE(resumed.has_value());
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ((*resumed)[0].id(), h.id());
  // The lock moved the job on by one generation, so h stays stale after the unlock and work can
  // continue only through the handle returned here.
  EXPECT_EQ((*resumed)[0].generation(), h.generation() + 1);
  EXPECT_TRUE(jobs->register_workspace_run(std::nullopt, {}, std::nullopt).has_value());
}

TEST_F(WorkspaceRunsTest, UnlockIsRefusedUntilEveryRunHasEnded) {
  auto h = running_job(JobKind::summary("s1", "notes"));
  Work work;
  start_work(work, h);
  auto locked = std::async(std::launch::async, [&] { jobs->pause_workspace(); });
  wait_until_stopped(work.cancel.get_token());

  // The latch is still closed, so the run is registered and the unlock must fail. The refusal also
  // has to leave the workspace paused, which the next registration checks.
  auto early = jobs->resume_workspace();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), WorkspaceError::conflict("Wait for background work to stop before unlocking."));
  EXPECT_FALSE(jobs->register_workspace_run(std::nullopt, {}, std::nullopt).has_value()) << "still paused";

  work.may_end.count_down();
  ASSERT_EQ(locked.wait_for(kPatience), std::future_status::ready);
  auto later = jobs->resume_workspace();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->size(), 1u);
}

TEST_F(WorkspaceRunsTest, ConsentWithdrawnAfterLockKeepsTheJobFromResuming) {
  auto h = running_job(JobKind::mood_analysis("s1"));
  Work work;
  start_work(work, h);
  work.may_end.count_down();
  jobs->pause_workspace();
  // The job is already paused and its run has ended. Withdrawal still turns Paused into Cancelled,
  // and that is what takes it off the list of jobs to resume.
  jobs->cancel_clinical_session("s1");
  const JobRecord cancelled = record(h.id());
  EXPECT_EQ(cancelled.status, JobStatus::Cancelled);
  EXPECT_EQ(cancelled.detail, "Stopped · consent withdrawn");
  EXPECT_TRUE(jobs->resume_workspace()->empty());
}

// After a restore the jobs the lock paused belonged to the old workspace: their sessions are
// found once each, in order, and cancelled with the reason, so the unlock resumes none of them;
// a paused job without a session is left to its service.
TEST_F(WorkspaceRunsTest, AfterARestoreThePausedSessionsJobsAreCancelledNotResumed) {
  auto later = running_job(JobKind::mood_analysis("s2"));
  auto first = running_job(JobKind::transcription("s1"));
  auto again = running_job(JobKind::summary("s1", "soap"));
  auto backup = running_job(JobKind::backup("b1"));
  // A latch can be neither copied nor moved, so each Work needs its own allocation to be held in a
  // vector.
  std::vector<std::unique_ptr<Work>> works;
  for (const auto* h : {&later, &first, &again, &backup}) {
    works.push_back(std::make_unique<Work>());
    start_work(*works.back(), *h);
    works.back()->may_end.count_down();
  }
  jobs->pause_workspace();
  // Jobs for s2, s1 and s1 again, plus a backup without a session, must give s1 and s2.
  EXPECT_EQ(jobs->paused_sessions(), (std::vector<std::string>{"s1", "s2"}));
  for (const auto& session : jobs->paused_sessions()) jobs->cancel_clinical_session(session);
  for (const auto* h : {&later, &first, &again}) {
    EXPECT_EQ(record(h->id()).status, JobStatus::Cancelled);
    EXPECT_EQ(record(h->id()).detail, "Stopped · consent withdrawn");
  }
  EXPECT_TRUE(jobs->paused_sessions().empty());
  auto resumed = jobs->resume_workspace();
  ASSERT_TRUE(resumed.has_value());
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ(resumed->front().id(), backup.id());
}

TEST_F(WorkspaceRunsTest, AnImportAtLockIsCancelledButNeverPausedOrResumed) {
  auto h = running_job(JobKind::audio_import("s1"));
  Work work;
  start_work(work, h);
  work.may_end.count_down();
  jobs->pause_workspace();
  EXPECT_EQ(record(h.id()).status, JobStatus::Running);
  // Reading the flag without a join relies on pause_workspace waiting for the run, as the worker
  // sets the flag before it gives the run up.
  EXPECT_TRUE(work.late_update_applied) << "the import's own handle stays current";
  EXPECT_TRUE(jobs->resume_workspace()->empty());
}

TEST_F(WorkspaceRunsTest, ConsentWithdrawalStopsTheSessionsRunsAndAsksImportsToStop) {
  auto mood = running_job(JobKind::mood_analysis("s1"));
  auto import = running_job(JobKind::audio_import("s1"));
  auto elsewhere = running_job(JobKind::transcription("s2"));
  Work mood_work, import_work;
  start_work(mood_work, mood);
  start_work(import_work, import);
  // This run has no worker and stays registered throughout. The withdrawal for s1 can return only
  // if it does not wait for the runs of other sessions.
  auto other_run = jobs->register_workspace_run(elsewhere, {}, std::nullopt);
  ASSERT_TRUE(other_run.has_value());
  mood_work.may_end.count_down();
  import_work.may_end.count_down();

  jobs->cancel_clinical_session("s1");
  EXPECT_EQ(record(mood.id()).status, JobStatus::Cancelled);
  EXPECT_EQ(record(import.id()).status, JobStatus::Running);
  EXPECT_EQ(record(import.id()).detail, "late") << "the import keeps its handle and wrote after the request";
  EXPECT_EQ(record(elsewhere.id()).status, JobStatus::Running);
}

TEST_F(WorkspaceRunsTest, OneRunPerJobGeneration) {
  auto h = running_job(JobKind::transcription("s1"));
  auto first = jobs->register_workspace_run(h, {}, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(jobs->register_workspace_run(h, {}, std::nullopt).error(),
            WorkspaceError::conflict("This background job cannot start."));

  ASSERT_TRUE(jobs->pause_generation(h, "Paused", false));
  EXPECT_FALSE(jobs->restart(h.id()).has_value()) << "the previous run has not ended";
  { WorkspaceRun ended = std::move(*first); }
  // The block above moved the run out and destroyed it, which is all that changed between the
  // refused restart and this one.
  EXPECT_TRUE(jobs->restart(h.id()).has_value());
}

TEST_F(WorkspaceRunsTest, OnlyCurrentWorkspaceJobsMayRegister) {
  auto download = running_job(JobKind::model_download());
  auto index = running_job(JobKind::knowledge_index());
  auto done = running_job(JobKind::backup("b"));
  ASSERT_TRUE(done.complete("Done"));
  auto stale = running_job(JobKind::transcription("s"));
  ASSERT_TRUE(jobs->pause_generation(stale, "Paused", false));
  // Four different grounds lead to the same error: a download and an index are kinds that take no
  // workspace run, done has already finished, and stale still carries the generation from before
  // its pause.
  for (const JobHandle& h : {download, index, done, stale}) {
    SCOPED_TRACE(h.id());
    EXPECT_EQ(jobs->register_workspace_run(h, {}, std::nullopt).error(),
              WorkspaceError::conflict("This background job cannot start."));
  }
}

TEST_F(WorkspaceRunsTest, SignOutNeedsQuietJobs) {
  // A job that is merely queued already blocks sign-out. Paused and completed jobs do not, as the
  // successful clear at the end shows.
  auto queued = jobs->create_with_speaker(JobKind::backup("b"), "B", std::nullopt);
  EXPECT_EQ(jobs->clear_workspace().error(),
            WorkspaceError::conflict("Wait for background work to finish before signing out."));
  ASSERT_TRUE(jobs->pause_generation(queued, "Paused", false));
  auto finished = running_job(JobKind::transcription("s"));
  ASSERT_TRUE(finished.complete("Done"));
  {
    // A run without a job counts too. It ends with this block, so the clear that follows is no
    // longer held up by it.
    auto run = jobs->register_workspace_run(std::nullopt, {}, std::nullopt);
    EXPECT_FALSE(jobs->clear_workspace().has_value()) << "a registered run blocks sign-out";
  }
  ASSERT_TRUE(jobs->clear_workspace().has_value());
  EXPECT_TRUE(jobs->list().empty());
}

TEST_F(WorkspaceRunsTest, UserPauseRefusals) {
  auto idle = jobs->create_with_speaker(JobKind::transcription("s"), "T", std::nullopt);
  auto mood = running_job(JobKind::mood_analysis("s"));
  // Both runs stay in named variables so that they remain registered during the checks. The idle
  // job has none, and so it is refused as no longer running.
  auto mood_run = jobs->register_workspace_run(mood, {}, std::nullopt);
  auto saving = jobs->create_with_speaker(JobKind::transcription("s"), "T", std::nullopt);
  ASSERT_TRUE(saving.transcribing_progress(TranscriptionStage::Saving, false, 0));
  auto saving_run = jobs->register_workspace_run(saving, {}, std::nullopt);
  ASSERT_TRUE(mood_run.has_value() && saving_run.has_value());

  struct Case {
    std::string job;
    WorkspaceError want;
  };
  const Case cases[] = {
      {idle.id(), WorkspaceError::conflict("This job is no longer running.")},
      {mood.id(), WorkspaceError::conflict("Only summary and transcription jobs can be paused here.")},
      {saving.id(), WorkspaceError::conflict("This job is finishing or has already stopped.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(jobs->pause_inference(c.job).error(), c.want);
  }
  EXPECT_TRUE(saving.complete("Saved")) << "the saving transcription goes on";
}

TEST_F(WorkspaceRunsTest, UserPauseStopsTheWorkAndOffersRetry) {
  auto h = running_job(JobKind::transcription("s"));
  Work work;
  start_work(work, h);
  work.may_end.count_down();
  // The returned record already shows the paused state, so the checks below need no second lookup.
  auto paused = jobs->pause_inference(h.id());
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_EQ(paused->status, JobStatus::Paused);
  EXPECT_EQ(paused->detail, "Paused · Resume restarts this processing job.");
  EXPECT_TRUE(paused->retryable);
  work.thread.join();
  EXPECT_FALSE(work.late_update_applied);
}

TEST_F(WorkspaceRunsTest, PrivateChatsAreCheckedAndStoppedLikeSessions) {
  EXPECT_EQ(jobs->track_private_session("not-a-uuid", {}).error(),
            WorkspaceError::validation("Session ID is not a valid identifier."));
  // An unlock is refused while a run is registered, so its success serves here as proof that the
  // rejected id left none behind.
  EXPECT_TRUE(jobs->resume_workspace().has_value()) << "nothing was registered";

  Work chat;
  // The id comes with spaces, braces and capitals, while the cancel below uses the bare lower-case
  // form. The run is found only if both are brought to the same form.
  auto run = jobs->track_private_session(" {6F9619FF-8B86-D011-B42D-00C04FC964FF} ", chat.cancel);
  ASSERT_TRUE(run.has_value());
  // A chat has no job and so no handle: the worker skips the late update and just gives up its run
  // once stopped.
  chat.start(std::move(*run), std::nullopt);
  chat.may_end.count_down();
  jobs->cancel_clinical_session("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_TRUE(chat.cancel.stop_requested());
  EXPECT_TRUE(jobs->resume_workspace().has_value()) << "the chat's run has ended";
}

}  // namespace
}  // namespace talvorin::workflow::jobs
