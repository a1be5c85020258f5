/*
 * Exercises the on-device model state shared by a coordinator, the paths and fingerprints worked
 * out for each model, and the check of the host computer. The fixture builds one event hub and a
 * job manager on top of it, and each state under test is given both. Tests then act on the state
 * and look at the result from outside: by flushing the hub and counting event names, or by looking
 * a job up in the manager. The path and host tests need no fixture, because they pass fixed inputs
 * to free functions.
 */
#include "ondevice/engine/model_state.hpp"

#include <gtest/gtest.h>

#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/model_paths.hpp"

namespace talvorin::ondevice::engine {
namespace {

using domain::speech::ModelDownloading;
using domain::speech::ModelFailed;

// Keeps just the event names, in the order sent, since the tests count events and never look at
// their payloads.
class NameSink : public workflow::events::EventSink {
 public:
  void emit(std::string_view name, workflow::events::WorkspaceEvent) override { names.emplace_back(name); }
  std::vector<std::string> names;
};

class ModelStateTest : public ::testing::Test {
 protected:
  // Must stay declared above jobs: members are initialised in declaration order, and the job
  // manager is created from this hub.
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);

  // How many model-status events one flush sends (0 or 1).
  int model_events() {
    // A new sink for each call, so the count covers this flush alone and not earlier ones.
    NameSink sink;
    workflow::events::EventSources sources{[] { return nlohmann::ordered_json(); },
                                           [] { return nlohmann::ordered_json::array(); },
                                           [] { return nlohmann::ordered_json::object(); }};
    events->flush(sink, sources);
    return static_cast<int>(std::ranges::count(sink.names, std::string("model-status-changed")));
  }
};

TEST_F(ModelStateTest, UnsupportedHostRefusesWithItsReason) {
  // The last argument is the host's refusal reason. When it is set, require_ready returns that
  // text word for word; with nullopt the refusal is kModelsNotReady instead.
  ModelCoordinatorState state("/nonexistent", jobs, events, "This computer cannot run transcription.");
  const auto refused = state.require_ready(ModelCapability::Summary);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::ModelUnavailable);
  EXPECT_EQ(refused.error().message(), "This computer cannot run transcription.");

  ModelCoordinatorState supported("/nonexistent", jobs, events, std::nullopt);
  EXPECT_EQ(supported.require_ready(ModelCapability::Summary).error().message(), kModelsNotReady);
  // Readiness is held per capability, so marking Summary leaves Transcription refused.
  supported.mark_ready(ModelCapability::Summary);
  EXPECT_TRUE(supported.require_ready(ModelCapability::Summary).has_value());
  EXPECT_FALSE(supported.require_ready(ModelCapability::Transcription).has_value());
}

TEST_F(ModelStateTest, AnnouncesOnlyRealStateChanges) {
  ModelCoordinatorState state("/m", jobs, events, std::nullopt);
  // Drains anything pending from construction, so that the first step counts only its own event.
  model_events();
  struct Step {
    const char* name;
    ModelState next;
    int want;
  };
  // The steps run in order on one state, and each is compared with the one before it. Going from
  // 10 to 11 bytes of 20 announces, repeating 10 of 20 does not, and a failure with the same
  // message still announces when its second field flips.
  const Step steps[] = {
      {"first download figure", ModelDownloading{10, 20}, 1},
      {"same figures", ModelDownloading{10, 20}, 0},
      {"one more byte", ModelDownloading{11, 20}, 1},
      {"failed", ModelFailed{"x", true}, 1},
      {"same failure", ModelFailed{"x", true}, 0},
      {"same message, other retryable", ModelFailed{"x", false}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    state.set_state(step.next);
    EXPECT_EQ(model_events(), step.want);
  }
  state.mark_ready(ModelCapability::Summary);
  EXPECT_EQ(model_events(), 1);
  // Unlike set_state with an equal value, a second mark_ready for the same capability sends an
  // event again.
  state.mark_ready(ModelCapability::Summary);
  EXPECT_EQ(model_events(), 1);
}

TEST_F(ModelStateTest, StatusListsTheWholeManifest) {
  ModelCoordinatorState state("/m", jobs, events, std::nullopt);
  state.mark_ready(ModelCapability::VoiceRecognition);
  const auto status = state.status();
  // An assertion that ends the test, because the indexing below needs at least six entries.
  ASSERT_EQ(status.models.size(), 8U);
  EXPECT_EQ(status.models[0].name, "Transcription model");
  EXPECT_EQ(status.models[5].total_bytes, 2'740'937'888U);
  EXPECT_EQ(status.total_bytes, models::pack_total_bytes());
  EXPECT_TRUE(status.capabilities.voice_recognition);
  EXPECT_FALSE(status.capabilities.transcription);
  // Adds up the manifest independently, so the pack total cannot drift from its entries.
  std::uint64_t sum = 0;
  for (const auto& entry : models::manifest()) sum += entry.total_bytes;
  EXPECT_EQ(sum, models::pack_total_bytes());
}

TEST_F(ModelStateTest, BeginJobKeepsRunningJobAndRestartsEndedOne) {
  ModelCoordinatorState state("/m", jobs, events, std::nullopt);
  const auto first = state.begin_job(workflow::jobs::JobKind::model_download());
  EXPECT_EQ(jobs->get(first.id())->label, "Download on-device models");
  EXPECT_EQ(state.begin_job(workflow::jobs::JobKind::model_download()).id(), first.id());

  // The job is still running, so this is another handle to it, and finishing through it ends the
  // job that first refers to.
  auto running = state.begin_job(workflow::jobs::JobKind::model_download());
  running.finish_with(workflow::jobs::JobStatus::Failed, "x", "x");
  // An ended job restarts under its old id with a new generation, so the generation is what tells
  // a handle of the ended run from one of the new run.
  const auto restarted = state.begin_job(workflow::jobs::JobKind::model_download());
  EXPECT_EQ(restarted.id(), first.id());
  EXPECT_NE(restarted.generation(), first.generation());

  const auto preparation = state.begin_job(workflow::jobs::JobKind::model_preparation());
  EXPECT_NE(preparation.id(), first.id());
  EXPECT_EQ(jobs->get(preparation.id())->label, "Prepare on-device models");
}

TEST_F(ModelStateTest, PauseWithoutRunOnlySetsFlagAndCancelsRepair) {
  ModelCoordinatorState state("/m", jobs, events, std::nullopt);
  // The repair's stop source hangs below the preparation token. Pausing stops the repair alone,
  // and the parent token must remain unstopped.
  auto repair = std::make_shared<ChildStopSource>(state.preparation_abort_token());
  state.with_cache_repair([&](auto& slot) { slot = CacheRepairTask{repair, {}, {}}; });
  state.pause_download();
  EXPECT_TRUE(state.download_paused());
  EXPECT_TRUE(repair->stop_requested());
  EXPECT_FALSE(state.workspace_busy());
  EXPECT_FALSE(state.preparation_abort_token().stop_requested());

  state.cancel_preparation_for_workspace_release();
  EXPECT_TRUE(state.preparation_abort_token().stop_requested());
  // After a release the token stays stopped until this call, so it has to come before any new
  // preparation.
  state.renew_preparation_abort();
  EXPECT_FALSE(state.preparation_abort_token().stop_requested());
}

TEST(ModelPathsTest, FoldersAndExecutionSettings) {
  const std::filesystem::path models = "/data/models";
  const auto paths = models::model_paths(models);
  // A model folder is the root, the model's name and then its revision, which keeps two revisions
  // apart on disk.
  EXPECT_EQ(paths.asr_dir, "/data/models/parakeet-tdt-0.6b-v3/35156454d1a39de06863303dd209fd2bed6ee079");
  EXPECT_EQ(paths.live_asr_dir, paths.asr_dir);
  EXPECT_EQ(paths.diarizer_dir,
            "/data/models/campplus-speaker/" + models::manifest_entry(models::kVoiceId).installation_revision());
  EXPECT_EQ(paths.diarizer_component, "campplus.gguf");
  EXPECT_EQ(paths.diarizer_preset, "vad-campp-ahc-v1");
  // The voice-activity model is a download of its own, in its own folder.
  EXPECT_EQ(paths.voice_activity_dir, "/data/models/silero-vad-v6.2.0/9ffd54a1e1ee413ddf265af9913beaf518d1639b");
  EXPECT_EQ(paths.asr_parallel_chunks, 8U);
  EXPECT_EQ(paths.compute_units, worker_codec::ComputeUnits::CpuOnly);
  EXPECT_EQ(paths.encoder_compute_units, worker_codec::ComputeUnits::CpuOnly);
  EXPECT_EQ(paths.live_encoder_compute_units, worker_codec::ComputeUnits::CpuOnly);
  EXPECT_EQ(models::emotion_paths(models).compute_units, worker_codec::ComputeUnits::CpuOnly);
  EXPECT_EQ(models::emotion_paths(models).model_dir,
            "/data/models/roberta-go-emotions/d75048347613a25d77de8cf6412eaae9fa7b26be");
  const auto knowledge = models::knowledge_paths(models, "/app/binaries/kernels");
  EXPECT_EQ(knowledge.kernel_library, "/app/binaries/kernels");
  EXPECT_EQ(knowledge.model_fingerprint.size(), 64U);
  EXPECT_NE(knowledge.model_fingerprint, models::reranker_paths(models, "/x").model_fingerprint);
  EXPECT_EQ(models::voice_paths(models).model_fingerprint, models::voice_fingerprint());

  // The byte FF can never occur in UTF-8. It comes out as U+FFFD, the bytes EF BF BD, so the path
  // text stays valid UTF-8.
  const auto odd = models::model_paths(std::filesystem::path("/data/m\xFF"));
  EXPECT_TRUE(odd.asr_dir.starts_with("/data/m\xEF\xBF\xBD/"));
}

}  // namespace
}  // namespace talvorin::ondevice::engine

namespace talvorin::ondevice::engine {
namespace {

TEST(HostCheck, OnlyLinuxOnX86_64WithAvx2RunsOnDeviceWork) {
  // Rows two to four each break exactly one of the three conditions, which shows that every one of
  // them is required.
  const std::pair<HostFacts, bool> cases[] = {
      {{"Linux", "x86_64", true}, true},
      {{"Linux", "x86_64", false}, false},
      {{"Linux", "aarch64", true}, false},
      {{"Darwin", "x86_64", true}, false},
      {{"", "", false}, false},
  };
  for (const auto& [facts, supported] : cases) {
    SCOPED_TRACE(facts.system + "/" + facts.machine + (facts.avx2 ? "+avx2" : ""));
    const auto refusal = host_check(facts);
    // host_check returns the refusal text, so an empty optional means the host is supported.
    EXPECT_EQ(!refusal.has_value(), supported);
    if (refusal) {
      EXPECT_EQ(*refusal, "On-device work needs a 64-bit Intel or AMD computer running Linux with AVX2.");
    }
  }
  // This build machine is one.
  EXPECT_FALSE(check_host_platform().has_value());
}

}  // namespace
}  // namespace talvorin::ondevice::engine
