// The coordinator's background work against the scripted stand-in worker: preparing one
// capability, a whole provisioning run, the compiled-model cache check, the warm-ups, the
// release of the workspace and a dictation. Every wait is on a state, never on a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine_frames.hpp"
#include "sidecar_fixture.hpp"
#include "ondevice/provisioning/cache_repair.hpp"
#include "ondevice/engine/requests/chat_request.hpp"
#include "ondevice/models/compiled_cache.hpp"
#include "ondevice/engine/requests/dictation_request.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/engine/preparation.hpp"
#include "ondevice/provisioning/provisioning.hpp"
#include "ondevice/engine/warmups.hpp"
#include "ondevice/provisioning/workspace_release.hpp"
#include "ondevice/provisioning/hub_download.hpp"
#include "support/model_hub.hpp"

namespace talvorin::ondevice::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One run for one worker process. A test in which the worker is replaced has to script a second
// run itself, as the preempted chat does.
json script(std::vector<json> steps) { return json{{"version", "0.18.3"}, {"runs", json::array({steps})}}; }

// The three unit fields are set alike because a preparation whose loads ran on different units is
// refused. The remaining timings keep their defaults.
worker_codec::LoadTimings cpu_timings() {
  worker_codec::LoadTimings timings;
  timings.compute_units = timings.encoder_compute_units = timings.live_encoder_compute_units = "cpuOnly";
  return timings;
}

// A receipt as a successful preparation of `capability` on this computer writes it.
void write_receipt(ModelCoordinator& c, ModelCapability capability) {
  auto preparation = current_preparation(c, capability).value();
  // The order must be that of the alternatives in the variant returned by inputs(), since its
  // index picks the outcome. Adding or moving a capability there means changing this list too, or
  // a receipt gets another capability's timings.
  const models::receipts::PreparedCapability outcomes[] = {
      models::receipts::PreparedEngine{cpu_timings(), 1},
      worker_codec::EmotionPreparation{1, 1, 1, "cpuOnly", "cpu"},
      models::receipts::SummaryWarmup{1, 1, 1, 1},
      models::receipts::SearchWarmup{1, 1, 1, 1, 1, 1},
      models::receipts::VoiceWarmup{1, 1, 1},
  };
  // A failed assertion returns from this helper alone. The calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(preparation.write(c.state().models_folder(), outcomes[preparation.inputs().index()]).has_value());
}

// The test table's files at their sizes and the receipt: an installed model.
void write_verified(const fs::path& models, const models::ModelManifest& entry) {
  const auto folder = models::model_ready_dir(models, entry);
  fs::create_directories(folder);
  for (const auto& [source, file] : entry.files()) {
    // A file's path may itself contain folders, so its parent is created for each file and not
    // once per model.
    fs::create_directories((folder / file->path).parent_path());
    std::ofstream(folder / file->path, std::ios::binary) << std::string(file->size, 'm');
  }
  // The receipt comes after the files, so a folder that has it also has its files at full size.
  std::ofstream(folder / "verified.json") << json{
      {"modelId", entry.id},
      {"revision", entry.installation_revision()},
      {"verifiedAt", "2026-01-01T00:00:00+00:00"},
      {"totalBytes", entry.total_bytes},
      {"fileCount", entry.file_count}}.dump();
}

// Installs each model it is asked for at once, or pauses until cancelled, or always fails
// in a retryable way.
class FakeDownloader final : public models::ModelDownloader {
 public:
  // Connect: as a hub that never answers, no byte arrives until cancelled.
  enum class Mode { Install, BlockUntilCancelled, AlwaysRetry, Connect };
  explicit FakeDownloader(Mode mode) : mode_(mode) {}
  models::DownloadResult download(const fs::path& models, const models::ModelManifest& entry, std::stop_token cancel,
                                  const std::function<void(std::uint64_t)>& on_bytes) override {
    // Counted before the mode is looked at, so calls includes attempts that fail or are cancelled,
    // and retries as well as first tries.
    ++calls;
    if (mode_ == Mode::AlwaysRetry) {
      return std::unexpected(models::DownloadError::retryable(WorkspaceError::model_unavailable("cut")));
    }
    if (mode_ == Mode::BlockUntilCancelled || mode_ == Mode::Connect) {
      // This one report is the whole difference between the two blocking modes: bytes have moved
      // in one, while in the other the attempt has started and nothing has arrived.
      if (mode_ == Mode::BlockUntilCancelled) on_bytes(1'000);
      // The hour is just a ceiling. The stop token ends the sleep, so a test using these modes has
      // to pause or shut down the coordinator to get its download threads back.
      sleep_unless_stopped(std::chrono::hours(1), {cancel});
      return std::unexpected(models::DownloadError::cancelled());
    }
    // The files and the receipt are on disk before the bytes are reported, so whoever reacts to
    // the full count finds the model installed.
    write_verified(models, entry);
    on_bytes(entry.total_bytes);
    return {};
  }
  // Atomic because several downloads run at once on the coordinator's threads while the test reads
  // the count from its own.
  std::atomic<int> calls{0};

 private:
  Mode mode_;
};

// Each test gets its own home, models folder, job list and scripted worker. The coordinator does
// its work on background threads, so tests start something, wait for a state with eventually() and
// then read the job records.
class CoordinatorTest : public ::testing::Test {
 protected:
  // Set before any coordinator exists, so paths worked out from HOME land in the temporary folder
  // and not in the real home.
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }

  std::shared_ptr<ModelCoordinator> coordinator(std::vector<json> steps) {
    stand_in.emplace(script(std::move(steps)));
    auto client = stand_in->client(timer);
    auto state = std::make_shared<ModelCoordinatorState>(models.path(), jobs, events, std::nullopt);
    // The first two delays are 1 ms so that a cache check comes round within a test. Tests in
    // which that check would get in the way set first_probe to an hour.
    state->cache_check_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::seconds(60),
                                 std::chrono::seconds(900)};
    // Two delays mean three tries for each model: the first one and one after each delay.
    state->download_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    // Reads the fixture's field at the time of the call, so a test can run out of space and then
    // free some without building a new coordinator.
    state->free_disk_bytes = [this](const fs::path&) { return free_bytes; };
    auto made = ModelCoordinator::create_with(client, state);
    made_.push_back(made);
    return made;
  }
  // A wait for the run after a failed one must not outlive the test.
  void TearDown() override {
    // Covers each coordinator the test made, including one whose local pointer is gone, because
    // made_ still holds it.
    for (const auto& made : made_) made->state().shut_down();
  }
  void install_all() {
    // Installs files and nothing more. The preparation receipts are separate, so after this the
    // models are present but not yet prepared.
    for (const auto& entry : models::manifest()) write_verified(models.path(), entry);
  }
  // Returns a copy of the first record with that label. The copy does not follow later changes, so
  // waits call this anew on each poll. The result is empty until the job exists, and callers that
  // dereference it at once must know that it does.
  std::optional<workflow::jobs::JobRecord> job_labelled(const std::string& label) {
    for (const auto& record : jobs->list()) {
      if (record.label == label) return record;
    }
    return std::nullopt;
  }

  TempFolder home;
  TempFolder models;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  // Built from events, which therefore has to be declared above it.
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  // Empty until coordinator() is called, because the script is known only inside the test.
  std::optional<StandIn> stand_in;
  // The models' volume as the coordinator sees it: plenty unless a test says otherwise.
  std::optional<std::uint64_t> free_bytes = std::uint64_t{1} << 40;
  std::vector<std::shared_ptr<ModelCoordinator>> made_;
};

std::vector<json> all_preparations() {
  const std::string voice = models::voice_fingerprint();
  // The order is the order in which provisioning asks: two loads for transcription, one for mood,
  // a load and a text for the summary, one voice embedding, then an embedding and a reranking for
  // search. That makes eight steps for five capabilities, and a change in the preparation order
  // has to be made here too.
  return {step({prepared("finalTranscription")}),
          step({prepared("liveRecording")}),
          step({frame(
              "emotionPrepared",
              {{"compileMs", 1}, {"loadMs", 2}, {"warmupMs", 3}, {"computeUnits", "cpuOnly"}, {"devicePlan", "cpu"}})}),
          step({frame("summaryModelLoaded")}),
          step({summary_text(2)}),
          step({voice_embedded(voice, 1, 1)}),
          step({knowledge_embedded(models::embedding_fingerprint(), 1)}),
          step({knowledge_reranked(models::reranker_fingerprint(), {0.9})})};
}

TEST_F(CoordinatorTest, SpeechPreparationAddsBothLoadsAndWritesTheReceipt) {
  install_all();
  // The times differ so that the sum shows whether a load was left out: 100 + 30 for the final
  // model and 120 + 40 for the live one give the 290 ms expected in the log line.
  auto c = coordinator({step({prepared("finalTranscription", "cpuOnly", 100, 30)}),
                        step({prepared("liveRecording", "cpuOnly", 120, 40)})});
  StderrCapture stderr_text;
  auto preparation = current_preparation(*c, ModelCapability::Transcription).value();
  ASSERT_TRUE(prepare_profile(c, ModelCapability::Transcription, preparation, {}).has_value());
  EXPECT_NE(stderr_text.text().find("talvorin: info: preparation preemptions=0 lastLoadMs=290\n"), std::string::npos);
  EXPECT_TRUE(c->state().is_ready(ModelCapability::Transcription));
  EXPECT_TRUE(fs::exists(models.path() / "prepared.json"));
  EXPECT_EQ(jobs->get("job-1")->label, "Prepare on-device models");
}

TEST_F(CoordinatorTest, MismatchedComputeProfilesFailWithoutAReceipt) {
  // Both loads succeed, but one ran on cpuOnly and the other on all. One receipt describes one
  // compute profile, so the pair is refused after the second load and nothing is written.
  auto c = coordinator({step({prepared("finalTranscription", "cpuOnly")}), step({prepared("liveRecording", "all")})});
  auto preparation = current_preparation(*c, ModelCapability::Transcription).value();
  auto prepared_profile = prepare_profile(c, ModelCapability::Transcription, preparation, {});
  ASSERT_FALSE(prepared_profile.has_value());
  EXPECT_EQ(prepared_profile.error().message(), "The speech engine used an unexpected compute profile.");
  EXPECT_FALSE(fs::exists(models.path() / "prepared.json"));
  EXPECT_FALSE(c->state().is_ready(ModelCapability::Transcription));
}

TEST_F(CoordinatorTest, EmotionPreparedForOtherUnitsDiscardsTheWorker) {
  // The answer is well formed but names units other than the expected ones. Unlike the speech
  // mismatch above, which is told by its own message, this is treated as a broken worker and the
  // process is dropped.
  auto c = coordinator({step({frame(
      "emotionPrepared",
      {{"compileMs", 1}, {"loadMs", 2}, {"warmupMs", 3}, {"computeUnits", "cpuAndGPU"}, {"devicePlan", "gpu"}})})});
  StderrCapture stderr_text;
  auto preparation = current_preparation(*c, ModelCapability::MoodAnalysis).value();
  auto prepared_profile = prepare_profile(c, ModelCapability::MoodAnalysis, preparation, {});
  ASSERT_FALSE(prepared_profile.has_value());
  EXPECT_EQ(prepared_profile.error().message(), "The speech engine stopped unexpectedly. Try again.");
  EXPECT_FALSE(c->sidecar().worker_pid().has_value());
}

TEST_F(CoordinatorTest, ProvisioningDownloadsPreparesAndEndsReady) {
  auto c = coordinator(all_preparations());
  // The background cache check that follows a provisioning has its own tests; here it would race
  // the provisioning's own job for the same label.
  c->state().cache_check_delays.first_probe = std::chrono::hours(1);
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::Install);
  // The same downloader is returned on each call, so its counter adds up over all models and runs
  // of the test.
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  StderrCapture stderr_text;
  provisioning::ensure_provisioned(c);
  // The second request comes while the first run is under way and has to join it. A second run
  // would show as more downloads than the manifest has models, or use up the scripted steps.
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelReady>(c->state().state()); }));
  // The state can turn ready before the run has wound up its jobs, so the records are read only
  // after the workspace is no longer busy.
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  EXPECT_EQ(downloader->calls, static_cast<int>(models::manifest().size()));
  const auto status = c->state().status();
  EXPECT_TRUE(status.capabilities.transcription && status.capabilities.mood_analysis && status.capabilities.summary &&
              status.capabilities.search_and_learning && status.capabilities.voice_recognition);
  EXPECT_EQ(job_labelled("Prepare on-device models")->detail, "On-device models are ready.");
  EXPECT_EQ(job_labelled("Download on-device models")->status, workflow::jobs::JobStatus::Completed);
  EXPECT_FALSE(c->state().provisioning_capability().has_value());
}

TEST_F(CoordinatorTest, DownloadJobCountsMegabytesSoAFinishedDownloadReadsComplete) {
  auto c = coordinator({});
  // Publishing writes into the job that is running, so one has to exist. No provisioning is
  // started here.
  c->state().begin_job(workflow::jobs::JobKind::model_download());
  std::vector<std::uint64_t> expected;
  for (const auto& entry : models::manifest()) expected.push_back(entry.total_bytes);
  // Whole mebibytes with separators, rounded as every other size the clinician reads (nothing that
  // has a byte is 0 MB); a part that would round up to the whole is rounded down instead.
  const auto separated = [](std::uint64_t whole) {
    std::string digits = std::to_string(whole);
    // Goes from the right in threes: 1234567 becomes 1234,567 and then 1,234,567. The loop stops
    // at three digits or fewer, so 999 gets no comma in front.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
  };
  const auto rounded = [](std::uint64_t bytes) {
    // Adding half a mebibyte before the shift rounds to the nearest: 1,572,864 bytes (1.5 MiB)
    // give 2. One byte would round to 0 and is lifted to 1, while zero bytes stay 0.
    return bytes == 0 ? 0 : std::max<std::uint64_t>(1, (bytes + (1U << 19)) >> 20);
  };
  const std::uint64_t all = models::pack_total_bytes();
  const auto shown = [&](std::uint64_t done) {
    // With a total of exactly 10 MiB and one byte missing, both sides would round to 10 and the
    // download would read as complete. The plain shift gives 9 instead, so the text is "9 MB of 10
    // MB".
    const bool short_of_all = done < all && rounded(done) == rounded(all);
    return separated(short_of_all ? done >> 20 : rounded(done)) + " MB of " + separated(rounded(all)) + " MB";
  };
  // Nothing yet, part of the first model, a byte short of everything, everything.
  const std::uint64_t part = std::min<std::uint64_t>(expected[0], 1'999'999);
  const std::vector<std::pair<std::vector<std::uint64_t>, std::string>> cases{
      {std::vector<std::uint64_t>(expected.size(), 0), shown(0)},
      {[&] {
         auto some = std::vector<std::uint64_t>(expected.size(), 0);
         // The minimum keeps the part within the first model, should that model be smaller than
         // 1,999,999 bytes.
         some[0] = part;
         return some;
       }(),
       shown(part)},
      {[&] {
         auto most = expected;
         most.back() -= 1;
         return most;
       }(),
       shown(all - 1)},
      {expected, shown(all)}};
  for (const auto& [present, detail] : cases) {
    // A fresh progress for each case takes the bytes already present as its starting point. The
    // job stays the same, so its detail must be replaced each time and not added to.
    provisioning::DownloadProgress progress(expected, present);
    provisioning::publish_provisioning_progress(*c, progress);
    EXPECT_EQ(job_labelled("Download on-device models")->detail, detail);
  }
}

// While no byte moves the job says what it waits for, not a count of bytes that stands still: a
// connection, or the retry time of a model between attempts; bytes moving anywhere are counted.
TEST_F(CoordinatorTest, DownloadJobSaysItWaitsWhileNoByteMoves) {
  auto c = coordinator({});
  c->state().begin_job(workflow::jobs::JobKind::model_download());
  std::vector<std::uint64_t> expected;
  for (const auto& entry : models::manifest()) expected.push_back(entry.total_bytes);
  const std::string all = std::to_string(expected.size());
  const std::string connecting = all + " of " + all + " models (";
  // Handed over as finished text and expected back unchanged in front of the retry time, so the
  // numbers in it are not worked out from the manifest.
  const std::string why = "8 of 8 models (1 MB) are not downloaded yet: no connection to the model hub";
  // The coordinator's clock, moved by the test.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // A reference into the shared clock: adding to it moves the time the coordinator reads. The
  // coordinator's function holds the shared pointer by value, so the clock outlives the test body
  // if it is still being read.
  auto& now = *clock;
  c->state().clock = [clock] { return *clock; };
  provisioning::DownloadProgress progress(expected, std::vector<std::uint64_t>(expected.size(), 0));
  // Publishes before it reads, so each call gives the sentence for the progress and the clock at
  // that moment. Without the publish the job would keep its last text.
  const auto detail = [&] {
    provisioning::publish_provisioning_progress(*c, progress);
    return job_labelled("Download on-device models")->detail;
  };
  const auto waits_for_connection = [](const std::string& shown) {
    return shown.ends_with(" MB) are not downloaded yet: waiting for a connection to the model hub.");
  };
  progress.attempt_started(0);
  progress.attempt_started(1);
  EXPECT_TRUE(waits_for_connection(detail()) && detail().starts_with(connecting)) << detail();
  // Restarting where a model left off is no byte moving.
  progress.report(1, 0);
  EXPECT_TRUE(waits_for_connection(detail())) << detail();
  // Bytes for one model are enough to switch to the count, even though the other attempt is still
  // without any.
  progress.report(0, expected[0]);
  const std::string counted = detail();
  EXPECT_TRUE(counted.find(" MB of ") != std::string::npos && counted.ends_with(" MB")) << counted;
  progress.attempt_ended(0);
  // Model 1 still has an open attempt without bytes, yet the notice wins over the connection
  // sentence: a known retry time tells more than an open connection attempt.
  progress.set_retry_notice(0, why, now + std::chrono::seconds(120));
  EXPECT_EQ(detail(), why + ". Trying again in 120 s.");
  // Each publish during the wait gives the seconds left then, so the notice counts down; the model
  // that tries again soonest is the one named.
  now += std::chrono::milliseconds(15'500);
  // 120 s less 15.5 s leaves 104.5 s, shown as 105.
  EXPECT_EQ(detail(), why + ". Trying again in 105 s.");
  progress.attempt_ended(1);
  // Due in 30 s against the 104.5 s left for model 0, so this notice takes its place. The
  // comparison goes by due time and not by the order in which notices were set.
  progress.set_retry_notice(1, "another model's wait", now + std::chrono::seconds(30));
  EXPECT_EQ(detail(), "another model's wait. Trying again in 30 s.");
  progress.attempt_started(1);
  // Starting model 1 again dropped its notice, which brings back that of model 0. By now 215.5 s
  // of its 120 s have passed, and the text stops at 0 and does not go negative.
  now += std::chrono::seconds(200);
  EXPECT_EQ(detail(), why + ". Trying again in 0 s.");
  // Its next attempt starts: nothing moves yet, and the notice of a wait that is over goes.
  progress.attempt_started(0);
  EXPECT_TRUE(waits_for_connection(detail())) << detail();
  // With both attempts ended and no notice set, nobody is connecting, so the connection sentence
  // must go as well. It depends on an open attempt and not merely on the absence of bytes.
  progress.attempt_ended(0);
  progress.attempt_ended(1);
  EXPECT_FALSE(waits_for_connection(detail())) << detail();
}

TEST_F(CoordinatorTest, ADownloadThatOnlyConnectsSaysItWaitsForAConnection) {
  auto c = coordinator({});
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::Connect);
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] {
    // The job appears some time after the run starts, so an empty result counts as "not yet".
    const auto job = job_labelled("Download on-device models");
    return job && job->detail.ends_with("are not downloaded yet: waiting for a connection to the model hub.");
  }));
  EXPECT_TRUE(std::holds_alternative<domain::speech::ModelDownloading>(c->state().state()));
  // The downloader sleeps until it is cancelled, so the pause is what lets the run end.
  c->state().pause_download();
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
}

TEST_F(CoordinatorTest, PausedDownloadEndsPausedWithTheBytesPresent) {
  auto c = coordinator({});
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::BlockUntilCancelled);
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  provisioning::ensure_provisioned(c);
  // Three downloads may run at once, so three calls mean that each slot holds a blocked download.
  // The pause must then cancel all of them, or the workspace stays busy and the next wait fails.
  ASSERT_TRUE(eventually([&] { return downloader->calls >= 3; }));
  c->state().pause_download();
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  // Kept in a local because get_if returns a pointer into the variant, which would dangle if taken
  // from the temporary that state() returns.
  const auto state = c->state().state();
  const auto* paused = std::get_if<domain::speech::ModelPaused>(&state);
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->total_bytes, models::pack_total_bytes());
  EXPECT_EQ(job_labelled("Download on-device models")->status, workflow::jobs::JobStatus::Paused);
  EXPECT_EQ(job_labelled("Download on-device models")->detail, "On-device model setup paused.");
}

TEST_F(CoordinatorTest, DownloadRetriesRunOutWithTheConnectionMessage) {
  auto c = coordinator({});
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::AlwaysRetry);
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelFailed>(c->state().state()); }));
  // The failed state may be visible before the other downloads have stopped and the job has its
  // final text, so the job is read after this second wait.
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  const auto failed = std::get<domain::speech::ModelFailed>(c->state().state());
  EXPECT_EQ(failed.message, "On-device models couldn't be downloaded. Check your connection.");
  EXPECT_TRUE(failed.retryable);
  const auto job = job_labelled("Download on-device models");
  EXPECT_EQ(job->detail, "On-device model setup did not finish.");
  // The next run comes by itself: the job says so as a wait between two attempts does, what is
  // missing, why and when, not as a failure.
  EXPECT_TRUE(job->error.value_or("").starts_with("8 of 8 models (")) << job->error.value_or("");
  EXPECT_TRUE(job->error.value_or("").ends_with(
      " MB) are not downloaded yet: no connection to the model hub. Trying again in 5 s."))
      << job->error.value_or("");
}

// A failed run's sentence when waiting cannot mend it: its own reason, and no promise of a retry.
TEST_F(CoordinatorTest, AFailedRunThatWaitingCannotMendSaysItsReasonAndIsRetriedAtOnce) {
  auto c = coordinator({});
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::Install);
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  // A download job from an earlier, paused run is still listed as running.
  c->state().begin_job(workflow::jobs::JobKind::model_download());
  // Too little for the models, which no retry can change. The downloader would succeed, so the
  // failure comes from the space check alone.
  free_bytes = 500'000'000;
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<domain::speech::ModelFailed>(c->state().state()) && !c->state().workspace_busy();
  }));
  // The whole sentence is checked at both ends: it closes with what to free up, leaving no room
  // for a "Trying again in" behind it.
  const auto error = job_labelled("Download on-device models")->error.value_or("");
  EXPECT_TRUE(error.starts_with("Free up about ") && error.ends_with(" GB to download the on-device models.")) << error;
  free_bytes = std::uint64_t{1} << 40;
  // An ordinary request for provisioning is enough here. After failed downloads the same call
  // would start nothing until the pause is over.
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] { return downloader->calls > 0; }));
}

// The run after one whose downloads ran out of tries waits 5, then 30, then 120 s of the test's
// clock (the last pause repeats); inside the pause a model status starts nothing, a retry the
// clinician asks for starts at once, and a lock stops the wait.
TEST_F(CoordinatorTest, RunsAfterFailedDownloadsWaitLongerEachTimeAndOnlyARetryCutsTheWaitShort) {
  auto c = coordinator({});
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::AlwaysRetry);
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  // No delays means one try per model, so a run fails at once and the waits seen below are those
  // between runs, not those between tries.
  c->state().download_retry_delays = {};
  // Shared with the coordinator's wait, which may still be waiting when the test ends.
  struct Pauses {
    std::mutex mutex;
    // The _any variant is needed because its wait takes a stop token, which lets a lock or a retry
    // end the pause without a release.
    std::condition_variable_any moved;
    std::chrono::steady_clock::time_point now;
    std::vector<std::chrono::milliseconds> waits;
    // The number of pauses let go so far. A pause with index n ends once this is greater than n.
    std::size_t released = 0;
  };
  auto pauses = std::make_shared<Pauses>();
  c->state().clock = [pauses] {
    std::lock_guard lock(pauses->mutex);
    return pauses->now;
  };
  // The pause ends when the test says so, and moves the clock by itself.
  c->state().run_wait = [pauses](std::chrono::milliseconds delay, std::stop_token stop) {
    std::unique_lock lock(pauses->mutex);
    // Each pause takes the next index: the first is 0 and ends when released reaches 1, the second
    // is 1 and ends at 2. One release therefore never ends two pauses, even if it comes before the
    // pause begins.
    const std::size_t mine = pauses->waits.size();
    pauses->waits.push_back(delay);
    // The wait returns the predicate's value, so false means it was stopped unreleased. The
    // function passes that on as true for "stopped", and false below stands for a pause that ran
    // its full length.
    if (!pauses->moved.wait(lock, stop, [&] { return pauses->released > mine; })) return true;
    // The clock moves by the full delay before the pause returns, so the coordinator finds the due
    // time reached when it looks and does not wait again.
    pauses->now += delay;
    return false;
  };
  const auto waiting = [&](std::size_t count) {
    return eventually([&] {
      // Not under the test's lock: the coordinator reads the clock under its own.
      const auto seen = [&] {
        std::lock_guard lock(pauses->mutex);
        return pauses->waits.size();
      }();
      // Both halves matter: the pause has begun, and the failed run before it has let go of the
      // workspace, so its job text can be read.
      return seen == count && !c->state().workspace_busy();
    });
  };
  const auto release = [&] {
    std::lock_guard lock(pauses->mutex);
    ++pauses->released;
    pauses->moved.notify_all();
  };
  const auto error = [&] { return job_labelled("Download on-device models")->error.value_or(""); };
  // The first failure cancels the other downloads of its run: each run tries one to three.
  int tried = 0;
  const auto another_run = [&] {
    // Stores the current count and compares it with that of the previous call. With 2 calls made,
    // the first question answers true and a second one false, so ask once per phase: each question
    // moves the baseline.
    const int before = std::exchange(tried, downloader->calls.load());
    return tried > before;
  };

  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(waiting(1));
  EXPECT_TRUE(another_run());
  EXPECT_TRUE(error().ends_with("Trying again in 5 s.")) << error();
  // The page asks for the status again and again inside the pause: no new run.
  for (int i = 0; i < 5; ++i) provisioning::ensure_provisioned(c);
  ASSERT_TRUE(waiting(1));
  // The number of pauses is still 1 and the downloader was not called again, so the five requests
  // neither started a run nor replaced the pause.
  EXPECT_FALSE(another_run());

  // Indexed from run 2: that run starts after the 5 s pause and announces 30 s, run 3 announces
  // 120 s, and run 4 gets 120 s again because the list of pauses has ended.
  const char* shown[] = {"30", "120", "120"};
  for (std::size_t run = 2; run <= 4; ++run) {
    release();
    ASSERT_TRUE(waiting(run));
    EXPECT_TRUE(another_run());
    EXPECT_TRUE(error().ends_with(std::string("Trying again in ") + shown[run - 2] + " s.")) << error();
  }
  {
    std::lock_guard lock(pauses->mutex);
    EXPECT_EQ(pauses->waits,
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(30),
                                                      std::chrono::seconds(120), std::chrono::seconds(120)}));
  }
  EXPECT_EQ(job_labelled("Download on-device models")->status, workflow::jobs::JobStatus::Failed);

  // Retry in the jobs panel: a run at once, and its own pause after.
  provisioning::resume_preparation(c);
  // Nothing was released for this run. Three releases have ended the first three pauses and the
  // fourth is still waiting, so a fifth pause can appear only if the retry cut it short.
  ASSERT_TRUE(waiting(5));
  EXPECT_TRUE(another_run());

  // A lock stops the wait; after the unlock the next status asks for the wait again.
  c->state().cancel_preparation_for_workspace_release();
  // The old timer has to be gone before the unlock, or the next request could find it still in
  // place and ask for no new pause.
  ASSERT_TRUE(eventually(
      [&] { return c->state().with_provisioning([](Provisioning& p) { return p.retry_timer == nullptr; }); }));
  provisioning::workspace_unlocked(*c);
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(waiting(6));
  // A sixth pause without a download: locking and unlocking does not work as a way round the
  // pause.
  EXPECT_FALSE(another_run());
}

TEST_F(CoordinatorTest, TooLittleFreeSpaceNamesHowMuchToFreeBeforeAnyDownload) {
  auto c = coordinator({});
  free_bytes = 500'000'000;  // less than the spare the check keeps
  auto downloader = std::make_shared<FakeDownloader>(FakeDownloader::Mode::Install);
  c->state().downloader_factory = [downloader]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return downloader;
  };
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelFailed>(c->state().state()); }));
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  const auto failed = std::get<domain::speech::ModelFailed>(c->state().state());
  EXPECT_TRUE(failed.message.starts_with("Free up about ")) << failed.message;
  EXPECT_TRUE(failed.message.ends_with(" GB to download the on-device models.")) << failed.message;
  // The downloader would have installed whatever it was asked for, so zero calls show that the
  // space check comes first.
  EXPECT_EQ(downloader->calls, 0);
}

// The test table's files as a hub serves them: byte i of a file is (i + length of its path) mod 251.
class HubCoordinatorTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    // The base class sets HOME and has to run first.
    CoordinatorTest::SetUp();
    for (const auto& entry : models::manifest()) {
      for (const auto& [source, file] : entry.files()) {
        std::string bytes(file->size, '\0');
        for (std::uint64_t i = 0; i < file->size; ++i) bytes[i] = static_cast<char>((i + file->path.size()) % 251);
        const auto served = hub_files.path() / entry.id / file->path;
        fs::create_directories(served.parent_path());
        std::ofstream(served, std::ios::binary) << bytes;
        // The address uses the repository and revision of each file's own source, since the files
        // of one model can come from more than one source.
        hub.serve("/" + source->repository + "/resolve/" + source->revision + "/" + file->path, served);
      }
    }
  }
  std::shared_ptr<ModelCoordinator> hub_coordinator(std::vector<json> steps) {
    auto c = coordinator(std::move(steps));
    c->state().cache_check_delays.first_probe = std::chrono::hours(1);
    c->state().downloader_factory = provisioning::hub_downloader_factory(
        {hub.base_url(), {}, hub.ca_pem()}, {.read_timeout = std::chrono::seconds(10),
                                             .progress_interval = std::chrono::milliseconds(0),
                                             .chunk_bytes = 512});
    return c;
  }
  std::size_t requests_for(const models::ModelManifest& entry) {
    std::size_t n = 0;
    // The slash at the end keeps a repository whose name merely begins with this one from being
    // counted. Files taken from a model's other repositories are not counted.
    for (const auto& request : hub.requests()) n += request.path.starts_with("/" + entry.repo_id + "/") ? 1 : 0;
    return n;
  }

  TempFolder hub_files;
  // Declared after hub_files, so the hub is gone before the folder it serves from is removed.
  talvorin::testing::ModelHub hub;
};

TEST_F(HubCoordinatorTest, ProvisioningFetchesUpToThreeModelsAtOnceAndEndsReady) {
  auto c = hub_coordinator(all_preparations());
  // Each answer waits until a second download has connected, so overlap is seen, not hoped for.
  hub.plan([this](const talvorin::testing::HubRequest&, std::size_t index) {
    // Holds the first answer until a second connection is open. Small files could otherwise finish
    // one after another without overlapping. If no second one comes, the wait runs out, the answer
    // is sent and the check on the peak fails.
    if (index == 0) eventually([&] { return hub.open_connections() >= 2; });
    return talvorin::testing::HubAnswer{};
  });
  std::vector<std::uint64_t> downloaded;
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] {
    const auto state = c->state().state();
    if (const auto* d = std::get_if<domain::speech::ModelDownloading>(&state)) {
      // Keeps a value only when it differs from the last, as the state is polled far more often
      // than it changes. Polling can miss steps, so the test asks just that some progress was
      // seen.
      if (downloaded.empty() || downloaded.back() != d->bytes_downloaded) downloaded.push_back(d->bytes_downloaded);
    }
    return std::holds_alternative<domain::speech::ModelReady>(state);
  }));
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  EXPECT_GE(hub.most_open_connections(), 2U);
  EXPECT_LE(hub.most_open_connections(), 3U);
  EXPECT_TRUE(models::is_pack_installed(models.path()));
  // As many requests as the manifest has files: with the pack installed, each was fetched in one
  // go, without a retry or a second run.
  EXPECT_EQ(hub.requests().size(), [] {
    std::size_t files = 0;
    for (const auto& entry : models::manifest()) files += entry.file_count;
    return files;
  }());
  EXPECT_EQ(job_labelled("Download on-device models")->status, workflow::jobs::JobStatus::Completed);
  EXPECT_FALSE(downloaded.empty());
}

TEST_F(HubCoordinatorTest, ServerErrorsAreRetriedAfter5And30And120SecondsOfTheTestClock) {
  auto c = hub_coordinator({});
  c->state().download_retry_delays = {std::chrono::seconds(5), std::chrono::seconds(30), std::chrono::seconds(120)};
  std::vector<std::chrono::milliseconds> waited;
  std::vector<std::string> shown;
  // Stands in for the real pause: it notes the delay and returns false, meaning the time has
  // passed, so 155 s of waiting take none. The job is read inside the call because its text is
  // replaced once the next try starts.
  c->state().retry_wait = [&](std::chrono::milliseconds delay, std::stop_token) {
    waited.push_back(delay);
    shown.push_back(job_labelled("Download on-device models")->detail);
    return false;
  };
  const auto& recogniser = models::manifest_entry(models::kTranscriptionId);
  // Only the failing model downloads: another's progress would replace the retry notice on the
  // shared job before it is read.
  for (const auto& entry : models::manifest()) {
    if (entry.id != recogniser.id) write_verified(models.path(), entry);
  }
  hub.plan([&](const talvorin::testing::HubRequest& request, std::size_t) {
    return talvorin::testing::HubAnswer{.status = request.path.starts_with("/" + recogniser.repo_id + "/") ? 500 : 0};
  });
  provisioning::ensure_provisioned(c);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelFailed>(c->state().state()); }));
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  EXPECT_EQ(std::get<domain::speech::ModelFailed>(c->state().state()).message,
            "On-device models couldn't be downloaded. Check your connection.");
  EXPECT_EQ(waited, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::seconds(30),
                                                            std::chrono::seconds(120)}));
  // Each wait names what of the whole set is missing, its size, why and when it tries again.
  ASSERT_EQ(shown.size(), 3U);
  const char* seconds[] = {"5", "30", "120"};
  const std::string all = std::to_string(models::manifest().size());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(shown[i].ends_with(" not downloaded yet: the download was interrupted. Trying again in " +
                                   std::string(seconds[i]) + " s."))
        << shown[i];
    EXPECT_NE(shown[i].find(" of " + all + " models ("), std::string::npos) << shown[i];
  }
  // One try and three retries. Each ends at its first failing answer, so four tries make four
  // requests.
  EXPECT_EQ(requests_for(recogniser), 4U);
}

TEST_F(HubCoordinatorTest, APausedDownloadResumesFromItsStagedBytes) {
  auto c = hub_coordinator(all_preparations());
  const auto& recogniser = models::manifest_entry(models::kTranscriptionId);
  hub.plan([&](const talvorin::testing::HubRequest& request, std::size_t) {
    // A request without a range is a fresh start and stalls after 1,000 bytes. The resumed one
    // asks for a range and is answered in full, so the same plan serves both halves of the test.
    const bool first = request.path.starts_with("/" + recogniser.repo_id + "/") && !request.range_from;
    return first ? talvorin::testing::HubAnswer{.hold_after = 1000} : talvorin::testing::HubAnswer{};
  });
  provisioning::ensure_provisioned(c);
  // One whole block of 512 bytes fits into the 1,000 sent, so this much reaches the disk while the
  // download is still stalled.
  ASSERT_TRUE(eventually([&] { return models::model_bytes_on_disk(models.path(), recogniser) >= 512; }));
  c->state().pause_download();
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelPaused>(c->state().state()); }));
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  // Measured after the workspace is idle, when no late write can change the size. This number is
  // compared with the range asked for later.
  const auto staged = models::model_bytes_on_disk(models.path(), recogniser);
  EXPECT_GE(staged, 512U);
  EXPECT_EQ(job_labelled("Download on-device models")->status, workflow::jobs::JobStatus::Paused);

  provisioning::resume_preparation(c);
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelReady>(c->state().state()); }));
  ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
  std::optional<std::uint64_t> resumed_from;
  for (const auto& request : hub.requests()) {
    if (request.path.starts_with("/" + recogniser.repo_id + "/") && request.range_from)
      resumed_from = request.range_from;
  }
  // Equality checks both sides: a lower start would fetch bytes again, and a higher one would
  // leave a gap. If no request asked for a range, the optional is empty and this fails too.
  EXPECT_EQ(resumed_from, staged);
  EXPECT_TRUE(models::is_model_installed(models.path(), recogniser));
}

TEST_F(CoordinatorTest, LostCompiledCacheIsRepairedOnceAMinute) {
  auto c = coordinator({step({prepared("finalTranscription")}), step({prepared("liveRecording")})});
  // An engine that keeps a compiled cache: its bundle is witnessed, then lost.
  const models::compiled_cache::CacheLocation cache{home.path() / "cache", "ns1"};
  c->state().compiled_cache = cache;
  fs::create_directories(cache.root / "ns1" / "encoder" / "model.bundle");
  std::ofstream(cache.root / "ns1" / "encoder" / "model.bundle" / "weights") << "w";
  const auto inputs = std::get<models::receipts::PreparationInputs>(
      current_preparation(*c, ModelCapability::Transcription).value().inputs());
  // The order matters: the receipt is written while the bundle exists, so it notes the bundle as
  // present, and the removal below then makes receipt and disk disagree. Writing it after the
  // removal would leave nothing to miss.
  ASSERT_TRUE(inputs.write_receipt(models.path(), {cpu_timings(), 1}));
  fs::remove_all(cache.root / "ns1");
  ASSERT_TRUE(models::receipts::cached_repair_needed(models.path(), cache));

  provisioning::schedule_cache_check(c);
  // Two requests in a row must lead to one repair. The script has the two steps of a single speech
  // preparation and none for a second.
  provisioning::schedule_cache_check(c);
  ASSERT_TRUE(eventually([&] {
    auto job = job_labelled("Prepare on-device models");
    return job && job->status == workflow::jobs::JobStatus::Completed;
  }));
  EXPECT_EQ(job_labelled("Prepare on-device models")->detail, "On-device speech preparation is ready.");
  ASSERT_TRUE(eventually([&] {
    // The slot stays filled after the check has ended, with its finished source stopped as the
    // mark. That leftover slot is what a later request meets.
    return c->state().with_cache_repair([](auto& slot) { return slot && slot->finished.stop_requested(); });
  }));
  const auto started = stand_in->starts();
  provisioning::schedule_cache_check(c);
  EXPECT_TRUE(c->state().with_cache_repair([](auto& slot) { return slot && slot->finished.stop_requested(); }));
  // The request inside the same minute leaves the finished slot in place and starts no worker.
  EXPECT_EQ(stand_in->starts(), started);
  provisioning::stop_cache_repair(*c);
}

// Opening or unlocking the workspace asks for provisioning each time; with every model installed
// and prepared that starts no preparation, whatever the compiled-model cache holds.
TEST_F(CoordinatorTest, PreparedModelsArePreparedAgainOnlyWhenTheirReceiptIsStale) {
  install_all();
  std::size_t opens = 0;
  const auto open_ten_times = [&](const std::shared_ptr<ModelCoordinator>& c) {
    // The shared counter runs on over both coordinators, so the 20 checked at the end shows that
    // neither loop left early: a failed assertion in here leaves the lambda alone, not the test.
    for (int i = 0; i < 10; ++i, ++opens) {
      provisioning::workspace_unlocked(*c);
      provisioning::ensure_provisioned(c);
      ASSERT_TRUE(eventually([&] { return std::holds_alternative<domain::speech::ModelReady>(c->state().state()); }));
      ASSERT_TRUE(eventually([&] { return !c->state().workspace_busy(); }));
      // Waits for this opening's cache check to end, so that a repair it might start is counted
      // before the next opening.
      ASSERT_TRUE(eventually([&] {
        return c->state().with_cache_repair([](auto& slot) { return slot && slot->finished.stop_requested(); });
      }));
    }
  };
  const auto preparations = [&] {
    std::size_t count = 0;
    for (const auto& record : jobs->list()) count += record.label == "Prepare on-device models";
    return count;
  };
  {
    // An empty script: with all five receipts in place no request may reach the worker, and the
    // checks below expect not even a process start.
    auto c = coordinator({});
    for (const auto capability :
         {ModelCapability::Transcription, ModelCapability::MoodAnalysis, ModelCapability::Summary,
          ModelCapability::SearchAndLearning, ModelCapability::VoiceRecognition}) {
      write_receipt(*c, capability);
    }
    open_ten_times(c);
    EXPECT_EQ(preparations(), 0U);
    EXPECT_EQ(stand_in->starts(), 0U);
  }

  // An update that pins another revision of the recogniser: its receipt no longer counts.
  auto receipt = json::parse(std::ifstream(models.path() / "prepared.json"));
  // Changing the receipt has the same effect as changing the pinned revision, since what counts is
  // that the two differ.
  receipt["parakeetRevision"] = "0000000000000000000000000000000000000000";
  std::ofstream(models.path() / "prepared.json") << receipt.dump(2);
  // A new coordinator over the same models folder, as after a restart. It gets the two speech
  // steps alone, because the other four receipts are still current.
  auto c = coordinator({step({prepared("finalTranscription")}), step({prepared("liveRecording")})});
  open_ten_times(c);
  EXPECT_EQ(opens, 20U);
  // Ten openings and one preparation: the first opening rewrites the receipt and the other nine
  // find it current. The job list is shared with the first coordinator, so its ten openings are in
  // this count too.
  EXPECT_EQ(preparations(), 1U);
  EXPECT_EQ(job_labelled("Prepare on-device models")->status, workflow::jobs::JobStatus::Completed);
  const auto rewritten = models::receipts::read_prepared_receipt(models.path() / "prepared.json");
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->profile, models::receipts::PreparationProfile::current());
  // This coordinator was given no compiled cache, so there is no bundle for the receipt to note.
  EXPECT_FALSE(rewritten->cache_witness.has_value());
}

TEST_F(CoordinatorTest, RecordingWarmUpRunsOnlyOnAnIdleEngine) {
  auto c = coordinator({step({prepared("liveRecording")})});
  c->state().mark_ready(ModelCapability::Transcription);
  {
    // The lease is held until the end of this block. A warm-up asked for meanwhile is skipped and
    // not queued, so no job appears and the preparation stays needed.
    auto busy = c->scheduler().try_idle({std::nullopt, EngineClock::now(), 3, EngineWorkKind::Transcription});
    ASSERT_TRUE(busy.has_value());
    ensure_recording_ready(c);
    EXPECT_TRUE(jobs->list().empty());
    EXPECT_EQ(recording_preparation(*c), domain::recording::LivePreparation::NeedsPreparation);
  }
  ensure_recording_ready(c);
  ASSERT_TRUE(eventually([&] { return recording_preparation(*c) == domain::recording::LivePreparation::Ready; }));
  ASSERT_TRUE(eventually([&] {
    auto job = job_labelled("Prepare live transcription");
    return job && job->status == workflow::jobs::JobStatus::Completed;
  }));
  EXPECT_TRUE(stop_recording_warmup(*c).has_value());
  // The second call has nothing left to stop and must still succeed.
  EXPECT_TRUE(stop_recording_warmup(*c).has_value());
}

TEST_F(CoordinatorTest, QueuedDictationWarmUpIsRetiredByTheDictation) {
  auto c = coordinator({});
  c->state().mark_ready(ModelCapability::Transcription);
  // A warm-up slot whose task has not started preparing.
  auto token = std::make_shared<ChildStopSource>();
  auto cell = std::make_shared<std::atomic<std::uint8_t>>(kWarmupQueued);
  auto number = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The slot is filled by hand so that it stays queued. With a real task the state could move on
  // before the dictation gets to it.
  c->state().with_dictation_warmup([&](auto& slot) { slot = DictationWarmup{token, {}, cell, number}; });
  auto cells = retire_queued_dictation_warmup(*c);
  ASSERT_TRUE(cells.has_value());
  // The cell and the stop token are both checked: the state keeps a task that starts late from
  // preparing, and the token stops one that is already waiting.
  EXPECT_EQ(cells->first->load(), kWarmupRetired);
  EXPECT_TRUE(token->stop_requested());
}

TEST_F(CoordinatorTest, ReleaseWithNothingRunningRenewsTheAbortToken) {
  auto c = coordinator({});
  // Taken before the release, because afterwards the state hands out a new token. The old one must
  // be stopped to end running work and the new one must not be, or the next preparation would be
  // cancelled from the start.
  const auto before = c->state().preparation_abort_token();
  ASSERT_TRUE(provisioning::release_workspace(*c).has_value());
  EXPECT_TRUE(before.stop_requested());
  EXPECT_FALSE(c->state().preparation_abort_token().stop_requested());
  // The release leaves the download paused, even though none was running.
  EXPECT_TRUE(c->state().download_paused());
}

TEST_F(CoordinatorTest, DictationClosedAtOnceSendsOnlyTheStop) {
  const std::string generation = "2f1b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  auto c = coordinator(
      {step({frame("vocabularyReady")}), step({frame("dictationReady", {{"generation", generation}})}),
       step({frame("dictationText", {{"generation", generation}, {"events", json::array()}, {"stopped", true}})})});
  c->state().mark_ready(ModelCapability::Transcription);
  DictationChannel inputs(4);
  // Closed before the dictation starts, so there is no audio at all. The run must still reach
  // ready and then stop in good order.
  inputs.close();
  bool ready = false;
  DictationCallbacks callbacks;
  callbacks.ready = [&] { ready = true; };
  auto dictated = dictate(c, *domain::Uuid::parse(generation), {}, inputs, callbacks, {});
  ASSERT_TRUE(dictated.has_value()) << dictated.error().message();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(stand_in->saw("0 dictation.stop req-4"));
  // Ending a dictation does not unload its models, so the next one can start without loading them.
  EXPECT_TRUE(c->sidecar().dictation_models_are_loaded());
}

TEST_F(CoordinatorTest, DictationStartRefusedWithThePreparationSentence) {
  auto c = coordinator({step({frame("vocabularyReady")}), step({frame("error", {{"message", "no"}})})});
  // The capability is not marked ready yet, so this call is refused before it reaches the worker.
  // Both scripted steps are still there for the second call, which needs them.
  EXPECT_EQ(dictate(c, *domain::Uuid::parse("2f1b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"), {},
                    *std::make_unique<DictationChannel>(1), {}, {})
                .error()
                .message(),
            kModelsNotReady);
  c->state().mark_ready(ModelCapability::Transcription);
  DictationChannel inputs(1);
  auto refused = dictate(c, *domain::Uuid::parse("2f1b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"), {}, inputs, {}, {});
  ASSERT_FALSE(refused.has_value());
  // The worker's own text, "no", does not appear: a refused start is told in a fixed sentence.
  EXPECT_EQ(refused.error().message(), "Dictation couldn't prepare. Try again.");
}

TEST_F(CoordinatorTest, PreemptedChatWaitsAgainAndFinishesOnANewWorker) {
  // Two runs, because the preemption ends the first worker. That one hangs in the middle of
  // generating, so the chat can finish only on the second, which has to load the model again
  // before it answers.
  stand_in.emplace(
      json{{"version", "0.18.3"},
           {"runs", json::array({json::array({step({frame("summaryModelLoaded")}), hang()}),
                                 json::array({step({frame("summaryModelLoaded")}),
                                              step({frame("chat.delta", {{"text", "Hi"}}), chat_done("Hi")})})})}});
  auto state = std::make_shared<ModelCoordinatorState>(models.path(), jobs, events, std::nullopt);
  auto c = ModelCoordinator::create_with(stand_in->client(timer), state);
  std::mutex mutex;
  std::vector<std::string> seen;
  ChatInput input;
  input.messages = json::array({json{{"role", "user"}, {"content", "hello"}}});
  input.cache_key = "chat-1";
  std::optional<Result<ChatResult>> result;
  // The chat blocks until it is finished, so it gets its own thread while the test takes the
  // engine away from it.
  std::jthread chat([&] {
    auto out = coordinated_chat(c, input, {}, [&](const ChatGenerationEvent& event) {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<chat_event::Queued>(event)) seen.push_back("queued");
      if (std::holds_alternative<chat_event::Started>(event)) seen.push_back("started");
    });
    std::lock_guard lock(mutex);
    result.emplace(std::move(out));
  });
  // The recording is asked for only once the worker has the generate request. Earlier, the chat
  // might still be loading or queued, and there would be no generation to interrupt.
  ASSERT_TRUE(eventually([&] { return stand_in->saw("0 chat.generate req-3"); }));
  auto recording =
      c->acquire_work({std::nullopt, EngineClock::now(), 0, EngineWorkKind::LiveTranscription}, {}, [](std::size_t) {});
  ASSERT_TRUE(recording.has_value());
  // The lease is still held here, so the second event is the chat going back into the queue.
  // Releasing before that could let the order checked below go unseen.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() >= 2;
  }));
  recording->release();
  // After the join nothing else writes to result or seen, so both are read without the lock.
  chat.join();
  ASSERT_TRUE(result.has_value() && result->has_value()) << (*result).error().message();
  EXPECT_EQ((*result)->generation.done.text, "Hi");
  // The first start has no "queued" in front because the engine was idle. The chat reports its
  // place in the queue only after losing the engine, then starts afresh.
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "queued", "started"}));
  EXPECT_EQ(stand_in->starts(), 2U);
}

}  // namespace
}  // namespace talvorin::ondevice::engine
