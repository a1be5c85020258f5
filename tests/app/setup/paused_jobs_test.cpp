// The jobs a lock paused, taken up at the unlock over a real job table: each kind's action, the
// sentence of a resume that fails (also after the action restarted the job), a voice learning that
// never resumes, and the jobs the loop leaves alone.
#include "app/setup/paused_jobs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace talvorin::app::setup {
namespace {

using workflow::jobs::JobHandle;
using workflow::jobs::JobKind;
using workflow::jobs::JobStatus;

constexpr std::string_view kPausedByLock = "Paused · workspace locked";
constexpr std::string_view kAttention = "talvorin-security: paused job requires attention";

class PausedJobsTest : public ::testing::Test {
 protected:
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);

  // A running job paused as the lock pauses it, and the handle the unlock hands back for it.
  JobHandle paused(JobKind kind) {
    auto handle = jobs->create_with_speaker(std::move(kind), "job", std::nullopt);
    EXPECT_TRUE(handle.running("Working", 10, std::nullopt));
    EXPECT_TRUE(jobs->pause_generation(handle, std::string(kPausedByLock), false));
    return JobHandle(handle.id(), jobs, handle.generation() + 1);
  }
  // An action that restarts the job (as a service's resume does) and then answers `ok`.
  std::function<Status(const std::string&)> action(bool ok) {
    return [this, ok](const std::string& id) -> Status {
      calls[id] += 1;
      EXPECT_TRUE(jobs->restart(id).has_value());
      if (!ok) return std::unexpected(WorkspaceError::internal("The engine could not start."));
      return {};
    };
  }
  std::map<std::string, int> calls;
};

TEST_F(PausedJobsTest, EachKindResumesOrEndsWithItsSentenceAndNothingElseIsTouched) {
  struct Row {
    JobKind kind;
    bool resumes;  // the kind's action succeeds
    JobStatus status;
    std::string detail;
  };
  const std::vector<Row> rows{
      {JobKind::voice_learning("s1"), true, JobStatus::Failed, "Confirm the client's voice again."},
      {JobKind::transcription("s2"), false, JobStatus::Failed, "This background job could not resume. Try again."},
      {JobKind::transcription("s3"), true, JobStatus::Running, ""},
      {JobKind::voice_recognition("s4"), false, JobStatus::Failed,
       "The speaker check could not resume. Review the speakers in this session."},
      {JobKind::mood_analysis("s5"), false, JobStatus::Failed, "This background job could not resume. Try again."},
      {JobKind::summary("s6", "soap"), false, JobStatus::Failed, "This background job could not resume. Try again."},
      {JobKind::summary("s7", "soap"), true, JobStatus::Running, ""},
      {JobKind::backup("b1"), false, JobStatus::Failed,
       "The backup could not resume. Open backup settings to try again."},
      {JobKind::audio_import("s8"), true, JobStatus::Paused, std::string(kPausedByLock)},
  };
  std::vector<JobHandle> handles;
  PausedJobActions actions;
  std::map<std::string, bool> resumes;
  for (const auto& row : rows) {
    handles.push_back(paused(row.kind));
    resumes[handles.back().id()] = row.resumes;
  }
  const auto by_row = [&](const std::string& id) -> Status { return action(resumes[id])(id); };
  actions.backup = actions.voice_recognition = actions.transcription = actions.mood_analysis = actions.summary = by_row;
  // A job the page cancelled meanwhile is no longer paused.
  auto cancelled = paused(JobKind::transcription("s9"));
  ASSERT_TRUE(jobs->current_handle(cancelled.id())->finish_with(JobStatus::Cancelled, "Cancelled.", std::nullopt));
  handles.push_back(cancelled);

  ::testing::internal::CaptureStderr();
  resume_paused_jobs(*jobs, handles, actions);
  const std::string lines = ::testing::internal::GetCapturedStderr();

  std::size_t failed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto record = *jobs->get(handles[i].id());
    EXPECT_EQ(record.status, rows[i].status);
    if (rows[i].status != JobStatus::Running) {
      EXPECT_EQ(record.detail, rows[i].detail);
    }
    if (rows[i].status == JobStatus::Failed) {
      EXPECT_EQ(record.error, rows[i].detail);
      ++failed;
    }
  }
  // A voice learning and an import are never resumed; the cancelled job is left alone.
  EXPECT_EQ(calls.count(handles[0].id()), 0u);
  EXPECT_EQ(calls.count(handles[8].id()), 0u);
  EXPECT_EQ(calls.count(cancelled.id()), 0u);
  EXPECT_EQ(jobs->get(cancelled.id())->status, JobStatus::Cancelled);
  std::size_t attention = 0;
  for (std::size_t at = lines.find(kAttention); at != std::string::npos; at = lines.find(kAttention, at + 1))
    ++attention;
  EXPECT_EQ(attention, failed) << lines;
}

}  // namespace
}  // namespace talvorin::app::setup
