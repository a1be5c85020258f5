// The recording service on the real stack: `talvorin-speech --capture` recording from a
// private sound server's test microphone that hears a known tone, real vault files, FFmpeg
// decoding the stored audio. Includes the crash test: the desktop side killed with SIGKILL at
// many points while recording; each next start marks the session interrupted and keeps every
// checkpointed byte, and the kept audio decodes to exactly its stored frame count.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/child_process.hpp"
#include "recording/recording_service.hpp"
#include "recording/vault_audio_writer.hpp"
#include "tests/recording/recording_fixture.hpp"
#include "tests/speech_capture/capture_support.hpp"
#include "vault/sessions.hpp"

namespace talvorin::recording {
namespace {

namespace fs = std::filesystem;
using domain::recording::RecordingPhase;
using domain::session::SessionStatusLabel;
using speech::testing::wait_until;
using testing::Workspace;

// Runs a command and returns its output without trailing newlines and spaces. The exit status is
// not looked at: a command that could not start and one that printed nothing both give an empty
// string, which the callers read as failure.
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

// A test microphone on the private sound server: a null sink playing a 440 Hz tone and a
// source that hears it. The capture worker starts with a cleared environment, so it finds
// the server through the client configuration in the HOME it is given.
class TestMicrophone {
 public:
  TestMicrophone() {
    const char* server = std::getenv("PULSE_SERVER");
    // Without both variables nothing is set up, available() stays false and the fixture skips its
    // tests. A sound server named by PULSE_SERVER alone is left untouched.
    if (std::getenv("TALVORIN_TEST_PULSE") == nullptr || server == nullptr) return;
    home_ = vault::testing::fresh_dir("home");
    fs::create_directories(home_ / ".config/pulse");
    // autospawn = no keeps a client from starting a server of its own when this one cannot be
    // reached.
    std::ofstream(home_ / ".config/pulse/client.conf") << "default-server = " << server << "\nautospawn = no\n";
    ::setenv("HOME", home_.c_str(), 1);
    // The process id keeps test processes apart and the counter keeps microphones within one
    // process apart, so names do not clash on the server.
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter()++);
    sink_ = "rec_sink_" + tag;
    source_ = "rec_mic_" + tag;
    // pactl prints the index of the module it loads; that index is what the unload needs later.
    sink_module_ = shell("pactl load-module module-null-sink sink_name=" + sink_ + " rate=48000 channels=1");
    // Comes after the sink, because the source is built on the sink's monitor.
    plug();
    write_tone(home_ / "tone.wav");
    ::platform::process::SpawnOptions play;
    // paplay ends with the file, so the shell starts it again for as long as the test runs; if
    // playing fails, exit 1 ends the loop instead of letting it spin.
    play.program = "/bin/sh";
    play.args = {"-c", "while :; do paplay --device=" + sink_ + " '" + (home_ / "tone.wav").string() + "' || exit 1; done"};
    auto player = ::platform::process::ChildProcess::spawn(play);
    if (player) player_.emplace(std::move(*player));
  }
  ~TestMicrophone() {
    // The negative pid reaches the whole process group, so paplay goes together with the shell
    // that started it. This relies on the child leading a group of its own.
    if (player_) ::kill(-player_->pid(), SIGKILL);
    player_.reset();
    // The source goes before the sink it listens to.
    unplug();
    if (!sink_module_.empty()) (void)shell("pactl unload-module " + sink_module_);
    if (!home_.empty()) {
      // Takes the error in place of an exception, which must not leave a destructor.
      std::error_code ignored;
      fs::remove_all(home_, ignored);
    }
  }
  // An empty index means that the module was not loaded or has been unplugged.
  bool available() const { return !sink_module_.empty() && !source_module_.empty() && player_.has_value(); }
  void plug() {
    // A sink's monitor carries whatever is played into it, so the source hears the tone. Rate and
    // channel count match the sink.
    source_module_ = shell("pactl load-module module-remap-source source_name=" + source_ + " master=" + sink_ +
                           ".monitor rate=48000 channels=1 source_properties=device.description=TalvorinTestMicrophone");
  }
  void unplug() {
    if (!source_module_.empty()) (void)shell("pactl unload-module " + source_module_);
    // Forgotten once used, so the destructor does not unload the same index again after a test has
    // unplugged the microphone.
    source_module_.clear();
  }
  // The device id the worker lists for this source.
  std::string device_id(speech::CaptureClient& client) {
    // An empty id covers three cases alike: the request failed, the reply was of another kind, or
    // the source is not in the list.
    auto inputs = client.request(speech::protocol::request::ListInputs{});
    if (!inputs) return {};
    const auto* list = std::get_if<speech::protocol::response::InputDevices>(&*inputs);
    if (list == nullptr) return {};
    // Matches the unique source name inside the id, or else the description that plug() gave the
    // source.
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
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t rate = 48'000;
    // 20 seconds of sound: 48,000 × 20 = 960,000 samples of two bytes, 1,920,000 bytes of data.
    const std::uint32_t samples = rate * 20;
    // The bytes go out as they lie in memory, so the little-endian order WAV needs comes from the
    // machine being little-endian.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // Counts what follows this field: 36 more bytes of header and the data, 1,920,036 in all.
    u32(36 + samples * 2);
    out.write("WAVEfmt ", 8);
    // The length of the format block, the six fields written next.
    u32(16);
    // The first 1 stands for plain PCM, the second for one channel; then come the rate, bytes per
    // second, bytes per frame and bits per sample.
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) {
      const double v = 0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate);
      // The sample is made signed first and only then unsigned, which keeps the bit pattern of
      // negative values. At half volume the peak is about 16,384.
      u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32'767))));
    }
  }
  fs::path home_;
  std::string sink_, source_, sink_module_, source_module_;
  std::optional<::platform::process::ChildProcess> player_;
};

// Each call makes its own admission and import control, so services made one after another have
// only the vault in common. The worker is the real process and the writer stores into the vault.
std::shared_ptr<RecordingService> make_service(const std::shared_ptr<vault::Vault>& vault) {
  RecordingService::Parts parts;
  parts.vault = vault;
  parts.admission = microphone::MicrophoneAdmission::create();
  parts.imports = speech::ImportControl::create(1, false);
  parts.worker = speech::testing::real_worker();
  parts.writer = vault_audio_writer();
  return RecordingService::create(std::move(parts));
}

// The two counts are what the database row claims; bytes is the stored audio itself, so tests can
// hold one against the other.
struct StoredMedia {
  std::int64_t byte_len = 0;
  std::int64_t pcm_frames = 0;
  std::vector<std::uint8_t> bytes;
};

StoredMedia stored_media(vault::Vault& vault, const std::string& session_id) {
  auto media = vault.with_connection([&](vault::Connection& db) -> Result<StoredMedia> {
    StoredMedia out;
    auto stmt = db.prepare_or_error(
        "SELECT m.byte_len, m.pcm_frames, m.id FROM media_objects m JOIN sessions s ON s.media_id = m.id WHERE s.id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, session_id);
    if (!stmt->next_row().value_or(false)) return std::unexpected(WorkspaceError::not_found("no media"));
    out.byte_len = stmt->integer(0);
    out.pcm_frames = stmt->integer(1);
    const std::string media_id = stmt->text(2);
    // The order matters, as the chunks are joined into one stream for the decoder.
    auto chunks = db.prepare_or_error("SELECT data FROM media_chunks WHERE media_id = ?1 ORDER BY chunk_index");
    if (!chunks) return std::unexpected(chunks.error());
    chunks->bind(1, media_id);
    while (chunks->next_row().value_or(false)) {
      // SQLite keeps the blob only until the next step of the statement, so it is copied at once.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(chunks->handle(), 0));
      out.bytes.insert(out.bytes.end(), data, data + sqlite3_column_bytes(chunks->handle(), 0));
    }
    // Bytes past the length in the row are dropped. The minimum keeps resize from adding zeros
    // when the chunks hold less than that length.
    out.bytes.resize(std::min<std::size_t>(out.bytes.size(), static_cast<std::size_t>(out.byte_len)));
    return out;
  });
  // A failed read is recorded here, and the caller goes on with an empty StoredMedia.
  EXPECT_TRUE(media.has_value());
  return media.value_or(StoredMedia{});
}

// Frames FFmpeg decodes from ADTS bytes.
std::uint64_t decoded_frames(const std::vector<std::uint8_t>& bytes, const fs::path& dir) {
  const auto file = dir / "stored.aac";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  // The output is mono 32-bit float, so four bytes are one frame: 192,000 bytes counted by wc
  // would be 48,000 frames, one second.
  const auto size = shell("ffmpeg -v error -f aac -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 - 2>/dev/null | wc -c");
  return std::stoull(size.empty() ? "0" : size) / 4;
}

class RealRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mic_.available()) GTEST_SKIP() << "no test sound server";
    workspace_ = Workspace::open(vault::testing::fresh_dir("real-recording"));
    client_id_ = workspace_.add_client();
  }
  void TearDown() override {
    // TearDown also runs after a skip, when there is neither vault nor folder, hence the two
    // checks. The vault is let go before its files are removed.
    if (workspace_.vault) workspace_.vault.reset();
    if (!workspace_.dir.empty()) fs::remove_all(workspace_.dir);
  }
  TestMicrophone mic_;
  Workspace workspace_;
  std::string client_id_;
};

TEST_F(RealRecordingTest, RecordsTheMicrophoneIntoTheVaultAndSurvivesTheSourceGoing) {
  auto service = make_service(workspace_.vault);
  const std::string device = mic_.device_id(*service->capture());
  ASSERT_FALSE(device.empty());
  auto session = service->start(testing::start_input(client_id_, true, device));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(service->snapshot().phase, RecordingPhase::Recording);
  // The first checkpoint needs about eight seconds of audio.
  ASSERT_TRUE(wait_until([&] { return service->snapshot().saved_at.has_value(); }));
  // Zero would mean that the worker records silence and does not hear the tone.
  EXPECT_GT(service->snapshot().level, 0.0F);

  // The microphone is unplugged: the recording pauses and keeps what it has.
  mic_.unplug();
  ASSERT_TRUE(wait_until([&] { return service->snapshot().phase == RecordingPhase::Paused; }));
  const auto paused = service->snapshot();
  // The loss may show as the flag or as an error text; either is accepted.
  EXPECT_TRUE(paused.device_lost || paused.error.has_value());

  auto finished = service->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->status, SessionStatusLabel::AudioReady);
  const auto media = stored_media(*workspace_.vault, session->id);
  EXPECT_GE(media.byte_len, 65'536);
  EXPECT_EQ(decoded_frames(media.bytes, workspace_.dir), static_cast<std::uint64_t>(media.pcm_frames));
  service->shutdown();
}

TEST_F(RealRecordingTest, KillingTheCaptureWorkerKeepsTheRecording) {
  auto service = make_service(workspace_.vault);
  const std::string device = mic_.device_id(*service->capture());
  ASSERT_FALSE(device.empty());
  auto session = service->start(testing::start_input(client_id_, true, device));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(wait_until([&] { return service->snapshot().saved_at.has_value(); }));
  // Taken after the first checkpoint, so there is saved audio to keep when the worker dies.
  const auto pid = service->capture()->child_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Both conditions are read from one snapshot, so they must hold at the same moment.
  ASSERT_TRUE(wait_until([&] {
    const auto s = service->snapshot();
    return s.capture_stopped && s.phase == RecordingPhase::Paused;
  }));
  EXPECT_EQ(service->snapshot().error, "Recording stopped. Finish to keep the saved audio.");
  auto finished = service->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  const auto media = stored_media(*workspace_.vault, session->id);
  EXPECT_GE(media.byte_len, 65'536);
  EXPECT_EQ(decoded_frames(media.bytes, workspace_.dir), static_cast<std::uint64_t>(media.pcm_frames));
  service->shutdown();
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
  // The rounds of the crash test share one folder: the first finds no session and adds a client,
  // later ones reuse the client of a session already there.
  if (sessions->empty()) {
    client_id = workspace.add_client();
  } else {
    client_id = sessions->front().client_id;
  }
  auto service = make_service(workspace.vault);
  auto session = service->start(testing::start_input(client_id, true, std::getenv("TALVORIN_RECORDING_DEVICE")));
  ASSERT_TRUE(session) << session.error().message();
  // std::endl flushes. Standard output is a pipe here, and a line still in the buffer would not
  // reach the waiting parent and would be lost in the kill.
  std::cout << "session " << session->id << std::endl;
  std::optional<std::string> last;
  for (;;) {
    // last starts empty, so the first saved_at counts as a change, and after that each new value
    // does. A wait that runs out ends the test.
    ASSERT_TRUE(wait_until([&] { return service->snapshot().saved_at != last; }));
    last = service->snapshot().saved_at;
    // The length is asked of the database and not of the service, so the number printed is one the
    // vault itself holds.
    const auto media = workspace.vault->with_connection([&](vault::Connection& db) -> Result<std::int64_t> {
      auto stmt = db.prepare_or_error("SELECT m.byte_len FROM media_objects m JOIN sessions s ON s.media_id = m.id WHERE s.id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind(1, session->id);
      if (!stmt->next_row().value_or(false)) return std::unexpected(WorkspaceError::not_found("no media"));
      return stmt->integer(0);
    });
    // A failed read prints nothing, and the parent simply waits for the next checkpoint.
    if (media) std::cout << "durable " << *media << std::endl;
  }
}

TEST_F(RealRecordingTest, KilledAtManyPointsEveryCheckpointSurvives) {
  const fs::path folder = workspace_.dir;
  workspace_.vault.reset();  // the children open the workspace themselves
  std::string device;
  {
    // Needed only to learn the device id; it is shut down before the first child opens the folder.
    auto probe = make_service(Workspace::open(folder).vault);
    device = mic_.device_id(*probe->capture());
    probe->shutdown();
  }
  ASSERT_FALSE(device.empty());
  // A fixed seed gives the same sequence of waits in every run.
  std::mt19937 random(20261216);
  constexpr int kKills = 4;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    // One or two checkpoints, then up to 5,999 milliseconds more, so the kills fall at different
    // points between checkpoints.
    const int checkpoints_before_kill = 1 + static_cast<int>(random() % 2);
    const auto extra = std::chrono::milliseconds(random() % 6'000);

    ::platform::process::SpawnOptions options;
    // The child is this same test program, narrowed by the filter to the one test that records.
    options.program = fs::read_symlink("/proc/self/exe");
    options.args = {"--gtest_filter=RecordingChild.RecordsUntilKilled"};
    options.environment = {{"TALVORIN_RECORDING_CHILD", folder.string()}, {"TALVORIN_RECORDING_DEVICE", device}};
    auto child = ::platform::process::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    child->close_stdin();
    std::string session_id;
    std::int64_t durable = 0;
    int seen = 0;
    std::string line;
    char c = 0;
    // Reads single bytes, so a line is handled as soon as it is complete. The loop also ends when
    // the pipe closes, and the assertion after it tells the two endings apart.
    while (seen < checkpoints_before_kill && ::platform::process::read_exact(child->stdout_fd(), &c, 1)) {
      if (c != '\n') {
        line += c;
        continue;
      }
      // rfind with position 0 matches only at the start of the line. Both words with their space
      // are 8 characters long, hence substr(8); lines from the test runner match neither and are
      // dropped.
      if (line.rfind("session ", 0) == 0) session_id = line.substr(8);
      if (line.rfind("durable ", 0) == 0) {
        // Only the latest number is kept: after two checkpoints, the second is the one the stored
        // audio is held against.
        durable = std::stoll(line.substr(8));
        ++seen;
      }
      line.clear();
    }
    ASSERT_EQ(seen, checkpoints_before_kill) << "the recording process ended early";
    // Somewhere between checkpoints: a chunk may be half written when the process dies.
    std::this_thread::sleep_for(extra);
    // The child is killed, waited for and its handle destroyed before the folder is opened again,
    // so no live process still uses the vault.
    child->kill();
    child->wait();
    { auto ended = std::move(*child); }

    auto reopened = Workspace::open(folder);
    // Read before a service exists in this round, so the session must already be marked by the
    // time the workspace is open.
    auto record = vault::sessions::get_session(*reopened.vault, session_id);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->status, SessionStatusLabel::RecordingInterrupted);
    auto service = make_service(reopened.vault);
    // Takes the interrupted session to AudioReady from what is stored, without recording anything
    // more.
    auto kept = service->keep(session_id);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->status, SessionStatusLabel::AudioReady);
    const auto media = stored_media(*reopened.vault, session_id);
    // Every checkpointed byte is kept, less at most the tail of one packet cut by a chunk end.
    EXPECT_GE(media.byte_len, durable - 2'048);
    EXPECT_EQ(decoded_frames(media.bytes, folder), static_cast<std::uint64_t>(media.pcm_frames));
    // The service ends here and the reopened vault goes with the round, which leaves the folder
    // free for the next child.
    service->shutdown();
  }
}

}  // namespace
}  // namespace talvorin::recording
