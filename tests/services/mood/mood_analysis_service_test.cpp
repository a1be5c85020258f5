// MoodAnalysisService on a real encrypted workspace with the real job table and the scripted
// engine worker answering the emotion requests: windows and batches, the per-line mean, the
// stored analysis, invalid answers, cancel, lock and unlock, consent withdrawal.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ondevice/models/model_paths.hpp"
#include "services/mood/mood_analysis_service.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/services/mood/emotion_files.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/mood/mood.hpp"

namespace talvorin::services::mood {
namespace {

using nlohmann::json;
using ondevice::engine::testing::eventually;
using ondevice::engine::testing::frame;
using ondevice::engine::testing::runs_script;
using ondevice::engine::testing::StandIn;
using ondevice::engine::testing::step;

constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";
// InvalidScoresFailTheJobAndStoreNothing expects this one sentence for each malformed answer, so a
// bad reply reads to the user like a worker that stopped.
constexpr const char* kEngineStopped = "The speech engine stopped unexpectedly. Try again.";

// One transcript row for transcript(). Times are in seconds, and `speaker` is s1 or s2, the two
// speakers that transcript() inserts.
struct Line {
  std::string id;
  double start;
  double end;
  std::string speaker;
  std::string text;
};

// One row of 28 equal scores per entry of `values`.
json scores(const std::vector<double>& values) {
  // One row answers one window. The values are raw scores: the stored probabilities are expected
  // to be their sigmoid. Because the 28 entries of a row are equal, a test can check whichever
  // probability index it likes.
  json rows = json::array();
  for (double v : values) rows.push_back(std::vector<double>(28, v));
  return step({frame("emotionResult", {{"logits", rows}})});
}
json scores(std::size_t windows, double value) { return scores(std::vector<double>(windows, value)); }
// The reply to a load request. The long-line test scripts it before each of its two batches, so a
// second batch needs its own `loaded()` even on the same worker.
json loaded() { return step({frame("emotionLoaded")}); }

// Turns a scripted score into the probability expected in the store: 0 gives 0.5, 1.5 gives about
// 0.818 and -2 about 0.119.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Gives `n` one-letter words, so words(3) is "a a a". The long-line test counts each word as one
// token. Zero also gives a single "a", because the loop only adds to the first word.
std::string words(std::size_t n) {
  std::string text = "a";
  for (std::size_t i = 1; i < n; ++i) text += " a";
  return text;
}

// A test seeds the workspace with transcript(), wires the service to a scripted worker with
// build(), starts a job and waits for it with ended(). The service, the coordinator and the tests
// share one job table, so a change made by one of them shows in the others.
class MoodAnalysisServiceTest : public vault::testing::TranscriptsTest {
 protected:
  // The base opens the workspace first, since add_session() writes to it.
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kS, "Needs review");
  }
  // A run works in the background on the workspace that the base is about to take down, so it has
  // to leave first. The null check covers a test that ends before build() has made a service.
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
    }
    TranscriptsTest::TearDown();
  }

  // The therapist s1 and the client s2, and the lines given.
  void transcript(const std::vector<Line>& lines) {
    const std::string s(kS);
    // All rows go in as one batch of statements. The roles matter: s2 is the client and can be
    // analysed, while start() refuses s1, the therapist.
    std::string sql =
        "UPDATE sessions SET transcript_revision = 1 WHERE id='" + s +
        "';"
        "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
        "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,updated_at) "
        "VALUES ('t1','" +
        s +
        "','full','e','a','1','d','2','cpu',12,'t','t');"
        "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,color,updated_at) VALUES ('" +
        s + "','s1',0,'Me','Therapist',10,'t'),('" + s + "','s2',1,'Ana','Client',200,'t');";
    int ordinal = 0;
    // The ordinal is raised before use, so lines are numbered from 1 in the order of the vector.
    // The stored moments are expected in that same order.
    for (const auto& l : lines) {
      sql +=
          "INSERT INTO transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,"
          "vocabulary_marks) VALUES ('" +
          s + "','" + l.id + "'," + std::to_string(++ordinal) + "," + std::to_string(l.start) + "," +
          std::to_string(l.end) + ",'" + l.speaker + "','" + l.text + "','[]');";
    }
    ASSERT_TRUE(exec(sql).has_value());
  }

  // May be called again within a test, with a new script. emplace() destroys the previous worker,
  // so a run that still uses it must have ended first; the tests wait for running() == 0 before
  // they rebuild.
  void build(const json& engine_script, bool with_model = true) {
    stand_in_.emplace(engine_script);
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), state);
    // Without this mark start() refuses with ModelUnavailable, as StartRefusalsLeaveNoJobAndNoRun
    // shows with a state that was not marked.
    coordinator_->state().mark_ready(domain::speech::ModelCapability::MoodAnalysis);
    // Readiness and the files on disk are separate. With `with_model` false the coordinator still
    // reports ready, so start() succeeds and the run itself meets the empty folder.
    if (with_model) {
      ASSERT_TRUE(testing::write_emotion_files(ondevice::models::emotion_paths(models_.path()).model_dir));
    }
    service_ = MoodAnalysisService::create(vault_, coordinator_, jobs_);
  }

  // Polls until the status is terminal; Queued and Paused are not, so it waits through a
  // preemption or a resume. A job missing from the table gives a default record, which lets the
  // test's own checks fail instead of throwing. The status can turn terminal before the run has
  // left running(), so a test that reuses the service waits for that as well.
  workflow::jobs::JobRecord ended(const std::string& job_id) {
    EXPECT_TRUE(eventually([&] {
      auto record = jobs_->get(job_id);
      return record && domain::speech::is_terminal(record->status);
    })) << "the job did not end";
    return jobs_->get(job_id).value_or(workflow::jobs::JobRecord{});
  }

  // Reads the worker's request log, one JSON object per line, and keeps those of one type in the
  // order sent. The log grows over a test, also across worker restarts. A log that does not exist
  // yet gives an empty list.
  std::vector<json> requests(const std::string& type) {
    std::vector<json> out;
    std::ifstream in(stand_in_->folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = json::parse(line);
      if (request.value("type", "") == type) out.push_back(std::move(request));
    }
    return out;
  }

  // The session's flag for a run in progress. The tests expect it back at 0 after completion,
  // failure, cancel, pause and refusal alike.
  std::int64_t mood_active() { return count("SELECT mood_active FROM sessions WHERE id='" + std::string(kS) + "'"); }
  std::int64_t analyses() { return count("SELECT count(*) FROM mood_analyses"); }

  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  // Initialised from `events_`, so it must stay declared after it: members are initialised in the
  // order of declaration.
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::testing::ManualTimer> timer_ =
      std::make_shared<ondevice::engine::testing::ManualTimer>();
  // Empty until build(), because the worker needs its script when it is constructed.
  std::optional<StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<MoodAnalysisService> service_;
};

// Of the four lines, l1 belongs to the other speaker and l3 is blank, so l2 and l4 alone are sent,
// as two windows.
TEST_F(MoodAnalysisServiceTest, TheSpeakersLinesAreScoredAndStoredAsOneMomentEach) {
  transcript({{"l1", 0, 4, "s1", "Hello there"},
              {"l2", 4, 9.5, "s2", "I feel tired"},
              {"l3", 9.5, 12, "s2", "   "},
              {"l4", 12, 20, "s2", "Mostly at night"}});
  // The first row, 1.5, answers l2 and the second, -2.0, answers l4. Different values show whether
  // scores reach the right line.
  build(runs_script({{loaded(), scores({1.5, -2.0})}}));
  auto started = service_->start(kS, "s2");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->label, "Analyse mood");
  EXPECT_EQ(started->kind.type, workflow::jobs::JobType::MoodAnalysis);
  EXPECT_EQ(started->mood_speaker_id, "s2");

  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.detail;
  EXPECT_EQ(job.detail, "Mood analysis ready.");
  EXPECT_EQ(mood_active(), 0);
  const auto classify = requests("classifyEmotion");
  ASSERT_EQ(classify.size(), 1u);
  EXPECT_EQ(classify[0].at("windows"), 2);
  // Two windows of 128 * 8 = 1024 bytes each make 2048.
  EXPECT_EQ(classify[0].at("payloadBytes"), 2 * 128 * 8);

  auto view = vault::mood::get_mood_analysis(*vault_, kS);
  // Two layers are checked: the outer one fails when the read failed, the inner one is empty when
  // no analysis is stored.
  ASSERT_TRUE(view.has_value() && view->has_value()) << (view ? "" : view.error().message());
  EXPECT_EQ((*view)->speaker_id, "s2");
  ASSERT_EQ((*view)->moments.size(), 2u);
  EXPECT_EQ((*view)->moments[0].line_id, "l2");
  EXPECT_NEAR((*view)->moments[0].probabilities[0], sigmoid(1.5), 1e-6);
  EXPECT_EQ((*view)->moments[1].line_id, "l4");
  EXPECT_NEAR((*view)->moments[1].probabilities[27], sigmoid(-2.0), 1e-6);
  // The model's name, its revision and the compute units are stored with the analysis, so a change
  // to any of them has to be made here too.
  EXPECT_EQ(text("SELECT model_id || ' ' || model_revision || ' ' || compute_units FROM mood_analyses"),
            "roberta-go-emotions d75048347613a25d77de8cf6412eaae9fa7b26be cpuOnly");
}

TEST_F(MoodAnalysisServiceTest, LongLinesSpanSeveralWindowsAndBatchesAndTheirMomentIsTheMean) {
  // A line of 221 tokens gives three windows; with 20 short lines after it the 23 windows
  // travel as a batch of 16 and one of 7, so the short lines straddle the two.
  std::vector<Line> lines{{"long", 0, 30, "s2", words(221)}};
  // Each short line takes one window, which makes 3 + 20 = 23. The first batch holds the long
  // line's three and short0 to short12; short13 opens the second.
  for (int i = 0; i < 20; ++i) lines.push_back({"short" + std::to_string(i), 30.0 + i, 31.0 + i, "s2", "hello"});
  transcript(lines);
  // Rows 0, 1 and 2 belong to the long line and score 0, 1 and 2. The other thirteen rows stay at
  // 0 for the short lines of this batch.
  std::vector<double> first(16, 0.0);
  first[1] = 1.0;
  first[2] = 2.0;
  build(runs_script({{loaded(), scores(first), loaded(), scores(7, -1.0)}}));
  auto started = service_->start(kS, "s2");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto job = ended(started->id);
  ASSERT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.detail;
  EXPECT_EQ(job.progress, 100);

  const auto classify = requests("classifyEmotion");
  ASSERT_EQ(classify.size(), 2u);
  EXPECT_EQ(classify[0].at("windows"), 16);
  EXPECT_EQ(classify[1].at("windows"), 7);
  const auto view = vault::mood::get_mood_analysis(*vault_, kS).value().value();
  ASSERT_EQ(view.moments.size(), 21u);
  // The mean is taken over probabilities, not over scores: (0.5 + 0.731 + 0.881) / 3 is about
  // 0.704, while the sigmoid of the mean score 1 would be 0.731. The tolerance is tight enough to
  // tell them apart.
  EXPECT_NEAR(view.moments[0].probabilities[5], (sigmoid(0) + sigmoid(1) + sigmoid(2)) / 3, 1e-6);
  EXPECT_NEAR(view.moments[13].probabilities[5], sigmoid(0), 1e-6);   // the last line of the first batch
  EXPECT_NEAR(view.moments[14].probabilities[5], sigmoid(-1), 1e-6);  // the first of the second
}

TEST_F(MoodAnalysisServiceTest, InvalidScoresFailTheJobAndStoreNothing) {
  struct Case {
    const char* name;
    json answer;
  };
  // Two lines of text make two windows, so a valid answer has two rows of 28. Each case breaks one
  // thing. 1e39 is still a finite double and so can be written as JSON, but it lies above the
  // largest float, about 3.4e38. The row of 27 follows a good row, so checking the first row alone
  // would miss it.
  const std::vector<Case> cases{
      {"one row fewer than windows", scores(1, 0.5)},
      {"a score beyond single precision", scores({0.5, 1e39})},
      {"a row of 27 scores",
       step({frame("emotionResult", {{"logits", {std::vector<double>(28, 0.1), std::vector<double>(27, 0.1)}}})})},
      {"another reply", step({frame("emotionLoaded")})},
  };
  transcript({{"l2", 4, 9.5, "s2", "I feel tired"}, {"l4", 12, 20, "s2", "Mostly at night"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(runs_script({{loaded(), c.answer}}));
    auto started = service_->start(kS, "s2");
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const auto job = ended(started->id);
    EXPECT_EQ(job.status, workflow::jobs::JobStatus::Failed);
    EXPECT_EQ(job.error, kEngineStopped);
    EXPECT_EQ(mood_active(), 0);
    EXPECT_EQ(analyses(), 0);
    // The next case replaces the worker and the coordinator, so this run must have let go of them.
    EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  }
}

TEST_F(MoodAnalysisServiceTest, AFolderWithoutTheTokenizerFailsWithTheModelSentence) {
  transcript({{"l2", 4, 9.5, "s2", "I feel tired"}});
  // No replies are scripted, because the run should fail on the missing files before it asks for a
  // classification.
  build(runs_script({{}}), false);
  auto started = service_->start(kS, "s2");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Failed);
  EXPECT_EQ(job.error, "The emotion model could not be loaded. Restart Talvorin and try again.");
  EXPECT_TRUE(requests("classifyEmotion").empty());
  EXPECT_EQ(mood_active(), 0);
}

TEST_F(MoodAnalysisServiceTest, StartRefusalsLeaveNoJobAndNoRun) {
  transcript({{"l1", 0, 4, "s1", "Hello there"}, {"l2", 4, 9.5, "s2", "I feel tired"}});
  // This service is marked ready, so the two refusals in the table come from the speaker checks
  // and not from the model.
  build(runs_script({{}}));
  struct Case {
    const char* name;
    std::string speaker;
    WorkspaceErrorCode code;
    const char* message;
  };
  // A name of blanks counts as no speaker and is a validation error. The therapist is an existing
  // speaker, so that refusal is a conflict instead.
  const std::vector<Case> cases{
      {"the therapist's track", "s1", WorkspaceErrorCode::Conflict,
       "Confirm the client's speaker before starting this analysis."},
      {"no speaker", " ", WorkspaceErrorCode::Validation, "Choose a speaker to analyse."},
  };
  for (const auto& c : cases) {
    auto refused = service_->start(kS, c.speaker);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code(), c.code) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
  // A second coordinator that is never marked ready. It shares the job table, so the empty list
  // below covers the refusals of both services.
  auto not_ready =
      std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
  auto unready = MoodAnalysisService::create(
      vault_, ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), not_ready), jobs_);
  auto refused = unready->start(kS, "s2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::ModelUnavailable);
  EXPECT_TRUE(jobs_->list().empty());
  EXPECT_EQ(mood_active(), 0);
}

TEST_F(MoodAnalysisServiceTest, CancelAndConsentWithdrawalEndTheRunAsCancelled) {
  transcript({{"l2", 4, 9.5, "s2", "I feel tired"}});
  // The worker never answers the classification: the run is under way when it is stopped.
  build(runs_script({{loaded(), json::object()}}));
  for (const bool consent : {false, true}) {
    auto started = service_->start(kS, "s2");
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The log is cumulative, so the second round waits for two requests. Waiting here makes sure
    // the stop meets a run whose batch is already with the worker.
    ASSERT_TRUE(eventually([&] { return requests("classifyEmotion").size() == (consent ? 2u : 1u); }));
    if (consent) {
      // Withdrawal goes to the job table by session and does not pass through the service. The run
      // has to notice it and must leave the table's own wording in place.
      jobs_->cancel_clinical_session(kS);
    } else {
      ASSERT_TRUE(service_->cancel(started->id).has_value());
    }
    const auto job = ended(started->id);
    EXPECT_EQ(job.status, workflow::jobs::JobStatus::Cancelled) << consent;
    // The job table names the withdrawal itself.
    EXPECT_EQ(job.detail, consent ? "Stopped · consent withdrawn" : "Mood analysis cancelled.");
    EXPECT_EQ(mood_active(), 0);
    EXPECT_EQ(analyses(), 0);
    EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  }
  auto unknown = service_->cancel("no-such-job");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "This job is no longer listed.");
}

TEST_F(MoodAnalysisServiceTest, ALockPausesTheJobAndTheUnlockResumesIt) {
  transcript({{"l2", 4, 9.5, "s2", "I feel tired"}});
  // The first worker falls silent on the classification so that the lock finds a run under way.
  // The second one answers after the unlock.
  build(runs_script({{loaded(), json::object()}, {loaded(), scores(1, 0.25)}}));
  auto started = service_->start(kS, "s2");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(eventually([&] { return !requests("classifyEmotion").empty(); }));

  jobs_->pause_workspace();
  // Checked without waiting: pause_workspace() sets the status before it returns, while the run
  // itself winds down in the background.
  EXPECT_EQ(jobs_->get(started->id).value().status, workflow::jobs::JobStatus::Paused);
  EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  EXPECT_EQ(mood_active(), 0);

  auto handles = jobs_->resume_workspace();
  ASSERT_TRUE(handles.has_value());
  // The second argument is the status the job must have. This job was paused and did not fail, so
  // the retry is refused, and the refusal must not spoil the resume that follows.
  auto failed_only = service_->restart_job(started->id, workflow::jobs::JobStatus::Failed);
  ASSERT_FALSE(failed_only.has_value());
  EXPECT_EQ(failed_only.error().message(), "Only mood analysis that failed can be tried again.");
  // resume_workspace() hands back the handles and this call starts the runs from them, so the two
  // steps belong together and in this order.
  service_->resume_after_unlock(*handles);
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(analyses(), 1);
}

TEST_F(MoodAnalysisServiceTest, AFailedJobIsTriedAgainUnderItsOwnIdAndSpeaker) {
  transcript({{"l2", 4, 9.5, "s2", "I feel tired"}});
  // There is one window, so two rows are an invalid answer and the first run fails. The second
  // worker sends the one row that is due.
  build(runs_script({{loaded(), scores(2, 0.5)}, {loaded(), scores(1, 0.5)}}));
  auto started = service_->start(kS, "s2");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Failed);
  EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));

  // No speaker is passed: the retry takes it from the job, and the stored row below shows s2
  // again.
  auto retried = service_->restart_job(started->id, workflow::jobs::JobStatus::Failed);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->id, started->id);
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(text("SELECT speaker_id FROM mood_analyses"), "s2");

  // The same call is now refused because the job has completed, so a finished analysis is not run
  // twice by a repeated retry.
  auto again = service_->restart_job(started->id, workflow::jobs::JobStatus::Failed);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Only mood analysis that failed can be tried again.");
}

TEST_F(MoodAnalysisServiceTest, MoreUrgentEngineWorkPreemptsOnlyTheBatchInHand) {
  transcript({{"l2", 4, 9.5, "s2", "I feel tired"}, {"l4", 12, 20, "s2", "Mostly at night"}});
  // The first worker never answers the batch; the second, started after the preemption, does.
  build(runs_script({{loaded(), json::object()}, {loaded(), scores(2, 0.5)}}));
  // Has to exist before the job starts, since the log line checked at the end is written to stderr
  // while the job runs.
  ondevice::engine::testing::StderrCapture log;
  auto started = service_->start(kS, "s2");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(eventually([&] { return requests("classifyEmotion").size() == 1; }));

  ondevice::engine::EngineWork urgent{std::nullopt, ondevice::engine::EngineClock::now(), 0,
                                      domain::speech::EngineWorkKind::LiveTranscription};
  // Taking the engine for live transcription pushes the waiting batch off it. The job must go back
  // to Queued and not fail.
  auto lease = coordinator_->acquire_work(urgent, {}, [](std::size_t) {});
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  ASSERT_TRUE(eventually([&] { return jobs_->get(started->id)->status == workflow::jobs::JobStatus::Queued; }));
  // Released only after Queued has been seen. If the engine were given back sooner, the job could
  // move on before the poll caught that status.
  lease->release();

  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.detail;
  // The batch was sent twice, to two workers, yet a single analysis is stored, so the first
  // attempt left nothing behind.
  EXPECT_EQ(requests("classifyEmotion").size(), 2u);
  EXPECT_EQ(stand_in_->starts(), 2u);
  EXPECT_NE(log.text().find(" preemptions=1 "), std::string::npos) << log.text();
  EXPECT_EQ(analyses(), 1);
}

}  // namespace
}  // namespace talvorin::services::mood
