// The job and model commands through the real command path: the job table, the cancel routed
// by kind with its refusals, the model status that starts provisioning, and the setup picture.
#include <gtest/gtest.h>

#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/model_state.hpp"
#include "ondevice/engine/sidecar.hpp"
#include "app/commands/service_entries.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "tests/ondevice/capture/capture_support.hpp"

namespace talvorin::app::commands {
namespace {

using testing::expect_refused;
using Json = nlohmann::ordered_json;
using workflow::jobs::JobKind;

// Adds a model coordinator to the shared workspace fixture. A test that needs one calls
// use_coordinator first and picks the host check's verdict there. Jobs are created straight in
// jobs_, the table the commands read, so a test can set up a state and then look at it through
// either side.
class JobCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // The state is shut down first because it holds jobs_ and works in a folder under dir_, both set
  // up by the base fixture. Dropping coordinator_ alone need not end it, since the app state was
  // handed the same shared pointer. A test that never called use_coordinator has a null pointer
  // here, hence the check.
  void TearDown() override {
    if (coordinator_) coordinator_->state().shut_down();
    coordinator_.reset();
    testing::WorkspaceCommandsTest::TearDown();
  }
  // A coordinator over an empty models folder; `unsupported` as the host check's verdict.
  void use_coordinator(std::optional<std::string> unsupported) {
    ondevice::engine::SidecarOptions options;
    options.work_folder = dir_ / "models";
    std::filesystem::create_directories(options.work_folder);
    // Built before options is moved into the sidecar client below; after that move work_folder
    // could no longer be relied on. Client and state must name the same folder.
    auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(
        options.work_folder, jobs_, std::make_shared<workflow::events::WorkspaceEvents>(), unsupported);
    // Every run that gets as far as asking for a downloader fails here, so no test reaches the
    // network. It is set before the coordinator gets the state, so no run can start with another
    // factory.
    state->downloader_factory = []() -> Result<std::shared_ptr<ondevice::models::ModelDownloader>> {
      return std::unexpected(WorkspaceError::internal("No network here."));
    };
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(
        ondevice::engine::SidecarClient::create(std::move(options)), state);
    // The commands find the coordinator through the app state, not through this fixture, so
    // without this line they would not see the one built here.
    app_.state().manage(coordinator_);
  }
  // Null until use_coordinator runs.
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
};

// One job of each kind is cancelled twice over: first with no service hooks set, then with them.
// The jobs are made by hand, so nothing depends on a real backup, import or download running.
TEST_F(JobCommandsTest, CancelRoutesByKindAndRefusesWithThePartsSentences) {
  use_coordinator("This computer can't run the on-device models.");
  // An empty table to begin with is what lets the count of six at the end stand for exactly the
  // jobs created below.
  EXPECT_EQ(call("list_jobs").value, Json::array());
  const std::string session = vault::testing::kTestClient;
  auto done = jobs_->create_with_speaker(JobKind::transcription(session), "Transcribe conversation", std::nullopt);
  // Only this job is finished. The other five stay as created, so their refusals come from their
  // kind or a missing service, not from their status.
  ASSERT_TRUE(done.complete("Done."));
  auto index = jobs_->create_with_speaker(JobKind::knowledge_index(), "Index", std::nullopt);
  auto import = jobs_->create_with_speaker(JobKind::audio_import(session), "Prepare uploaded audio", std::nullopt);
  auto backup = jobs_->create_with_speaker(JobKind::backup("b-1"), "Back up", std::nullopt);
  auto mood = jobs_->create_with_speaker(JobKind::mood_analysis(session), "Mood", std::nullopt);
  auto download = jobs_->create_with_speaker(JobKind::model_download(), "Download", std::nullopt);

  // An empty code marks the rows whose arguments do not decode; those are refused with a text
  // alone, before any job is looked up.
  struct Case {
    const char* name;
    nlohmann::json input;
    std::string code;
    std::string message;
  };
  // The first two rows fail in decoding, the next two in the lookup: a leading space is not
  // trimmed, so it makes a different id. The import row also carries an unknown key, and still
  // reaches the service check, so extra keys do not make this command refuse.
  const Case cases[] = {
      {"id missing", {{"job", "job-1"}}, "", "invalid args `input` for command `cancel_job`"},
      {"id not text", {{"id", 1}}, "", "invalid args `input` for command `cancel_job`"},
      {"unknown job", {{"id", "job-999"}}, "not_found", "This job is no longer listed."},
      {"ids are compared exactly", {{"id", " " + done.id()}}, "not_found", "This job is no longer listed."},
      {"finished job", {{"id", done.id()}}, "conflict", "This job can't be cancelled."},
      {"index job", {{"id", index.id()}}, "conflict", "This job can't be cancelled."},
      {"import without its service",
       {{"id", import.id()}, {"extra", 1}},
       "internal",
       "Audio preparation is unavailable. Restart Talvorin."},
      {"backup without its service", {{"id", backup.id()}}, "internal", "Backups are unavailable. Restart Talvorin."},
      {"mood without its service", {{"id", mood.id()}}, "conflict", "This job can't be cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(input("cancel_job", c.input), c.code, c.message);
  }

  // With the services: their answers pass through.
  cancellers_->backup = [](std::string_view) -> Status {
    return std::unexpected(WorkspaceError::conflict("This backup has already stopped."));
  };
  expect_refused(input("cancel_job", {{"id", backup.id()}}), "conflict", "This backup has already stopped.");
  std::vector<std::string> asked;
  // Records the id it is given and returns the job unchanged. The comparison with a one-element
  // list below then proves one call, with the exact id.
  cancellers_->mood_analysis = [&](std::string_view id) -> Result<workflow::jobs::JobRecord> {
    asked.emplace_back(id);
    return *jobs_->get(id);
  };
  auto cancelled = input("cancel_job", {{"id", mood.id()}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value;
  EXPECT_EQ(cancelled.value.at("id"), mood.id());
  EXPECT_EQ(asked, std::vector<std::string>{mood.id()});
  // This hook returns only a status, no record, so the command has to read the job itself. The job
  // is finished inside the hook: a record read before the call would not yet say "Cancelled".
  cancellers_->audio_import = [&](std::string_view) -> Status {
    import.finish_with(workflow::jobs::JobStatus::Cancelled, "Cancelled.", std::nullopt);
    return {};
  };
  auto stopped = input("cancel_job", {{"id", import.id()}});
  ASSERT_TRUE(stopped.ok) << stopped.value;
  EXPECT_EQ(stopped.value.at("status"), "Cancelled") << "the record read after the import stopped";

  // A download pauses; the reply is the record as it was.
  const Json before = jobs_->get(download.id())->to_json();
  // The pause shows in the coordinator's state and not in the reply, so the two are checked
  // separately.
  auto paused = input("cancel_job", {{"id", download.id()}});
  ASSERT_TRUE(paused.ok) << paused.value;
  EXPECT_EQ(paused.value, before);
  EXPECT_TRUE(coordinator_->state().download_paused());

  auto listed = call("list_jobs");
  ASSERT_TRUE(listed.ok);
  // Cancelled and finished jobs stay listed. The download was created last, so it must come first.
  EXPECT_EQ(listed.value.size(), 6u);
  EXPECT_EQ(listed.value.at(0).at("id"), download.id()) << "newest first";
}

// Three transcription jobs end as failed, paused and done, beside one failed import. Only the
// failed and the paused transcription may reach the retry service.
TEST_F(JobCommandsTest, RetryHandsTranscriptionJobsToTheirServiceAndRefusesImports) {
  const std::string session = vault::testing::kTestClient;
  auto failed = jobs_->create_with_speaker(JobKind::transcription(session), "Transcribe conversation", std::nullopt);
  ASSERT_TRUE(
      failed.finish_with(workflow::jobs::JobStatus::Failed, "Failed.", "The speech engine stopped unexpectedly."));
  auto paused = jobs_->create_with_speaker(JobKind::transcription(session), "Transcribe conversation", std::nullopt);
  ASSERT_TRUE(paused.finish_with(workflow::jobs::JobStatus::Paused, "Paused.", std::nullopt));
  auto done = jobs_->create_with_speaker(JobKind::transcription(session), "Transcribe conversation", std::nullopt);
  ASSERT_TRUE(done.complete("Transcript ready."));
  auto import = jobs_->create_with_speaker(JobKind::audio_import(session), "Prepare uploaded audio", std::nullopt);
  // Failed like the first job, so its refusal below can only come from its kind.
  ASSERT_TRUE(import.finish_with(workflow::jobs::JobStatus::Failed, "Failed.", "This file couldn't be read as audio."));

  // Without the transcription service nothing can be retried.
  expect_refused(input("retry_job", {{"id", failed.id()}}), "conflict", "This job can't be tried again.");

  std::vector<std::pair<std::string, workflow::jobs::JobStatus>> asked;
  // Registered only after the refusal above, which needs the service to be absent. The callback
  // writes to a local of this test, so it must not be called once the test body has ended.
  app_.state().manage(std::make_shared<JobRetries>(
      JobRetries{[&](const std::string& id, workflow::jobs::JobStatus status) -> Result<workflow::jobs::JobRecord> {
        asked.emplace_back(id, status);
        return *jobs_->get(id);
      }}));
  for (const auto* job : {&failed, &paused}) {
    auto retried = input("retry_job", {{"id", job->id()}});
    ASSERT_TRUE(retried.ok) << retried.value;
    EXPECT_EQ(retried.value.at("id"), job->id());
  }
  const std::vector<std::pair<std::string, workflow::jobs::JobStatus>> expected{
      {failed.id(), workflow::jobs::JobStatus::Failed}, {paused.id(), workflow::jobs::JobStatus::Paused}};
  EXPECT_EQ(asked, expected) << "each job with the status that chooses restart or resume";
  expect_refused(input("retry_job", {{"id", done.id()}}), "conflict", "This job can't be tried again.");
  expect_refused(input("retry_job", {{"id", import.id()}}), "conflict", "This job can't be tried again.");
  expect_refused(input("retry_job", {{"id", "job-999"}}), "not_found", "This job is no longer listed.");
  // Still two entries: the three refusals were decided before the service was asked.
  EXPECT_EQ(asked.size(), 2u);
}

// The verdict is "supported" on purpose: a model_status that slipped past the gate could then
// start a download, and the empty job table at the end would show it.
TEST_F(JobCommandsTest, ModelCommandsPassTheGate) {
  use_coordinator(std::nullopt);
  for (const char* command : {"list_jobs", "model_status", "setup_status"}) {
    SCOPED_TRACE(command);
    // The last argument is the window the call comes from. The vault is still open here, so the
    // window is the only ground for refusal.
    expect_refused(call(command, nlohmann::json::object(), "settings"), "unauthorized_window",
                   "Workspace commands are only available from the main window.");
  }
  expect_refused(call("cancel_job", {{"input", {{"id", "job-1"}}}}, "settings"), "unauthorized_window",
                 "Workspace commands are only available from the main window.");
  // From here the calls come from the main window, so only the lock can refuse them.
  ASSERT_TRUE(vault_->lock().has_value());
  for (const char* command : {"list_jobs", "model_status", "setup_status"}) {
    SCOPED_TRACE(command);
    expect_refused(call(command), "vault_locked", "The workspace is locked.");
  }
  // Read from the table directly, because list_jobs itself is refused while locked.
  EXPECT_EQ(jobs_->list().size(), 0u) << "a refused model status starts nothing";
}

TEST_F(JobCommandsTest, ModelStatusStartsProvisioningUnlessUnsupported) {
  use_coordinator("This computer can't run the on-device models.");
  auto unsupported = call("model_status");
  ASSERT_TRUE(unsupported.ok) << unsupported.value;
  EXPECT_EQ(unsupported.value.at("state").at("kind"), "unsupported");
  EXPECT_TRUE(jobs_->list().empty());

  auto setup = call("setup_status");
  ASSERT_TRUE(setup.ok) << setup.value;
  std::vector<std::string> rows;
  std::uint64_t row_bytes = 0;
  for (const auto& row : setup.value.at("capabilities")) {
    rows.push_back(row.at("id"));
    EXPECT_EQ(row.at("state"), "waiting");
    EXPECT_TRUE(row.at("progress").is_null());
    row_bytes += row.at("totalBytes").get<std::uint64_t>();
  }
  // Each row carries its own models' size; together they are the whole set, none counted twice.
  EXPECT_EQ(row_bytes, setup.value.at("bytesTotal").get<std::uint64_t>());
  // Guards the sum above, which would also hold if every size were zero.
  EXPECT_GT(setup.value.at("capabilities").at(0).at("totalBytes").get<std::uint64_t>(), 0U);
  // Compared as a list, so the order of the rows is fixed as well as their names.
  EXPECT_EQ(rows, (std::vector<std::string>{"Transcription", "MoodAnalysis", "Summary", "VoiceRecognition",
                                            "SearchAndLearning"}));
  EXPECT_EQ(setup.value.at("capabilities").at(0).at("label"), "Transcription and speakers");
  EXPECT_EQ(setup.value.at("bytesDone"), 0);
  EXPECT_EQ(setup.value.at("bytesTotal"), unsupported.value.at("totalBytes"));
  EXPECT_TRUE(setup.value.at("diskFreeBytes").is_number_unsigned());
  EXPECT_EQ(setup.value.at("voice"), "required");
  // The reply keeps its keys in the order they were added; a new, missing or moved field fails
  // here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : setup.value.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"state", "capabilities", "bytesDone", "bytesTotal", "diskFreeBytes", "voice"}));

  // Written behind the command's back, so the next call must read the setting afresh to answer
  // "skipped".
  ASSERT_TRUE(exec("UPDATE workspace_settings SET voice_setup_skipped = 1").has_value());
  EXPECT_EQ(call("setup_status").value.at("voice"), "skipped");
}

TEST_F(JobCommandsTest, ModelStatusOnASupportedComputerStartsTheDownload) {
  use_coordinator(std::nullopt);
  auto status = call("model_status");
  ASSERT_TRUE(status.ok) << status.value;
  // The models folder was created empty, so transcription cannot be ready yet.
  EXPECT_EQ(status.value.at("capabilities").at("transcription"), false);
  // The run fails without a network; what matters is that it ran.
  ASSERT_TRUE(ondevice::capture::testing::wait_until(
      [&] { return std::holds_alternative<domain::speech::ModelFailed>(coordinator_->state().state()); }));
}

}  // namespace
}  // namespace talvorin::app::commands
