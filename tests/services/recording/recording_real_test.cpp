// The recording service on the real stack: `talvorin-speech --capture` recording from a
// private sound server's test microphone that hears a known tone, real vault files, FFmpeg
// decoding the stored audio. Faults during a recording (the capture worker killed, the source
// unloaded, a lock, consent withdrawn) each end as the clinician expects; the worker finds the
// session's sound server the way a desktop announces it; and the crash test: the desktop side
// killed with SIGKILL at many points while recording, each next open marking the session
// interrupted with every checkpointed byte kept, the kept audio decoding to its stored figures.
#include <cmath>
#include <functional>
#include <optional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/child_process.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/recording/recording_service.hpp"
#include "services/recording/vault_audio_writer.hpp"
#include "services/session_consent/session_consent_service.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "tests/services/recording/recording_fixture.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/wav_file.hpp"
#include "vault/consent/consent.hpp"
#include "vault/recording/recording_sessions.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::services::recording {
namespace {

namespace fs = std::filesystem;
using domain::recording::RecordingPhase;
using domain::session::SessionStatusLabel;
namespace dc = domain::consent;
using ondevice::capture::testing::wait_until;
using testing::Workspace;

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

using test_support::ScopedEnvironment;

// How the capture worker finds the private sound server: through the client configuration
// in the HOME it is given, or only through what the session's environment announces.
enum class ServerRoute { ClientConfiguration, SessionEnvironment };

// A test microphone on the private sound server: a null sink playing a 440 Hz tone and a
// source that hears it.
class TestMicrophone {
 public:
  explicit TestMicrophone(ServerRoute route = ServerRoute::ClientConfiguration) {
    const char* server = std::getenv("PULSE_SERVER");
    if (std::getenv("TALVORIN_TEST_PULSE") == nullptr || server == nullptr) return;
    home_ = vault::testing::fresh_dir("home");
    fs::create_directories(home_ / ".config/pulse");
    // Never start a sound server of its own, whatever the route.
    std::ofstream conf(home_ / ".config/pulse/client.conf");
    if (route == ServerRoute::ClientConfiguration) conf << "default-server = " << server << "\n";
    conf << "autospawn = no\n";
    conf.close();
    ::setenv("HOME", home_.c_str(), 1);
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter()++);
    sink_ = "rec_sink_" + tag;
    source_ = "rec_mic_" + tag;
    sink_module_ = shell("pactl load-module module-null-sink sink_name=" + sink_ + " rate=48000 channels=1");
    plug();
    write_tone(home_ / "tone.wav");
    ::talvorin::platform::process::SpawnOptions play;
    play.program = "/bin/sh";
    play.args = {"-c",
                 "while :; do paplay --device=" + sink_ + " '" + (home_ / "tone.wav").string() + "' || exit 1; done"};
    auto player = ::talvorin::platform::process::ChildProcess::spawn(play);
    if (player) player_.emplace(std::move(*player));
  }
  ~TestMicrophone() {
    if (player_) ::kill(-player_->pid(), SIGKILL);
    player_.reset();
    unplug();
    if (!sink_module_.empty()) (void)shell("pactl unload-module " + sink_module_);
    if (!home_.empty()) {
      std::error_code ignored;
      fs::remove_all(home_, ignored);
    }
  }
  bool available() const { return !sink_module_.empty() && !source_module_.empty() && player_.has_value(); }
  void plug() {
    source_module_ =
        shell("pactl load-module module-remap-source source_name=" + source_ + " master=" + sink_ +
              ".monitor rate=48000 channels=1 source_properties=device.description=TalvorinTestMicrophone");
  }
  void unplug() {
    if (!source_module_.empty()) (void)shell("pactl unload-module " + source_module_);
    source_module_.clear();
  }
  // The device id the worker lists for this source.
  std::string device_id(ondevice::capture::CaptureClient& client) {
    auto inputs = client.request(ondevice::worker_codec::request::ListInputs{});
    if (!inputs) return {};
    const auto* list = std::get_if<ondevice::worker_codec::response::InputDevices>(&*inputs);
    if (list == nullptr) return {};
    for (const auto& input : list->inputs)
      if (input.id.find(source_) != std::string::npos || input.name == "TalvorinTestMicrophone") return input.id;
    return {};
  }
  const fs::path& home() const { return home_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static void write_tone(const fs::path& path) {
    const std::uint32_t rate = 48'000;
    std::vector<std::int16_t> samples(rate * 20);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] =
          talvorin::test_support::pcm16(0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
    }
    talvorin::test_support::write_wav16(path, rate, samples);
  }
  fs::path home_;
  std::string sink_, source_, sink_module_, source_module_;
  std::optional<::talvorin::platform::process::ChildProcess> player_;
};

std::shared_ptr<RecordingService> make_service(const std::shared_ptr<vault::Vault>& vault) {
  RecordingService::Parts parts;
  parts.vault = vault;
  parts.admission = microphone::MicrophoneAdmission::create();
  parts.imports = ondevice::encoders::ImportControl::create(1, false);
  parts.worker = ondevice::capture::testing::real_worker();
  parts.writer = vault_audio_writer();
  return RecordingService::create(std::move(parts));
}

struct StoredMedia {
  std::string media_id;
  std::int64_t byte_len = 0;
  std::int64_t pcm_frames = 0;
  std::int64_t encoder_delay = 0;
  std::int64_t chunks = 0;
  std::vector<std::uint8_t> bytes;
};

std::optional<StoredMedia> stored_media(vault::Vault& vault, const std::string& session_id) {
  auto media = vault.with_connection([&](vault::Connection& db) -> Result<std::optional<StoredMedia>> {
    StoredMedia out;
    auto stmt = db.prepare_or_error(
        "SELECT m.byte_len, m.pcm_frames, m.encoder_delay_frames, m.id FROM media_objects m JOIN sessions s ON "
        "s.media_id = m.id WHERE s.id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, session_id);
    if (!stmt->next_row().value_or(false)) return std::optional<StoredMedia>{};
    out.byte_len = stmt->integer(0);
    out.pcm_frames = stmt->integer(1);
    out.encoder_delay = stmt->integer(2);
    out.media_id = stmt->text(3);
    auto chunks = db.prepare_or_error("SELECT data FROM media_chunks WHERE media_id = ?1 ORDER BY chunk_index");
    if (!chunks) return std::unexpected(chunks.error());
    chunks->bind(1, out.media_id);
    while (chunks->next_row().value_or(false)) {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(chunks->handle(), 0));
      out.bytes.insert(out.bytes.end(), data, data + sqlite3_column_bytes(chunks->handle(), 0));
      ++out.chunks;
    }
    out.bytes.resize(std::min<std::size_t>(out.bytes.size(), static_cast<std::size_t>(out.byte_len)));
    return std::optional<StoredMedia>(std::move(out));
  });
  EXPECT_TRUE(media.has_value());
  return media.value_or(std::nullopt);
}

std::int64_t chunk_rows(vault::Vault& vault, const std::string& media_id) {
  auto count = vault.with_connection([&](vault::Connection& db) -> Result<std::int64_t> {
    auto stmt = db.prepare_or_error("SELECT COUNT(*) FROM media_chunks WHERE media_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, media_id);
    if (!stmt->next_row().value_or(false)) return std::unexpected(WorkspaceError::not_found("no count"));
    return stmt->integer(0);
  });
  EXPECT_TRUE(count.has_value());
  return count.value_or(-1);
}

// Frames FFmpeg decodes from ADTS bytes. Raw ADTS carries no priming information, so these
// include the encoder's delay at the start.
std::uint64_t decoded_frames(const std::vector<std::uint8_t>& bytes, const fs::path& dir) {
  const auto file = dir / "stored.aac";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto size =
      shell("ffmpeg -v error -f aac -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 - 2>/dev/null | wc -c");
  return std::stoull(size.empty() ? "0" : size) / 4;
}

// Where a finished recording's figures come from: decoding the stored audio (keeping an
// interrupted one, or a finish after the capture stream was lost) or the live audio the
// recording retained (a finish that stopped the capture).
enum class FiguresFrom { StoredAudio, LiveAudio };

// A finished recording is playable: its stored figures are those of its audio as FFmpeg
// decodes it, less the encoder's priming. Figures taken from the live audio may stop short of
// the decoded stream by the padding of its last packet, never more.
void expect_playable(vault::Vault& vault, const std::string& session_id, const fs::path& dir, FiguresFrom from,
                     std::int64_t durable) {
  auto session = vault::sessions::get_session(vault, session_id);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->status, SessionStatusLabel::AudioReady);
  const auto media = stored_media(vault, session_id);
  ASSERT_TRUE(media);
  EXPECT_GE(media->byte_len, durable);
  EXPECT_GT(media->encoder_delay, 0);
  const auto playable = static_cast<std::int64_t>(decoded_frames(media->bytes, dir)) - media->encoder_delay;
  if (from == FiguresFrom::StoredAudio) {
    EXPECT_EQ(media->pcm_frames, playable);
  } else {
    EXPECT_LE(media->pcm_frames, playable);
    EXPECT_GT(media->pcm_frames, playable - 1'024);
  }
  EXPECT_EQ(session->duration_seconds, (media->pcm_frames + 47'999) / 48'000);
}

// How a recording reaches the checkpoint the page reports as "saved". A pause (the clinician's,
// or the service's own after the capture stream failed, as an overloaded machine can make it)
// stores the partial chunk, so "saved" does not mean a full chunk is stored.
enum class Checkpoint { FirstChunk, PauseBeforeFirstChunk };

class RealRecordingTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!mic_.available()) GTEST_SKIP() << "no test sound server";
    workspace_ = Workspace::open(vault::testing::fresh_dir("real-recording"));
    client_id_ = workspace_.add_client();
  }
  void TearDown() override {
    if (service_) service_->shutdown();
    service_.reset();
    if (workspace_.vault) workspace_.vault.reset();
    if (!workspace_.dir.empty()) fs::remove_all(workspace_.dir);
  }
  // A recording of the test microphone that has reached its first checkpoint: its first full
  // chunk (about eight seconds of audio), or, when it is paused first, the pause's flush of the
  // partial chunk. Either way `durable_` is what the vault held once the page was told "saved".
  std::string record_until_checkpoint(Checkpoint by = Checkpoint::FirstChunk) {
    service_ = make_service(workspace_.vault);
    const std::string device = mic_.device_id(*service_->capture());
    EXPECT_FALSE(device.empty());
    auto session = service_->start(testing::start_input(client_id_, true, device));
    EXPECT_TRUE(session) << session.error().message();
    if (!session) return {};
    EXPECT_EQ(service_->snapshot().phase, RecordingPhase::Recording);
    if (by == Checkpoint::PauseBeforeFirstChunk) {
      EXPECT_TRUE(wait_until([&] { return service_->snapshot().duration_seconds >= 2; }));
      EXPECT_TRUE(service_->pause());
    }
    EXPECT_TRUE(wait_until([&] { return service_->snapshot().saved_at.has_value(); }));
    const auto media = stored_media(*workspace_.vault, session->id);
    EXPECT_TRUE(media);
    if (media) durable_ = media->byte_len;
    if (by == Checkpoint::PauseBeforeFirstChunk) {
      EXPECT_GT(durable_, 0);
      EXPECT_LT(durable_, 65'536);
    }
    return session->id;
  }
  void kill_capture_worker() {
    const auto pid = service_->capture()->child_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] {
      const auto s = service_->snapshot();
      return s.capture_stopped && s.phase == RecordingPhase::Paused;
    }));
    EXPECT_EQ(service_->snapshot().error, "Recording stopped. Finish to keep the saved audio.");
  }
  // The application quits mid-recording and opens the workspace again.
  // The service's own threads may still be ending after shutdown (as they would while the
  // process exits); the next open waits until the last of them has let the old vault go.
  void quit_and_reopen() {
    service_->shutdown();
    service_.reset();
    const fs::path dir = workspace_.dir;
    std::weak_ptr<vault::Vault> old = workspace_.vault;
    workspace_.vault.reset();
    ASSERT_TRUE(wait_until([&] { return old.expired(); }));
    workspace_ = Workspace::open(dir);
  }

  TestMicrophone mic_;
  Workspace workspace_;
  std::string client_id_;
  std::shared_ptr<RecordingService> service_;
  std::int64_t durable_ = 0;
};

// What happens to a running recording, and whether its audio is kept in the end (finished
// into "Audio ready") or thrown away with its session.
struct FaultCase {
  const char* name;
  std::function<void(RealRecordingTest&, const std::string& session_id)> trigger;
  std::optional<FiguresFrom> kept;  // none: thrown away
  Checkpoint checkpoint = Checkpoint::FirstChunk;
};

class RecordingFaultTest : public RealRecordingTest, public ::testing::WithParamInterface<FaultCase> {};

void source_unloaded(RealRecordingTest& t, const std::string&) {
  t.mic_.unplug();
  ASSERT_TRUE(wait_until([&] { return t.service_->snapshot().phase == RecordingPhase::Paused; }));
  const auto paused = t.service_->snapshot();
  EXPECT_TRUE(paused.device_lost || paused.error.has_value());
}

void capture_worker_killed(RealRecordingTest& t, const std::string&) { t.kill_capture_worker(); }

// The page cannot discard a recording still in progress; once the application has quit and
// the next open found it interrupted, discarding deletes the session with its audio.
void capture_worker_killed_then_discarded(RealRecordingTest& t, const std::string& session_id) {
  t.kill_capture_worker();
  auto refused = vault::recording::discard_recording(*t.workspace_.vault, session_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Only an interrupted recording can be discarded here.");
  t.quit_and_reopen();
  auto reopened = vault::sessions::get_session(*t.workspace_.vault, session_id);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->status, SessionStatusLabel::RecordingInterrupted);
  const auto media = stored_media(*t.workspace_.vault, session_id);
  ASSERT_TRUE(media);
  EXPECT_GE(media->byte_len, t.durable_);
  ASSERT_TRUE(vault::recording::discard_recording(*t.workspace_.vault, session_id));
  EXPECT_FALSE(vault::sessions::get_session(*t.workspace_.vault, session_id));
  EXPECT_FALSE(stored_media(*t.workspace_.vault, session_id));
  EXPECT_EQ(chunk_rows(*t.workspace_.vault, media->media_id), 0);
}

// A lock is refused while recording and leaves the recording running: the next checkpoint
// still arrives.
void workspace_locked(RealRecordingTest& t, const std::string&) {
  const auto before = t.service_->snapshot().saved_at;
  auto lock = t.service_->prepare_workspace_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(lock.error().message(), "Finish the recording before locking Talvorin.");
  ASSERT_TRUE(wait_until([&] {
    const auto s = t.service_->snapshot();
    return s.phase == RecordingPhase::Recording && s.saved_at != before;
  }));
  EXPECT_FALSE(t.service_->snapshot().error);
}

// Withdrawing the client's recording and analysis consent finishes the recording before
// the change is stored and cancels the session's jobs.
void consent_withdrawn(RealRecordingTest& t, const std::string& session_id) {
  auto events = std::make_shared<workflow::events::WorkspaceEvents>();
  auto jobs = workflow::jobs::JobManager::create(events);
  const auto job = jobs->create_with_speaker(workflow::jobs::JobKind::mood_analysis(session_id), "Mood", std::nullopt);
  auto consent = session_consent::SessionConsentService::create(
      t.workspace_.vault, t.service_, {[&](const std::string& id) { jobs->cancel_clinical_session(id); }, nullptr});
  const auto current = vault::consent::session_consent(*t.workspace_.vault, session_id);
  ASSERT_TRUE(current);
  const auto client = dc::ConsentParticipant::client(t.client_id_);
  auto stored = consent->set({session_id,
                              current->revision,
                              {{client, dc::ConsentScope::Recording, dc::ConsentDecision::Withdrawn},
                               {client, dc::ConsentScope::TranscriptionAndAnalysis, dc::ConsentDecision::Withdrawn}}});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(t.service_->snapshot().phase, RecordingPhase::Idle);
  EXPECT_FALSE(t.service_->snapshot().error);
  auto session = vault::sessions::get_session(*t.workspace_.vault, session_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, SessionStatusLabel::AudioReady);
  const auto record = jobs->get(job.id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, workflow::jobs::JobStatus::Cancelled);
}

const FaultCase kFaults[] = {
    {"CaptureWorkerKilledThenFinished", capture_worker_killed, FiguresFrom::StoredAudio},
    {"CaptureWorkerKilledThenDiscarded", capture_worker_killed_then_discarded, std::nullopt},
    {"SourceUnloaded", source_unloaded, FiguresFrom::LiveAudio},
    {"WorkspaceLocked", workspace_locked, FiguresFrom::LiveAudio},
    {"ConsentWithdrawn", consent_withdrawn, FiguresFrom::LiveAudio},
    {"PausedThenConsentWithdrawn", consent_withdrawn, FiguresFrom::LiveAudio, Checkpoint::PauseBeforeFirstChunk},
};

TEST_P(RecordingFaultTest, EndsAsTheClinicianExpects) {
  const std::string session_id = record_until_checkpoint(GetParam().checkpoint);
  ASSERT_FALSE(session_id.empty());
  GetParam().trigger(*this, session_id);
  if (HasFatalFailure()) return;
  if (!GetParam().kept) return;
  // Finishing (again, after a consent withdrawal finished it) gives the finished session.
  auto finished = service_->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->id, session_id);
  EXPECT_EQ(service_->snapshot().phase, RecordingPhase::Idle);
  expect_playable(*workspace_.vault, session_id, workspace_.dir, *GetParam().kept, durable_);
}

INSTANTIATE_TEST_SUITE_P(Faults, RecordingFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// The capture worker gets a cleared environment; on a desktop it finds the session's sound
// server only through the runtime folder or the server address the session announces.
TEST(SoundServerRoute, TheCaptureWorkerReachesTheSessionsSoundServer) {
  TestMicrophone mic(ServerRoute::SessionEnvironment);
  if (!mic.available()) GTEST_SKIP() << "no test sound server";
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR") == nullptr ? "" : std::getenv("XDG_RUNTIME_DIR");
  const std::string server = std::getenv("PULSE_SERVER");
  ASSERT_TRUE(fs::exists(fs::path(runtime) / "pulse/native")) << "the test sound server listens in the runtime folder";
  struct Case {
    const char* name;
    std::optional<std::string> runtime, server;
    bool reaches;
  };
  const Case cases[] = {
      {"runtime folder", runtime, std::nullopt, true},
      {"server address", std::nullopt, server, true},
      {"neither", std::nullopt, std::nullopt, false},
  };
  auto workspace = Workspace::open(vault::testing::fresh_dir("sound-server-route"));
  const std::string client_id = workspace.add_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = make_service(workspace.vault);
    std::string device;
    {
      // The worker starts with the first request and keeps the environment it started with.
      ScopedEnvironment environment{{"XDG_RUNTIME_DIR", c.runtime}, {"PULSE_SERVER", c.server}};
      device = mic.device_id(*service->capture());
    }
    EXPECT_EQ(!device.empty(), c.reaches);
    if (c.reaches && !device.empty()) {
      auto session = service->start(testing::start_input(client_id, false, device));
      ASSERT_TRUE(session) << session.error().message();
      // The tone reaches the recording, for a second at least so that there is audio to keep.
      ASSERT_TRUE(wait_until([&] {
        const auto s = service->snapshot();
        return s.level > 0.0F && s.duration_seconds >= 1.0;
      }));
      auto finished = service->finish(false);
      ASSERT_TRUE(finished) << finished.error().message();
      EXPECT_EQ(finished->status, SessionStatusLabel::AudioReady);
    }
    service->shutdown();
  }
  workspace.vault.reset();
  fs::remove_all(workspace.dir);
}

// The desktop side in a process of its own: records until it is killed, printing the durable
// byte count after every checkpoint.
TEST(RecordingChild, RecordsUntilKilled) {
  const char* folder = std::getenv("TALVORIN_RECORDING_CHILD");
  if (folder == nullptr) GTEST_SKIP() << "run by the crash test";
  auto workspace = Workspace::open(folder);
  auto sessions = vault::sessions::list_sessions(*workspace.vault);
  ASSERT_TRUE(sessions);
  std::string client_id;
  if (sessions->empty()) {
    client_id = workspace.add_client();
  } else {
    client_id = sessions->front().client_id;
  }
  auto service = make_service(workspace.vault);
  auto session = service->start(testing::start_input(client_id, true, std::getenv("TALVORIN_RECORDING_DEVICE")));
  ASSERT_TRUE(session) << session.error().message();
  std::cout << "session " << session->id << std::endl;
  std::optional<std::string> last;
  for (;;) {
    // A checkpoint needs a full chunk of encoded audio, which real-time capture on a busy machine can
    // take well beyond the usual patience to fill.
    ASSERT_TRUE(wait_until([&] { return service->snapshot().saved_at != last; }, std::chrono::minutes(2)));
    last = service->snapshot().saved_at;
    const auto media = workspace.vault->with_connection([&](vault::Connection& db) -> Result<std::int64_t> {
      auto stmt = db.prepare_or_error(
          "SELECT m.byte_len FROM media_objects m JOIN sessions s ON s.media_id = m.id WHERE s.id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind(1, session->id);
      if (!stmt->next_row().value_or(false)) return std::unexpected(WorkspaceError::not_found("no media"));
      return stmt->integer(0);
    });
    if (media) std::cout << "durable " << *media << std::endl;
  }
}

TEST_F(RealRecordingTest, KilledAtManyPointsEveryCheckpointSurvives) {
  const fs::path folder = workspace_.dir;
  workspace_.vault.reset();  // the children open the workspace themselves
  std::string device;
  {
    auto probe = make_service(Workspace::open(folder).vault);
    device = mic_.device_id(*probe->capture());
    probe->shutdown();
  }
  ASSERT_FALSE(device.empty());
  std::mt19937 random(20261216);
  constexpr int kKills = 4;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const int checkpoints_before_kill = 1 + static_cast<int>(random() % 2);
    const auto extra = std::chrono::milliseconds(random() % 6'000);

    ::talvorin::platform::process::SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe");
    options.args = {"--gtest_filter=RecordingChild.RecordsUntilKilled"};
    options.environment = {{"TALVORIN_RECORDING_CHILD", folder.string()}, {"TALVORIN_RECORDING_DEVICE", device}};
    auto child = ::talvorin::platform::process::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    child->close_stdin();
    std::string session_id;
    std::int64_t durable = 0;
    int seen = 0;
    std::string line;
    std::string output;
    char c = 0;
    while (seen < checkpoints_before_kill && ::talvorin::platform::process::read_exact(child->stdout_fd(), &c, 1)) {
      output += c;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("session ", 0) == 0) session_id = line.substr(8);
      if (line.rfind("durable ", 0) == 0) {
        durable = std::stoll(line.substr(8));
        ++seen;
      }
      line.clear();
    }
    ASSERT_EQ(seen, checkpoints_before_kill) << "the recording process ended early:\n" << output;
    // Somewhere between checkpoints: a chunk may be half written when the process dies.
    std::this_thread::sleep_for(extra);
    child->kill();
    child->wait();
    { auto ended = std::move(*child); }

    auto reopened = Workspace::open(folder);
    auto record = vault::sessions::get_session(*reopened.vault, session_id);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->status, SessionStatusLabel::RecordingInterrupted);
    auto service = make_service(reopened.vault);
    auto kept = service->keep(session_id);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->status, SessionStatusLabel::AudioReady);
    // Every checkpointed byte is kept; a packet cut off by the kill is not counted.
    expect_playable(*reopened.vault, session_id, folder, FiguresFrom::StoredAudio, durable);
    service->shutdown();
  }
}

}  // namespace
}  // namespace talvorin::services::recording
