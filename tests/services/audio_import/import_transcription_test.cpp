// An import hands its session to the final transcription: a real encrypted workspace, the real
// encoder worker for the conversion and the scripted engine worker for the transcription.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/audio/probe.hpp"
#include "services/audio_import/import_service.hpp"
#include "services/transcription/transcription_service.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/recording/recording_fixture.hpp"

namespace talvorin::services::audio_import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ondevice::engine::testing::eventually;
using ondevice::engine::testing::frame;
using ondevice::engine::testing::step;
using workflow::jobs::JobRecord;
using workflow::jobs::JobStatus;

json engine_script(int transcriptions = 1) {
  const json measurement{{"preparationMs", 0},     {"lookupMs", 0},        {"ctcMs", 0},
                         {"ctcLoadMs", 0},         {"scoringMs", 0},       {"tokenizerLoads", 0},
                         {"ctcModelLoads", 0},     {"ctcComputations", 0}, {"ctcAudioSeconds", 0},
                         {"ctcEncodedSeconds", 0}, {"ctcAudioFraction", 0}};
  json probabilities = json::array();
  for (int c = 0; c < 8; ++c) probabilities.push_back(c == 0 ? 0.9 : 0.0);
  const json words = json::array({json{{"text", "Welcome"},
                                       {"start", 0.2},
                                       {"end", 0.6},
                                       {"confidence", 0.9},
                                       {"speakerProbabilities", probabilities}}});
  const json run =
      json::array({step({frame("vocabularyReady")}),
                   step({frame("loaded", {{"encoderComputeUnits", "cpuOnly"},
                                          {"liveEncoderComputeUnits", "cpuOnly"},
                                          {"reused", false},
                                          {"asrLoadMs", 3},
                                          {"diarizerLoadMs", 2},
                                          {"computeUnits", "cpuOnly"}})}),
                   step({frame("transcribeResult",
                               {{"vocabulary", measurement},
                                {"words", words},
                                {"speakerTurns", json::array({json{{"channel", 0}, {"start", 0.2}, {"end", 0.6}}})},
                                {"asrMs", 10},
                                {"diarizeMs", 3},
                                {"computeUnits", "cpuAndNeuralEngine"}})})});
  json steps = json::array();
  for (int i = 0; i < transcriptions; ++i) {
    for (const auto& each : run) steps.push_back(each);
  }
  return {{"version", "0.18.3"}, {"runs", json::array({steps})}};
}

class ImportTranscriptionTest : public vault::testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
    stand_in_.emplace(engine_script(3));
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), state);
    transcription::TranscriptionService::Parts transcription_parts{
        vault_, coordinator_, jobs_, nullptr, std::make_shared<transcription::TranscriptEdits>(vault_, nullptr)};
    // A machine with 8 GiB: imports keep at most 128 MiB of audio together.
    transcription_parts.import_profile = ondevice::encoders::AudioImportProfile::for_machine(8ULL << 30, 8);
    transcription_ = transcription::TranscriptionService::create(std::move(transcription_parts));
    ImportService::Parts parts{vault_, jobs_, ondevice::encoders::ImportControl::create(2, false),
                               ondevice::capture::testing::real_worker(), [](bool) {}};
    parts.transcription_ready = [this] {
      return coordinator_->state().require_ready(domain::speech::ModelCapability::Transcription).has_value();
    };
    parts.start_transcription = [this](const std::string& session, RetainedChunks pcm,
                                       std::optional<ondevice::encoders::PcmReservation> reservation) -> Status {
      std::optional<transcription::RetainedPcm> retained;
      if (!pcm.chunks.empty() && reservation) {
        retained = transcription::RetainedPcm{
            std::move(pcm.chunks), std::make_shared<const ondevice::encoders::PcmReservation>(std::move(*reservation))};
      }
      TRY(transcription_->start_with_audio(session, std::move(retained)));
      return {};
    };
    parts.pcm_budget = transcription_->import_pcm_budget();
    imports_ = ImportService::create(std::move(parts));
  }
  void TearDown() override {
    imports_->shutdown();
    EXPECT_TRUE(eventually([&] { return transcription_->running() == 0; }));
    RecordingTest::TearDown();
  }

  static domain::session::CreateSessionInput input() {
    const json client{{"kind", "client"}, {"clientId", vault::testing::kRecClient}};
    json consents = json::array();
    for (const char* scope : {"recording", "transcriptionAndAnalysis"}) {
      consents.push_back({{"participant", {{"kind", "therapist"}}}, {"scope", scope}, {"decision", "granted"}});
      consents.push_back({{"participant", client}, {"scope", scope}, {"decision", "granted"}});
    }
    return domain::session::CreateSessionInput::from_json(json{{"clientId", vault::testing::kRecClient},
                                                               {"audioToken", "6f1c1a52-1d42-4b3e-9a4f-0c0a9e2b7d11"},
                                                               {"type", "Follow-up"},
                                                               {"date", "2026-03-02"},
                                                               {"consents", consents}})
        .value();
  }
  std::optional<JobRecord> job(const std::string& session, workflow::jobs::JobType type) {
    for (const auto& record : jobs_->list()) {
      if (record.kind.session_id == session && record.kind.type == type) return record;
    }
    return std::nullopt;
  }
  std::optional<JobRecord> ended(const std::string& session, workflow::jobs::JobType type) {
    std::optional<JobRecord> found;
    EXPECT_TRUE(eventually([&] {
      found = job(session, type);
      return found && !domain::speech::is_active(found->status);
    }));
    return found;
  }
  std::vector<json> requests(const std::string& type) {
    std::vector<json> out;
    std::ifstream in(stand_in_->folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = json::parse(line);
      if (request.value("type", "") == type) out.push_back(std::move(request));
    }
    return out;
  }

  ondevice::engine::testing::TempFolder home_;
  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::testing::ManualTimer> timer_ =
      std::make_shared<ondevice::engine::testing::ManualTimer>();
  std::optional<ondevice::engine::testing::StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<transcription::TranscriptionService> transcription_;
  std::shared_ptr<ImportService> imports_;
};

TEST_F(ImportTranscriptionTest, AFinishedImportStartsTheSessionsTranscriptionWithItsKeptAudio) {
  coordinator_->state().mark_ready(domain::speech::ModelCapability::Transcription);
  const fs::path path = dir_ / "visit.wav";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "'sine=frequency=440:sample_rate=44100:duration=6' -c:a pcm_s16le '" +
                         path.string() + "'")
                            .c_str()),
            0);
  auto probed = core::audio::probe::probe_audio_file(path);
  ASSERT_TRUE(probed) << probed.error().message();
  auto session = imports_->start(input(), *probed, imports_->encoder_factory(*probed));
  ASSERT_TRUE(session) << session.error().message();

  const auto imported = ended(session->id, workflow::jobs::JobType::AudioImport);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, JobStatus::Completed) << imported->detail;
  const auto transcribed = ended(session->id, workflow::jobs::JobType::Transcription);
  ASSERT_TRUE(transcribed) << "no transcription job followed the import";
  EXPECT_EQ(transcribed->status, JobStatus::Completed) << transcribed->detail;
  EXPECT_EQ(text("SELECT status FROM sessions WHERE id = '" + session->id + "'").value_or("?"), "Needs review");
  // The engine heard the 16 kHz copy kept during the conversion, not the stored audio decoded again.
  std::uint64_t total = 0;
  for (const auto& chunk : requests("audioChunk")) {
    EXPECT_EQ(chunk.at("sampleFormat"), "pcm16");
    total += chunk.at("samples").get<std::uint64_t>();
  }
  EXPECT_NEAR(static_cast<double>(total), 6.0 * 16'000, 2.0);
}

// Three long imports queued for transcription on an 8 GiB machine: the first two keep their
// 16 kHz copy (46.4 MB each), the third would pass the 128 MiB budget and is decoded again.
TEST_F(ImportTranscriptionTest, LongImportsKeepTheirAudioOnlyWithinTheSharedBudget) {
  coordinator_->state().mark_ready(domain::speech::ModelCapability::Transcription);
  // The engine stays busy until every import is done, so each kept copy is still held.
  auto busy = coordinator_->scheduler().try_idle(
      {std::nullopt, ondevice::engine::EngineClock::now(), 0, domain::speech::EngineWorkKind::Transcription});
  ASSERT_TRUE(busy.has_value());
  constexpr int kSeconds = 24 * 60;
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    const fs::path path = dir_ / ("long-" + std::to_string(i) + ".wav");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=300:sample_rate=8000:"
                           "duration=" +
                           std::to_string(kSeconds) + "' -c:a pcm_s16le '" + path.string() + "'")
                              .c_str()),
              0);
    auto probed = core::audio::probe::probe_audio_file(path);
    ASSERT_TRUE(probed) << probed.error().message();
    auto session = imports_->start(input(), *probed, imports_->encoder_factory(*probed));
    ASSERT_TRUE(session) << session.error().message();
    sessions.push_back(session->id);
  }
  const auto& budget = *transcription_->import_pcm_budget();
  const std::uint64_t reservation = 2 * (std::uint64_t{kSeconds} * 16'000 + 160'000);
  for (const auto& session : sessions) {
    const auto imported = ended(session, workflow::jobs::JobType::AudioImport);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, JobStatus::Completed) << imported->detail;
    ASSERT_TRUE(eventually([&] { return job(session, workflow::jobs::JobType::Transcription).has_value(); }));
    EXPECT_LE(budget.used(), budget.limit());
  }
  EXPECT_EQ(budget.limit(), 134'217'728U);
  EXPECT_EQ(budget.used(), 2 * reservation);
  busy->release();

  for (const auto& session : sessions) {
    const auto transcribed = ended(session, workflow::jobs::JobType::Transcription);
    ASSERT_TRUE(transcribed);
    EXPECT_EQ(transcribed->status, JobStatus::Completed) << transcribed->detail;
  }
  EXPECT_TRUE(eventually([&] { return budget.used() == 0; }));
  EXPECT_EQ(budget.peak(), 2 * reservation);
  // What the engine heard, transcription by transcription: two kept copies, one decoded again.
  std::vector<std::pair<std::string, std::uint64_t>> heard;
  std::ifstream in(stand_in_->folder() / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    const auto request = json::parse(line);
    if (request.value("type", "") == "transcribeBegin") heard.emplace_back("", 0);
    if (request.value("type", "") == "audioChunk" && !heard.empty()) {
      heard.back().first = request.at("sampleFormat").get<std::string>();
      heard.back().second += request.at("samples").get<std::uint64_t>();
    }
  }
  ASSERT_EQ(heard.size(), 3U);
  std::vector<std::string> formats;
  for (const auto& [format, samples] : heard) {
    formats.push_back(format);
    EXPECT_NEAR(static_cast<double>(samples), kSeconds * 16'000.0, 16'000.0);
  }
  std::sort(formats.begin(), formats.end());
  EXPECT_EQ(formats, (std::vector<std::string>{"float32", "pcm16", "pcm16"}));
}

TEST_F(ImportTranscriptionTest, WithoutTheTranscriptionModelsTheImportEndsAudioReadyAndNothingIsSent) {
  const fs::path path = dir_ / "later.wav";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                         "'sine=frequency=440:sample_rate=48000:duration=3' -c:a pcm_s16le '" +
                         path.string() + "'")
                            .c_str()),
            0);
  auto probed = core::audio::probe::probe_audio_file(path);
  ASSERT_TRUE(probed) << probed.error().message();
  auto session = imports_->start(input(), *probed, imports_->encoder_factory(*probed));
  ASSERT_TRUE(session) << session.error().message();
  const auto imported = ended(session->id, workflow::jobs::JobType::AudioImport);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, JobStatus::Completed) << imported->detail;
  EXPECT_FALSE(job(session->id, workflow::jobs::JobType::Transcription));
  EXPECT_EQ(text("SELECT status FROM sessions WHERE id = '" + session->id + "'").value_or("?"), "Audio ready");
  EXPECT_TRUE(requests("transcribeBegin").empty());
}

}  // namespace
}  // namespace talvorin::services::audio_import
