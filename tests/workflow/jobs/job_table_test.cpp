/*
 * Tests the rules of the job table: which updates a handle may make, how progress and stage move,
 * what a restart keeps, which finished jobs stay listed and what gets published. Tests create jobs
 * through the manager, change them through handles and read the record back by id. A handle
 * belongs to one generation of its job, and once a pause has moved the job on, calls through the
 * earlier handle are refused. Published lists are counted by flushing the shared events object
 * into a local sink, so a test flushes once beforehand when it wants to count only what follows.
 */
#include "workflow/jobs/job_manager.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace talvorin::workflow::jobs {
namespace {

class CountingSink : public events::EventSink {
 public:
  // Stores the payload's member and ignores the event name, so the sink alone cannot tell a stage
  // list from a current list.
  void emit(std::string_view, events::WorkspaceEvent event) override { lists.push_back(event.member()); }
  std::vector<nlohmann::ordered_json> lists;
};

class JobTableTest : public ::testing::Test {
 protected:
  std::shared_ptr<events::WorkspaceEvents> events = std::make_shared<events::WorkspaceEvents>();
  std::shared_ptr<JobManager> jobs = JobManager::create(events);

  // Looks the job up by id without checking the result, so the job must still be in the table. The
  // handle's generation plays no part: a stale handle also yields the current record.
  JobRecord record(const JobHandle& h) { return *jobs->get(h.id()); }

  // Flushes the publisher: how many queued stage lists it sent, and how many current lists
  // (one when the jobs were marked changed, after the stage lists).
  struct Sent {
    std::size_t stage_lists = 0;
    int current_lists = 0;
  };
  Sent flush() {
    CountingSink sink;
    int reads = 0;
    events::EventSources sources{[] { return nlohmann::ordered_json(); },
                                 [&] {
                                   ++reads;
                                   return nlohmann::ordered_json::array();
                                 },
                                 [] { return nlohmann::ordered_json(); }};
    events->flush(sink, sources);
    // Each current list is read from the source once and then emitted, so subtracting the reads
    // leaves the stage lists: 3 events and 1 read mean 2 stage lists. The sum is right only while
    // nothing but job changes is pending.
    return {sink.lists.size() - reads, reads};
  }
  std::size_t flush_stage_lists() { return flush().stage_lists; }
};

TEST_F(JobTableTest, NumbersJobsForTheLifeOfTheProcess) {
  auto first = jobs->create_with_speaker(JobKind::transcription("s"), "A", std::nullopt);
  auto second = jobs->create_with_speaker(JobKind::backup("b"), "B", std::nullopt);
  EXPECT_EQ(first.id(), "job-1");
  EXPECT_EQ(second.id(), "job-2");
  // Both jobs have to end first, because clear_workspace refuses while a job is still queued.
  first.finish_with(JobStatus::Failed, "x", "x");
  second.complete("done");
  ASSERT_TRUE(jobs->clear_workspace().has_value());
  EXPECT_TRUE(jobs->list().empty());
  // The numbering goes on after the table is emptied, so an id kept from before the clear cannot
  // come to mean a new job.
  EXPECT_EQ(jobs->create_with_speaker(JobKind::knowledge_index(), "C", std::nullopt).id(), "job-3");
}

TEST_F(JobTableTest, SpeakerGoesOnlyToMoodAndSummaryJobs) {
  auto mood = jobs->create_with_speaker(JobKind::mood_analysis("s"), "M", "spk");
  auto summary = jobs->create_with_speaker(JobKind::summary("s", "notes"), "S", "spk");
  // The call accepts a speaker for this kind too, but the record must hold it in neither speaker
  // field.
  auto transcription = jobs->create_with_speaker(JobKind::transcription("s"), "T", "spk");
  EXPECT_EQ(record(mood).mood_speaker_id, "spk");
  EXPECT_EQ(record(summary).summary_client_speaker_id, "spk");
  EXPECT_EQ(record(transcription).mood_speaker_id, std::nullopt);
  EXPECT_EQ(record(transcription).summary_client_speaker_id, std::nullopt);
}

TEST_F(JobTableTest, RecordSerialisesInThePagesKeyOrder) {
  auto h = jobs->create_with_speaker(JobKind::summary("s1", "f1"), "Draft", std::nullopt);
  auto json = to_json(record(h));
  // An ordered_json object keeps insertion order, so the collected keys check order as well as
  // presence. Fields without a value, such as error, are still listed, whereas blockedBy and
  // stageStartedAt are absent until the job is queued behind another.
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "kind", "label", "detail", "stage", "transcriptionStage", "moodSpeakerId",
                                      "summaryClientSpeakerId", "summaryStage", "status", "resultRevision", "progress",
                                      "cancellable", "retryable", "error", "updatedAt"}));
  EXPECT_EQ(json["kind"], (nlohmann::ordered_json{{"type", "summary"}, {"sessionId", "s1"}, {"formatId", "f1"}}));
  EXPECT_TRUE(json["updatedAt"].get<std::string>().ends_with("+00:00"));

  // The position becomes part of the stage text, giving "Queued · 3", and the object is passed
  // through as blockedBy. Taking a stage also brings in stageStartedAt, which the first key list
  // did not have.
  ASSERT_TRUE(h.queued_behind(3, nlohmann::ordered_json{{"kind", "transcription"}}));
  json = to_json(record(h));
  EXPECT_EQ(json["stage"], "Queued · 3");
  EXPECT_EQ(json["blockedBy"], (nlohmann::ordered_json{{"kind", "transcription"}}));
  EXPECT_TRUE(json.contains("stageStartedAt"));
  EXPECT_EQ(json["detail"], "Waiting for on-device processing.");
  ASSERT_TRUE(h.running(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(record(h).blocked_by.has_value()) << "only a queued job keeps its blocker";
}

TEST_F(JobTableTest, ProgressNeverGoesBackWithinAStage) {
  using Step = std::function<bool(JobHandle&)>;
  struct Case {
    const char* name;
    JobKind kind;
    std::vector<Step> steps;
    std::optional<std::uint8_t> want;
  };
  // Progress is kept per transcription stage: 40 then 30 stays 40, but 10 in a new stage replaces
  // it. Plain running updates keep the larger value even when the text changes, so 90 then 70
  // stays 90. Summary stages store the latest value, so 60 then 30 gives 30. The 250 still fits in
  // eight bits, so the 100 comes from a cap and not from wraparound.
  const Case cases[] = {
      {"lower value in the same transcription stage",
       JobKind::transcription("s"),
       {[](JobHandle& h) { return h.transcribing_progress(TranscriptionStage::Transcribing, true, 40); },
        [](JobHandle& h) { return h.transcribing_progress(TranscriptionStage::Transcribing, true, 30); }},
       40},
      {"a new transcription stage starts again",
       JobKind::transcription("s"),
       {[](JobHandle& h) { return h.transcribing_progress(TranscriptionStage::Transcribing, true, 40); },
        [](JobHandle& h) { return h.transcribing_progress(TranscriptionStage::IdentifyingSpeakers, true, 10); }},
       10},
      {"over 100 is capped",
       JobKind::transcription("s"),
       {[](JobHandle& h) { return h.transcribing_progress(TranscriptionStage::Transcribing, true, 250); }},
       100},
      {"running keeps the larger value across stage texts",
       JobKind::model_download(),
       {[](JobHandle& h) { return h.running("One", 90, std::nullopt); },
        [](JobHandle& h) { return h.running("Two", 70, std::nullopt); }},
       90},
      {"a summary stage stores what it is given",
       JobKind::summary("s", "f"),
       {[](JobHandle& h) { return h.summarizing(SummaryStage::WritingDraft, 60, std::nullopt); },
        [](JobHandle& h) { return h.summarizing(SummaryStage::WritingDraft, 30, std::nullopt); }},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = jobs->create_with_speaker(c.kind, "job", std::nullopt);
    // Each step must report true. A lower value is an accepted update that leaves the progress
    // where it was, not a refused one.
    for (const Step& step : c.steps) ASSERT_TRUE(step(h));
    EXPECT_EQ(record(h).progress, c.want);
  }
}

TEST_F(JobTableTest, StatusDecidesWhichUpdatesApply) {
  enum class Setup { Paused, Completed, Failed };
  struct Case {
    const char* name;
    Setup setup;
    std::function<bool(JobHandle&)> update;
    bool applies;
    JobStatus after;
  };
  // A paused job refuses completion by either route but can still be cancelled. Completed and
  // failed jobs refuse complete, while a failed one may go back to running. The after column
  // matters as much as the result, since a refused update must leave the status alone.
  const Case cases[] = {
      {"complete a paused job", Setup::Paused, [](JobHandle& h) { return h.complete("x"); }, false, JobStatus::Paused},
      {"complete a completed job", Setup::Completed, [](JobHandle& h) { return h.complete("x"); }, false,
       JobStatus::Completed},
      {"complete a failed job", Setup::Failed, [](JobHandle& h) { return h.complete("x"); }, false, JobStatus::Failed},
      {"finish a paused job as completed", Setup::Paused,
       [](JobHandle& h) { return h.finish_with(JobStatus::Completed, "x", std::nullopt); }, false, JobStatus::Paused},
      {"cancel a paused job", Setup::Paused,
       [](JobHandle& h) { return h.finish_with(JobStatus::Cancelled, "Stopped.", std::nullopt); }, true,
       JobStatus::Cancelled},
      {"a failed job runs again", Setup::Failed, [](JobHandle& h) { return h.running(std::nullopt, 5, std::nullopt); },
       true, JobStatus::Running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = jobs->create_with_speaker(JobKind::transcription("s"), "job", std::nullopt);
    if (c.setup == Setup::Paused) {
      ASSERT_TRUE(jobs->pause_generation(h, "Paused", false));
      // The pause moved the job to the next generation, so the old handle would be refused for
      // being stale and the case would pass without testing the status. A handle for generation +
      // 1 leaves the status as the only ground for refusal.
      h = JobHandle(h.id(), jobs, h.generation() + 1);  // as resume_workspace hands it out
    } else if (c.setup == Setup::Completed) {
      ASSERT_TRUE(h.complete("done"));
    } else {
      ASSERT_TRUE(h.finish_with(JobStatus::Failed, "Failed.", "Failed."));
    }
    EXPECT_EQ(c.update(h), c.applies);
    EXPECT_EQ(record(h).status, c.after);
  }
}

TEST_F(JobTableTest, AStaleHandleChangesNothingAfterRestart) {
  auto old_handle = jobs->create_with_speaker(JobKind::transcription("s"), "T", std::nullopt);
  // Gives the job a progress of 50, so that the empty progress after the restart shows a reset and
  // not a value that was never set.
  ASSERT_TRUE(old_handle.transcribing_progress(TranscriptionStage::Transcribing, true, 50));
  ASSERT_TRUE(jobs->pause_generation(old_handle, "Paused", false));
  auto fresh = jobs->restart(old_handle.id());
  ASSERT_TRUE(fresh.has_value());
  const JobRecord after_restart = record(*fresh);
  EXPECT_EQ(after_restart.status, JobStatus::Running);
  EXPECT_EQ(after_restart.stage, std::nullopt);
  EXPECT_EQ(after_restart.progress, std::nullopt) << "a transcription loses its progress";

  EXPECT_FALSE(old_handle.running("Late", 99, "late"));
  EXPECT_FALSE(old_handle.complete("late"));
  EXPECT_FALSE(old_handle.publish_result());
  EXPECT_FALSE(old_handle.record_for_generation().has_value());
  // Comparing the whole record catches a late update that touched any compared field, not just the
  // status.
  EXPECT_EQ(record(*fresh), after_restart);

  EXPECT_TRUE(fresh->running("Now", 10, std::nullopt));
  EXPECT_TRUE(fresh->complete("Done"));
  EXPECT_FALSE(jobs->restart(fresh->id()).has_value()) << "a completed job never restarts";
}

TEST_F(JobTableTest, AFailedJobRestartsWithoutItsFailedRunsWords) {
  auto h = jobs->create_with_speaker(JobKind::model_download(), "Download", std::nullopt);
  ASSERT_TRUE(h.running(std::nullopt, 0, "waiting for a connection"));
  ASSERT_TRUE(h.finish_with(JobStatus::Failed, "Setup did not finish.", "No connection."));
  auto again = jobs->restart(h.id());
  ASSERT_TRUE(again.has_value());
  const JobRecord queued = record(*again);
  EXPECT_EQ(queued.status, JobStatus::Queued);
  // Both the detail and the error were written by the failed run. If either were kept, a job that
  // is merely waiting would still show the old failure.
  EXPECT_EQ(queued.detail, "");
  EXPECT_EQ(queued.error, std::nullopt);
}

TEST_F(JobTableTest, AQuietRestartIsSentWithTheUpdateThatFollowsIt) {
  // Counts current lists and also empties the publisher, so a bare call to it resets the count.
  const auto sent_lists = [&] { return flush().current_lists; };
  auto h = jobs->create_with_speaker(JobKind::model_download(), "Download", std::nullopt);
  ASSERT_TRUE(h.finish_with(JobStatus::Failed, "Setup did not finish.", "No connection."));
  // Called for its side effect: it clears what creating and failing the job published, so the next
  // count covers the restart alone.
  sent_lists();
  auto again = jobs->restart(h.id(), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(sent_lists(), 0) << "the queued moment is not sent on its own";
  ASSERT_TRUE(again->running(std::nullopt, 0, "waiting for a connection"));
  // One current list covers both the quiet restart and this update, because the jobs mark is a
  // flag and the list is read at flush time.
  EXPECT_EQ(sent_lists(), 1);
  ASSERT_TRUE(again->finish_with(JobStatus::Failed, "Setup did not finish.", "No connection."));
  sent_lists();
  ASSERT_TRUE(jobs->restart(h.id()).has_value());
  EXPECT_EQ(sent_lists(), 1) << "a restart is sent by default";
}

TEST_F(JobTableTest, ADownloadKeepsItsProgressAcrossRestart) {
  auto h = jobs->create_with_speaker(JobKind::model_download(), "Download", std::nullopt);
  ASSERT_TRUE(h.running("Downloading", 42, std::nullopt));
  ASSERT_TRUE(h.finish_with(JobStatus::Paused, "Paused", std::nullopt));
  auto resumed = jobs->restart(h.id());
  ASSERT_TRUE(resumed.has_value());
  // A download resumes from where it stopped, so the 42 survives, where the transcription above
  // lost its 50.
  EXPECT_EQ(record(*resumed).progress, 42);
}

TEST_F(JobTableTest, ActionsFollowKindAndStatus) {
  auto index = jobs->create_with_speaker(JobKind::knowledge_index(), "I", std::nullopt);
  auto backup = jobs->create_with_speaker(JobKind::backup("b"), "B", std::nullopt);
  EXPECT_FALSE(record(index).cancellable);
  EXPECT_TRUE(record(backup).cancellable);
  // Whether a job can be retried depends on its kind as well as its status: a failed backup offers
  // neither retry nor cancel.
  ASSERT_TRUE(backup.finish_with(JobStatus::Failed, "x", "x"));
  EXPECT_FALSE(record(backup).retryable);
  EXPECT_FALSE(record(backup).cancellable);
}

TEST_F(JobTableTest, ProgressWithinAStageOnlyMarksTheList) {
  auto h = jobs->create_with_speaker(JobKind::transcription("s"), "T", std::nullopt);
  // Discards whatever creating the job published, so the counts below start from zero.
  flush_stage_lists();
  ASSERT_TRUE(h.running("Transcribing", 1, std::nullopt));
  EXPECT_EQ(flush_stage_lists(), 1u) << "the stage text changed";
  // Ten updates, 2 to 11, under an unchanged stage text must queue nothing. The stage queue is
  // bounded, so a list for each percent could push out the real stage changes of other jobs.
  for (std::uint8_t p = 2; p < 12; ++p) ASSERT_TRUE(h.running("Transcribing", p, std::nullopt));
  EXPECT_EQ(flush_stage_lists(), 0u);
  ASSERT_TRUE(h.running("Refining", std::nullopt, std::nullopt));
  EXPECT_EQ(flush_stage_lists(), 1u);
  ASSERT_TRUE(h.complete("Done"));
  EXPECT_EQ(flush_stage_lists(), 1u) << "finishing always queues the list";
}

TEST_F(JobTableTest, KeepsTheTwentyNewestFinishedJobsAndEveryRunningOne) {
  auto running = jobs->create_with_speaker(JobKind::transcription("s"), "long", std::nullopt);
  ASSERT_TRUE(running.running("Transcribing", 1, std::nullopt));
  std::vector<std::string> finished;
  for (int i = 0; i < 25; ++i) {
    auto h = jobs->create_with_speaker(JobKind::backup("b"), "backup", std::nullopt);
    ASSERT_TRUE(h.complete("Done"));
    finished.push_back(h.id());
  }
  auto list = jobs->list();
  // Of the 25 finished jobs 20 are kept, and the running one makes 21. The list is newest first:
  // index 0 is finished[24], index 19 is finished[5], and finished[0] to finished[4] are gone. The
  // running job was created before all of them and so comes last.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list.front().id, finished.back());
  EXPECT_EQ(list[19].id, finished[5]);
  EXPECT_EQ(list.back().id, running.id());
}

TEST_F(JobTableTest, StrictPauseRefusesASavingTranscription) {
  auto h = jobs->create_with_speaker(JobKind::transcription("s"), "T", std::nullopt);
  ASSERT_TRUE(h.transcribing_progress(TranscriptionStage::Saving, false, 0));
  const JobRecord before = record(h);
  // A strict pause is refused once a transcription is saving. The refusal must change nothing, the
  // generation included, because the same handle still has to work for the lenient pause below.
  EXPECT_FALSE(jobs->pause_generation(h, "Pausing", true));
  EXPECT_EQ(record(h), before);
  EXPECT_TRUE(jobs->pause_generation(h, "Paused", false));
}

}  // namespace
}  // namespace talvorin::workflow::jobs
