// One draft through the whole path with the real worker's language model on a random-weight
// model: the desktop counts the prompt with the model's own tokenizer, the worker writes JSON
// under the output schema's grammar, and the desktop's checks judge it. What the model writes
// is noise; the run must end with a stored draft or one of the checks' sentences, never with a
// count the two sides disagree on or a finished answer that is not the schema's JSON.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "services/summary/summary_service.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/ondevice/engine/tiny_model_worker.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/notes/summary.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::services::summary {
namespace {

using ondevice::engine::testing::eventually;

constexpr const char* kSession = "3b241101-e2bb-4255-8caf-4136c566a962";

class SummaryRandomModelTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
    }
    if (coordinator_) coordinator_->state().shut_down();
    TranscriptsTest::TearDown();
  }

  ondevice::engine::testing::TempFolder home_;
  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<SummaryService> service_;

  // A draft of a transcript on the tiny worker, run to the job's end: the job and the log lines
  // written meanwhile.
  std::pair<workflow::jobs::JobRecord, std::string> draft(SummaryService::Parts parts) {
    coordinator_ = ondevice::engine::testing::tiny_model_worker(models_.path(), jobs_, events_);
    if (coordinator_ == nullptr) {
      ADD_FAILURE() << "TALVORIN_SPEECH_BIN names no worker";
      return {};
    }
    parts.vault = vault_;
    parts.models = coordinator_;
    parts.jobs = jobs_;
    service_ = SummaryService::create(std::move(parts));

    add_session(kSession, "Audio ready", "recorded");
    EXPECT_TRUE(vault::sessions::begin_transcription(*vault_, kSession).has_value());
    EXPECT_TRUE(vault::sessions::persist_transcript(*vault_, vault::testing::make_payload(kSession, 1, 30),
                                                    domain::session::TranscriptOrigin::Full, std::nullopt));
    const std::string client =
        text(std::string("SELECT max(speaker_id) FROM session_speakers WHERE session_id='") + kSession + "'");
    EXPECT_TRUE(exec("UPDATE session_speakers SET role='Client' WHERE speaker_id='" + client + "'").has_value());

    ondevice::engine::testing::StderrCapture log;
    auto started = service_->start_owned({kSession, client, "soap"});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return {};
    }
    EXPECT_TRUE(eventually([&] {
      auto record = jobs_->get(started->id);
      return record && (record->status == workflow::jobs::JobStatus::Completed ||
                        record->status == workflow::jobs::JobStatus::Failed ||
                        record->status == workflow::jobs::JobStatus::Cancelled);
    }));
    return {jobs_->get(started->id).value(), log.text()};
  }
};

TEST_F(SummaryRandomModelTest, TheWorkersDraftIsCountedAlikeAndJudgedByTheChecks) {
  const auto [job, lines] = draft({});
  ASSERT_FALSE(job.id.empty());
  EXPECT_EQ(lines.find("tokenizer counts did not agree"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("reason=Syntax"), std::string::npos) << "the grammar let through text that is not JSON";
  EXPECT_EQ(lines.find("reason=Schema"), std::string::npos) << "the grammar let through JSON off the schema";
  if (job.status == workflow::jobs::JobStatus::Completed) {
    EXPECT_NE(vault::notes::summary::get_summary(*vault_, kSession)->kind,
              domain::notes::summary::SummaryState::Kind::Empty);
    return;
  }
  ASSERT_EQ(job.status, workflow::jobs::JobStatus::Failed) << job.detail;
  const std::set<std::string> judged{
      "The draft ended before all sections were complete. Try again.",
      "The draft reached its length limit before finishing. Try again.",
      "The draft exceeded its section limits. Try again.",
      "No usable draft was returned. Try again.",
      "Drafting stopped because the text began repeating. Try again.",
      "The draft stopped mid-sentence. Try again.",
      "The draft cited a source that was not in this session. Try again.",
      // A preview citing a line past the transcript's end stops the draft as off its format.
      "The draft returned an unexpected format. Try again.",
  };
  EXPECT_TRUE(judged.contains(job.error.value_or(""))) << job.error.value_or("");
}

// The whole-road benchmark's seam: the draft writes to its scripted length whatever the streamed
// preview shows, so its generation ends and logs its timing line, and the finished text is still
// judged by the checks (a random draft is never stored unchecked).
TEST_F(SummaryRandomModelTest, AScriptedDraftLengthRunsToItsEndPastPreviewFaults) {
  SummaryService::Parts parts;
  parts.scripted_draft_tokens = 200;
  const auto [job, lines] = draft(std::move(parts));
  ASSERT_FALSE(job.id.empty());
  const std::regex timing(R"(summary cacheLimitBytes=\d+ decodeMs=\d+ decodeTokens=(\d+) )");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(lines, found, timing)) << lines;
  EXPECT_LE(std::stoul(found[1]), 200U);
  EXPECT_EQ(lines.find("reason=Syntax"), std::string::npos) << lines;
  if (job.status == workflow::jobs::JobStatus::Failed) {
    EXPECT_NE(job.error.value_or(""), "") << job.detail;
  } else {
    EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed);
  }
}

}  // namespace
}  // namespace talvorin::services::summary
