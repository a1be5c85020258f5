// Audio import end to end below the page: files in every import format written by FFmpeg,
// probed, converted through the real encoder worker into a real vault and played back through
// the media scheme's handler; bad input refused with its sentence and nothing left stored.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <optional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/audio/probe.hpp"
#include "core/audio/wav_view.hpp"
#include "services/audio_import/audio_tokens.hpp"
#include "services/audio_import/conversion.hpp"
#include "services/audio_import/import_service.hpp"
#include "workflow/events/workspace_events.hpp"
#include "services/playback/playback_service.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "tests/vault/recording/recording_fixture.hpp"
#include "vault/recording/imports.hpp"
#include "vault/recording/media.hpp"

namespace talvorin::services::audio_import {
namespace {

namespace fs = std::filesystem;
using domain::session::SessionRecord;
using workflow::jobs::JobRecord;
using workflow::jobs::JobStatus;

// Takes a source file written by FFmpeg through the probe, the import service and its job, then
// reads the result back from the vault and through the playback handler. The conversion tests skip
// the service and the vault and call convert_stream with an encoder that only counts, so frame
// totals can be compared exactly. Job ends are heard through the event pump, which therefore runs
// before the job manager is made, and the playback tests build on the import fixture and start
// from a finished import.
constexpr const char* kUnsupported = "Choose a WAV, MP3, M4A, FLAC, AIFF or OGG file.";
// Compared as a whole string with the probe's error, the job's detail and the session's stored
// failure_reason, so a change of wording in the program has to be made here too.
constexpr const char* kUnreadable = "This file couldn't be read as audio.";
constexpr const char* kTooLong = "Choose a recording shorter than 2.5 hours.";
constexpr const char* kTooLarge = "Choose a file smaller than 2 GB.";
constexpr const char* kChanged = "This file changed after you chose it. Choose it again.";

// Runs FFmpeg quietly; the test fails when it does.
void ffmpeg(std::vector<std::string> args) {
  std::string command = "ffmpeg -nostdin -loglevel error -y";
  // The command goes through a shell; the quotes keep an argument with a space in it, such as a
  // path, in one piece.
  for (const auto& a : args) command += " '" + a + "'";
  // A fatal assertion returns only from this function, which is why it is void. tone() still
  // returns its path after a failure, and the test then goes on with a file that may be missing.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A sine of `hz` lasting `seconds`, written with the encoder arguments given.
fs::path tone(const fs::path& path, double seconds, int hz, std::vector<std::string> encode) {
  // The source is synthesised at 48 kHz whatever the target; an -ar among the encoder arguments
  // resamples it on the way out.
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=" + std::to_string(seconds)};
  // FFmpeg applies options to the next file named, so the encoder arguments must stand after the
  // input and before the output path.
  args.insert(args.end(), encode.begin(), encode.end());
  args.push_back(path.string());
  ffmpeg(args);
  return path;
}

// The job list's changes as the page hears of them: each event the pump sends wakes the waiters.
struct JobChanges {
  std::mutex mutex;
  std::condition_variable changed;
};
class JobChangeSink final : public workflow::events::EventSink {
 public:
  explicit JobChangeSink(std::shared_ptr<JobChanges> changes) : changes_(std::move(changes)) {}
  // The mutex is taken and released before the wake-up because a waiter holds it while it checks
  // the job list. Without that, an event could fall between the check and the sleep and be lost,
  // leaving finished() to sleep until another event or its two-minute limit.
  void emit(std::string_view, workflow::events::WorkspaceEvent) override {
    { std::lock_guard lock(changes_->mutex); }
    changes_->changed.notify_all();
  }

 private:
  std::shared_ptr<JobChanges> changes_;
};

class ImportServiceTest : public vault::testing::RecordingTest {
 protected:
  // The pump starts before the job manager and the service are made, so no job change comes before
  // there is a sink to hear it. The three callbacks return null JSON, which is enough because the
  // sink ignores what an event carries and the tests read the job list themselves.
  void SetUp() override {
    RecordingTest::SetUp();
    workflow::events::WorkspaceEvents::start(
        events_, std::make_unique<JobChangeSink>(changes_),
        {[] { return nlohmann::ordered_json(); }, [] { return nlohmann::ordered_json(); },
         [] { return nlohmann::ordered_json(); }},
        std::chrono::milliseconds(0));
    jobs_ = workflow::jobs::JobManager::create(events_);
    service_ = ImportService::create({vault_, jobs_, ondevice::encoders::ImportControl::create(2, false),
                                      ondevice::capture::testing::real_worker(), [](bool) {}});
  }
  // The service goes first because it still works with the jobs, the events and the vault. The
  // base class comes last, as the vault belongs to it.
  void TearDown() override {
    service_->shutdown();
    events_->stop_pump();
    RecordingTest::TearDown();
  }

  // Two scopes for two participants make four consents, all granted. The client's consents carry
  // the same id as the session's own clientId.
  static domain::session::CreateSessionInput input() {
    using nlohmann::json;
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
  Result<SessionRecord> start(const core::audio::probe::ProbedAudio& probed) {
    return service_->start(input(), probed, service_->encoder_factory(probed));
  }
  // Gives a copy of the first job found for the session, or nothing when there is none. The copy
  // does not follow the job, so a later state has to be read again.
  std::optional<JobRecord> job_of(const std::string& session) {
    for (const auto& job : jobs_->list()) {
      if (job.kind.session_id == session) return job;
    }
    return std::nullopt;
  }
  // The import's job once it has ended, woken by the job list's events; fails the test after two
  // minutes.
  JobRecord finished(const std::string& session) {
    // Filled inside the wait's condition, so the record returned is the very snapshot that ended
    // the wait and not a second, later reading.
    std::optional<JobRecord> ended;
    std::unique_lock lock(changes_->mutex);
    // The condition is checked once before any sleep, so a job that ended earlier returns at once.
    // A job not yet in the list counts as not ended and the wait goes on.
    changes_->changed.wait_for(lock, std::chrono::minutes(2), [&] {
      auto job = job_of(session);
      if (job && !domain::speech::is_active(job->status)) ended = std::move(job);
      return ended.has_value();
    });
    if (ended) return *ended;
    // A fatal assertion can't be used in a function that returns a value. The failure is recorded
    // and an empty record goes back to the caller.
    ADD_FAILURE() << "the import of " << session << " did not end";
    return {};
  }
  // Polls rather than waits for an event, since the conditions given here are read from the
  // vault's tables. On a timeout FAIL leaves only this function, so the calling test continues
  // with its failure recorded.
  template <class Done>
  void wait_until(const char* what, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "timed out waiting for " << what;
      std::this_thread::yield();
    }
  }
  // A NULL column reads as an empty string, while "?" means the query gave no value at all, so a
  // missing session can't pass for one with an empty field.
  std::string session_value(const std::string& session, const std::string& column) {
    return text("SELECT COALESCE(" + column + ", '') FROM sessions WHERE id = '" + session + "'").value_or("?");
  }
  // A failed query gives -1, which satisfies neither the checks for 0 nor the waits for more than
  // 0. A session without a media_id gives 0, because a comparison with NULL matches no row.
  std::int64_t stored_chunks(const std::string& session) {
    return count("SELECT COUNT(*) FROM media_chunks WHERE media_id = (SELECT media_id FROM sessions WHERE id = '" +
                 session + "')")
        .value_or(-1);
  }
  // The stored audio from output frame `first`, `count` frames, through the playback decoder.
  std::vector<float> stored_frames(const vault::recording::media::PlaybackMedia& media, std::uint64_t first,
                                   std::uint64_t count) {
    auto reader = vault::recording::media::open_media_reader(vault_, media.media_id);
    EXPECT_TRUE(reader);
    auto pcm = core::audio::playback::NativePcm::open_stored(
        std::make_unique<vault::recording::media::VaultMediaReader>(*reader), media.encoder_delay_frames);
    EXPECT_TRUE(pcm);
    auto frames = pcm->read_float_frames(first, count);
    EXPECT_TRUE(frames);
    // A failed read gives an empty vector, so a caller that needs a full window checks the size
    // first.
    return frames ? *frames : std::vector<float>{};
  }

  // Members are destroyed in reverse order, so the service goes before the job manager and the
  // events it was built on.
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<JobChanges> changes_ = std::make_shared<JobChanges>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::shared_ptr<ImportService> service_;
};

// Upward zero crossings per second of a one-second window.
int pitch(const std::vector<float>& second) {
  // Over one second the count is the frequency in Hz at any sample rate: 48,000 samples at 48 kHz
  // and 16,000 at 16 kHz both give about 1,000 for a 1 kHz tone. A crossing on the window's edge
  // can be missed, hence the callers' tolerance of 2.
  int crossings = 0;
  // Zero counts as positive, so a crossing that lands on it is counted once: -0.1, 0, 0.1 adds one
  // for the first pair and none for the second.
  for (std::size_t i = 1; i < second.size(); ++i) crossings += second[i - 1] < 0.0f && second[i] >= 0.0f;
  return crossings;
}

TEST_F(ImportServiceTest, EveryImportFormatKeepsItsLengthAndPitch) {
  // The rates run from 22,050 to 96,000, so the conversion to 48 kHz is exercised upwards,
  // downwards and not at all. The name in capitals checks that the extension's case does not
  // matter and that the name is shown as it was written.
  const struct {
    const char* name;
    std::vector<std::string> encode;
    const char* codec;
    std::uint32_t rate;
    std::uint64_t frame_tolerance;  // lossy coders may round their padding
  } formats[] = {
      {"tone.wav", {"-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"}, "pcm_s16le", 44'100, 2},
      {"TONE.WAV", {"-ar", "48000", "-c:a", "pcm_f32le"}, "pcm_f32le", 48'000, 2},
      {"tone.mp3", {"-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k"}, "mp3float", 44'100, 48},
      {"tone.m4a", {"-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "96k"}, "aac", 48'000, 48},
      {"tone.flac", {"-ar", "96000", "-c:a", "flac"}, "flac", 96'000, 2},
      {"tone.aiff", {"-ar", "22050", "-c:a", "pcm_s24be"}, "pcm_s24be", 22'050, 2},
      {"tone.ogg", {"-ar", "32000", "-c:a", "libvorbis"}, "vorbis", 32'000, 48},
  };
  // Deliberately not a whole number: the probe must report 4 seconds, while the stored audio must
  // keep 3.9 x 48,000 = 187,200 frames and not be stretched to the displayed length.
  constexpr double kSeconds = 3.9;
  constexpr int kHz = 1'000;
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const auto path = tone(dir_ / f.name, kSeconds, kHz, f.encode);
    auto probed = core::audio::probe::probe_audio_file(path);
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_EQ(probed->duration_seconds, 4u);
    EXPECT_EQ(probed->codec, f.codec);
    EXPECT_EQ(probed->sample_rate, f.rate);
    EXPECT_EQ(probed->display_name, f.name);

    auto session = start(*probed);
    ASSERT_TRUE(session) << session.error().message();
    // Read from the record start() returned, a snapshot, so the check holds however quickly the
    // job runs on.
    EXPECT_EQ(session->status, domain::session::SessionStatusLabel::Importing);
    const auto job = finished(session->id);
    ASSERT_EQ(job.status, JobStatus::Completed) << job.detail;
    EXPECT_EQ(job.detail, "Audio is ready.");
    EXPECT_EQ(session_value(session->id, "status"), "Audio ready");

    auto media = vault::recording::media::playback_media(*vault_, session->id);
    ASSERT_TRUE(media) << media.error().message();
    EXPECT_EQ(media->sample_rate, 48'000u);
    const auto expected = static_cast<std::uint64_t>(kSeconds * 48'000);
    // Both counts are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap round to a huge number when the stored audio is short. The lossy formats' tolerance of
    // 48 frames is one millisecond.
    EXPECT_LE(media->pcm_frames > expected ? media->pcm_frames - expected : expected - media->pcm_frames,
              f.frame_tolerance)
        << media->pcm_frames;
    // The window is the second second, frames 48,000 to 95,999 of about 187,200, well away from
    // both ends, where a coder's start and padding could disturb the count.
    const auto second = stored_frames(*media, 48'000, 48'000);
    ASSERT_EQ(second.size(), 48'000u);
    EXPECT_NEAR(pitch(second), kHz, 2);
    EXPECT_EQ(media->peaks.size(), 100u);
    EXPECT_GT(media->peaks[50], 0.08f);  // the sine is at 1/8, spread over two channels at 1/8 x 0.707
  }
}

TEST_F(ImportServiceTest, BadFilesAreRefusedWhenChosen) {
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is handed on to the probe.
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  };
  const auto wav = tone(dir_ / "base.wav", 2.0, 440, {"-c:a", "pcm_s16le"});
  std::string wav_bytes;
  {
    std::ifstream in(wav, std::ios::binary);
    wav_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The format tag sits at bytes 20 and 21: 12 bytes of RIFF header, then 8 of the fmt chunk's own
  // header. The rest of the file stays a valid WAV, so it is recognised as one and fails only for
  // want of a decoder, as unreadable rather than unsupported.
  std::string unknown_codec = wav_bytes;
  unknown_codec[20] = 0x77;  // a format tag no decoder knows
  unknown_codec[21] = 0x77;
  const auto huge = dir_ / "huge.wav";
  { std::ofstream(huge).put('R'); }
  // Growing the file by its length alone avoids writing 2 GB of data. One byte over the limit is
  // enough for the size to be the reason given.
  fs::resize_file(huge, core::audio::probe::kMaxFileBytes + 1);
  const auto limit = dir_ / "limit.wav";
  { std::ofstream(limit).put('R'); }
  fs::resize_file(limit, core::audio::probe::kMaxFileBytes);

  // Each row pins which check answers. WAV bytes named .mp4 fail on the name, and 4,096 letters
  // named .wav fail on the content. The long files run 9,001 seconds, one over the limit of 9,000,
  // at 8 kHz and few bits: the WAV is about 72 MB, so its length is refused and not its size.
  const struct {
    fs::path path;
    WorkspaceErrorCode code;
    const char* message;
  } cases[] = {
      {write("letter.txt", "Dear colleague"), WorkspaceErrorCode::AudioUnsupported, kUnsupported},
      {write("video.mp4", wav_bytes), WorkspaceErrorCode::AudioUnsupported, kUnsupported},
      {write("letter.wav", std::string(4096, 'x')), WorkspaceErrorCode::AudioUnsupported, kUnsupported},
      {write("empty.wav", ""), WorkspaceErrorCode::AudioUnreadable, kUnreadable},
      {write("codec.wav", unknown_codec), WorkspaceErrorCode::AudioUnreadable, kUnreadable},
      {tone(dir_ / "blip.wav", 0.5, 440, {"-c:a", "pcm_s16le"}), WorkspaceErrorCode::AudioUnreadable, kUnreadable},
      {tone(dir_ / "long.wav", 9'001, 440, {"-ar", "8000", "-c:a", "pcm_u8"}), WorkspaceErrorCode::AudioTooLong,
       kTooLong},
      {tone(dir_ / "long.mp3", 9'001, 440, {"-ar", "8000", "-c:a", "libmp3lame", "-b:a", "8k"}),
       WorkspaceErrorCode::AudioTooLong, kTooLong},
      {huge, WorkspaceErrorCode::AudioTooLarge, kTooLarge},
      // At the size limit the size passes; what is inside is then read.
      {limit, WorkspaceErrorCode::AudioUnsupported, kUnsupported},
      {dir_ / "missing.wav", WorkspaceErrorCode::AudioUnreadable, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    auto probed = core::audio::probe::probe_audio_file(c.path);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().code(), c.code);
    EXPECT_EQ(probed.error().message(), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE capture_mode = 'uploaded'").value(), 0);

  // An MP3 of exactly 2.5 hours is accepted: its coder's priming and padding are not audio.
  auto limit_mp3 = core::audio::probe::probe_audio_file(
      tone(dir_ / "limit.mp3", 9'000, 440, {"-ar", "8000", "-c:a", "libmp3lame", "-b:a", "8k"}));
  ASSERT_TRUE(limit_mp3) << limit_mp3.error().message();
  // 2.5 hours is 9,000 seconds. Priming or padding counted as audio could push this file over the
  // limit and have it refused.
  EXPECT_EQ(limit_mp3->duration_seconds, 9'000u);
}

TEST_F(ImportServiceTest, DamagedAudioFailsTheImportAndLeavesNothingStored) {
  const auto truncated = tone(dir_ / "truncated.wav", 6.0, 440, {"-c:a", "pcm_s16le"});
  // The header still promises six seconds while only about half the samples are there, so the
  // damage shows when the lengths are compared or the data runs out.
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const auto corrupt = tone(dir_ / "corrupt.flac", 6.0, 440, {"-c:a", "flac"});
  {
    // Opened for reading as well as writing, since opening for output alone would empty the file.
    // The noise then replaces 4,096 bytes in the middle and the file keeps its length.
    std::fstream file(corrupt, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(corrupt) / 2));
    const std::string noise(4096, '\x5a');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  for (const auto& path : {truncated, corrupt}) {
    SCOPED_TRACE(path.filename().string());
    auto probed = core::audio::probe::probe_audio_file(path);
    // The damage may be noticed when the file is chosen or only during the import. Both are
    // accepted as long as the sentence is the same; in the first case no session was started, so
    // there is nothing more to check.
    if (!probed) {
      EXPECT_EQ(probed.error().message(), kUnreadable);
      continue;
    }
    auto session = start(*probed);
    ASSERT_TRUE(session) << session.error().message();
    const auto job = finished(session->id);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_EQ(job.detail, kUnreadable);
    EXPECT_EQ(session_value(session->id, "status"), "Import failed");
    EXPECT_EQ(session_value(session->id, "failure_reason"), kUnreadable);
    // The beginning of the file is sound and may already have been stored when the damage is met,
    // so this checks that such chunks are removed again.
    EXPECT_EQ(stored_chunks(session->id), 0);
  }
}

TEST_F(ImportServiceTest, AFileChangedOrDeletedAfterChoosingIsRefused) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted" : "changed");
    const auto path = tone(dir_ / (remove ? "gone.wav" : "edited.wav"), 2.0, 440, {"-c:a", "pcm_s16le"});
    auto probed = core::audio::probe::probe_audio_file(path);
    ASSERT_TRUE(probed);
    if (remove) {
      fs::remove(path);
    } else {
      // Appending leaves the audio as it was and adds four bytes, so the refusal must come from
      // comparing the file with what was probed and not from failing to decode it.
      std::ofstream(path, std::ios::app) << "more";
    }
    auto session = start(*probed);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), kChanged);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE capture_mode = 'uploaded'").value(), 0);
  // The refusal comes before anything is recorded: neither a session row nor a job may exist, not
  // even a failed one.
  EXPECT_EQ(jobs_->list().size(), 0u);
}

TEST_F(ImportServiceTest, CancellingMidWayStoresNothing) {
  // Long enough for the parallel encoder and for the cancel to land mid-way.
  const auto path = tone(dir_ / "long.wav", 600, 440, {"-c:a", "pcm_s16le"});
  auto probed = core::audio::probe::probe_audio_file(path);
  ASSERT_TRUE(probed);
  auto session = start(*probed);
  ASSERT_TRUE(session);
  // Waiting for a stored chunk makes sure the cancel has something to remove; otherwise the check
  // for 0 chunks could pass without testing the clean-up.
  wait_until("the import's first stored chunk", [&] { return stored_chunks(session->id) > 0; });
  const auto job = job_of(session->id);
  ASSERT_TRUE(job);
  // The checks below follow without a wait, so cancel() must return only once the job has ended
  // and its chunks are gone.
  ASSERT_TRUE(service_->cancel(job->id));
  const auto ended = jobs_->get(job->id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, JobStatus::Cancelled);
  EXPECT_EQ(ended->detail, "Audio import cancelled.");
  EXPECT_EQ(session_value(session->id, "status"), "Import failed");
  // The session's reason tells the reader what to do next and differs from the job's detail, so
  // the two are checked separately.
  EXPECT_EQ(session_value(session->id, "failure_reason"), "Audio import cancelled. Choose the file again.");
  EXPECT_EQ(stored_chunks(session->id), 0);
  auto again = service_->cancel(job->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "This audio import has already finished.");
}

// Counts what it is given and hands back one empty ADTS-free answer: the conversion's seam.
class CountingEncoder final : public ondevice::encoders::AudioEncoder {
 public:
  // The rate given here is what the conversion reads through input_rate(), so it decides the rate
  // of the samples that push() receives.
  explicit CountingEncoder(std::uint32_t rate) : rate_(rate) {}
  std::uint32_t input_rate() const override { return rate_; }
  std::uint32_t delay_frames() const override { return 0; }
  // Counts one frame for each sample, which holds because the conversion hands over mono audio.
  // Nothing is sent to the sink, so the byte callback the tests pass has no encoded audio to
  // handle.
  Status push(std::span<const float> samples, const ondevice::encoders::AacSink&) override {
    frames_ += samples.size();
    slices_.push_back(samples.size());
    received.insert(received.end(), samples.begin(), samples.end());
    return {};
  }
  // Expressed in 48 kHz frames whatever the input rate: 220,500 frames at 44,100 Hz give 240,000.
  // Multiplying before dividing keeps the precision, and at 48 kHz the count comes back unchanged,
  // with no rounding of its own.
  Result<std::uint64_t> finish(const ondevice::encoders::AacSink&) override { return frames_ * 48'000 / rate_; }
  // Every slice but the last is a whole 65,536 samples; the last is no longer.
  bool whole_slices() const {
    // No slices at all is a failure, so a conversion that delivered nothing can't pass. For
    // 240,000 samples the expected slices are three of 65,536 and a last one of 43,392.
    if (slices_.empty()) return false;
    for (std::size_t i = 0; i + 1 < slices_.size(); ++i)
      if (slices_[i] != 65'536) return false;
    return slices_.back() > 0 && slices_.back() <= 65'536;
  }
  std::vector<float> received;

 private:
  std::vector<std::size_t> slices_;
  std::uint32_t rate_;
  std::uint64_t frames_ = 0;
};

TEST_F(ImportServiceTest, TheConversionKeepsA16KhzCopyForTranscriptionWhenAsked) {
  const auto path = tone(dir_ / "kept.flac", 5.0, 1'000, {"-ar", "44100", "-c:a", "flac"});
  auto probed = core::audio::probe::probe_audio_file(path);
  ASSERT_TRUE(probed);
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "at the source's rate" : "at 48 kHz");
    // Opened afresh in each round, because a conversion reads its source through to the end.
    auto file = core::audio::import::open_source(*probed);
    ASSERT_TRUE(file);
    CountingEncoder encoder(native ? 44'100 : 48'000);
    ConvertOptions options;
    // Must agree with the rate the encoder was made with above; left unset, the encoder is fed at
    // 48 kHz.
    if (native) options.native_rate = 44'100;
    options.retain_pcm = true;
    std::vector<std::uint8_t> progress;
    auto converted = convert_stream(
        *probed, *file, encoder, [&](std::uint8_t p) { progress.push_back(p); }, options, [] { return Status{}; },
        [](std::span<const std::byte>) { return Status{}; });
    ASSERT_TRUE(converted) << converted.error().message();
    // Five seconds are 240,000 frames at 48 kHz in both rounds, since the encoder reports its
    // length at that rate even when it was fed at 44,100 Hz.
    EXPECT_NEAR(static_cast<double>(converted->encoded_frames), 240'000.0, 2.0);
    EXPECT_TRUE(encoder.whole_slices());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Progress starts at 0, never falls and stops short of 100, so the conversion by itself never
    // reports the import as complete.
    EXPECT_LE(progress.back(), 99);
    std::vector<float> kept;
    for (const auto& chunk : converted->retained.chunks) {
      EXPECT_LE(chunk.size(), kRetainedChunk);
      // Dividing by 32,768 brings the 16-bit samples into the range from -1 to just under 1 that
      // pitch() takes. The kept copy should hold 5 x 16,000 = 80,000 of them.
      for (auto sample : chunk) kept.push_back(static_cast<float>(sample) / 32'768.0f);
    }
    EXPECT_NEAR(static_cast<double>(kept.size()), 80'000.0, 2.0);
    EXPECT_NEAR(pitch(std::vector<float>(kept.begin() + 16'000, kept.begin() + 32'000)), 1'000, 2);
  }
  // A checkpoint that refuses (the import cancelled while paused) ends the conversion with its error.
  auto file = core::audio::import::open_source(*probed);
  ASSERT_TRUE(file);
  CountingEncoder encoder(48'000);
  auto stopped = convert_stream(
      *probed, *file, encoder, [](std::uint8_t) {}, ConvertOptions{},
      [] { return Status(std::unexpected(ondevice::encoders::import_cancelled())); },
      [](std::span<const std::byte>) { return Status{}; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Audio import cancelled.");
}

// A mono 32-bit float WAV written here, so a sample can be NaN or infinite where no encoder
// would write one.
fs::path float_wav(const fs::path& path, std::uint32_t rate, std::vector<float> samples) {
  const auto frames = static_cast<std::uint32_t>(samples.size());
  std::string bytes;
  // Numbers are appended as they lie in memory, which is the little-endian order WAV needs when
  // the test runs on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data_bytes = frames * 4;
  bytes += "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data header, then the samples. For 100,000 frames that is 400,036 in a file of 400,044
  // bytes.
  u32(36 + data_bytes);
  bytes += "WAVEfmt ";
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  bytes += "data";
  u32(data_bytes);
  bytes.append(reinterpret_cast<const char*>(samples.data()), data_bytes);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A 440 Hz sine at a quarter of full scale, with one sample set to `odd` when given.
std::vector<float> sine(std::uint32_t rate, std::uint32_t frames,
                        std::optional<std::pair<std::uint32_t, float>> odd = std::nullopt) {
  std::vector<float> samples(frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    samples[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
  // The index must be below `frames`. The odd sample is set last, so the sine can't overwrite it.
  if (odd) samples[odd->first] = odd->second;
  return samples;
}

// The stored copy and the 16 kHz copy hold exactly the frames the source's length implies at
// their rates (rounded half up), and a source holding a sample that is not a number is refused.
TEST_F(ImportServiceTest, TheConversionKeepsTheExactLengthAndRefusesASampleThatIsNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The expected counts are frames x target rate / source rate. For cd.wav, 100,000 x 48,000 /
  // 44,100 = 108,843.5 gives 108,844, and at 16 kHz 36,281.2 gives 36,281. studio.wav's 16,666.7
  // becomes 16,667, so cutting off the fraction would fail.
  const struct {
    const char* name;
    std::uint32_t rate;
    std::uint32_t frames;
    std::optional<std::pair<std::uint32_t, float>> odd;
    std::uint64_t stored;    // at 48 kHz; 0: refused
    std::uint64_t analysis;  // at 16 kHz
  } cases[] = {
      {"cd.wav", 44'100, 100'000, std::nullopt, 108'844, 36'281},
      {"phone.wav", 8'000, 12'345, std::nullopt, 74'070, 24'690},
      {"studio.wav", 96'000, 100'000, std::nullopt, 50'000, 16'667},
      {"odd.wav", 22'050, 33'333, std::nullopt, 72'562, 24'187},
      {"nan.wav", 48'000, 96'000, std::pair{50'000u, nan}, 0, 0},
      {"inf.wav", 44'100, 100'000, std::pair{70'000u, -inf}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probed = core::audio::probe::probe_audio_file(float_wav(dir_ / c.name, c.rate, sine(c.rate, c.frames, c.odd)));
    // The files with NaN or infinity pass the probe as well; they are refused only once the
    // conversion reads the samples.
    ASSERT_TRUE(probed) << probed.error().message();
    auto file = core::audio::import::open_source(*probed);
    ASSERT_TRUE(file);
    CountingEncoder encoder(48'000);
    ConvertOptions options;
    options.retain_pcm = true;
    auto converted = convert_stream(
        *probed, *file, encoder, [](std::uint8_t) {}, options, [] { return Status{}; },
        [](std::span<const std::byte>) { return Status{}; });
    if (c.stored == 0) {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().code(), WorkspaceErrorCode::AudioUnreadable);
      EXPECT_EQ(converted.error().message(), kUnreadable);
      continue;
    }
    ASSERT_TRUE(converted) << converted.error().message();
    // Exact, with no tolerance, which is possible because an encoder at 48 kHz returns the plain
    // count of samples it was given.
    EXPECT_EQ(converted->encoded_frames, c.stored);
    EXPECT_TRUE(encoder.whole_slices());
    std::uint64_t kept = 0;
    for (const auto& chunk : converted->retained.chunks) kept += chunk.size();
    EXPECT_EQ(kept, c.analysis);
  }
}

// A click keeps its time through both conversions: the converter's output starts with the
// input's first frame, nothing of its filter delay before it.
TEST_F(ImportServiceTest, TheConversionKeepsAClickAtItsTime) {
  constexpr std::uint32_t kRate = 44'100;
  constexpr std::uint32_t kClick = 50'000;
  std::vector<float> samples(100'000, 0.0f);
  samples[kClick] = 0.9f;
  auto probed = core::audio::probe::probe_audio_file(float_wav(dir_ / "click.wav", kRate, samples));
  ASSERT_TRUE(probed) << probed.error().message();
  auto file = core::audio::import::open_source(*probed);
  ASSERT_TRUE(file);
  CountingEncoder encoder(48'000);
  ConvertOptions options;
  options.retain_pcm = true;
  auto converted = convert_stream(
      *probed, *file, encoder, [](std::uint8_t) {}, options, [] { return Status{}; },
      [](std::span<const std::byte>) { return Status{}; });
  ASSERT_TRUE(converted) << converted.error().message();
  // Finds the first sample of greatest size, either sign. Values are widened to double first, so
  // the same code serves the float and the 16-bit copies.
  const auto loudest = [](const auto& values) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (std::fabs(static_cast<double>(values[i])) > std::fabs(static_cast<double>(values[at]))) at = i;
    return static_cast<double>(at);
  };
  // The click at frame 50,000 of 44,100 Hz belongs at 54,421.8 at 48 kHz and at 18,140.6 at 16
  // kHz. One frame of tolerance covers the rounding, while a filter delay left in the output would
  // move the peak further.
  EXPECT_NEAR(loudest(encoder.received), kClick * 48'000.0 / kRate, 1.0);
  std::vector<std::int16_t> kept;
  for (const auto& chunk : converted->retained.chunks) kept.insert(kept.end(), chunk.begin(), chunk.end());
  EXPECT_NEAR(loudest(kept), kClick * 16'000.0 / kRate, 1.0);
}

// Files may grow only so far while it lives, as on a disk that is filling up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with an error instead, which is what the import has to cope with; it is set before the limit
    // is lowered.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    // Copied from the saved limits so that the hard limit stays as it was. Only the soft one is
    // lowered, and it can be raised again without special rights.
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit is lifted before the signal's handling is restored, so no write can meet the low
  // limit with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(ImportServiceTest, ADiskThatFillsFailsTheImportAndNothingIsLeftAfterTheNextOpen) {
  const auto path = tone(dir_ / "large.wav", 1'200, 440, {"-c:a", "pcm_s16le"});
  auto probed = core::audio::probe::probe_audio_file(path);
  ASSERT_TRUE(probed);
  auto started = start(*probed);
  ASSERT_TRUE(started) << started.error().message();
  const std::string session = started->id;
  // The encoder children are running by then: the limit is the vault's alone.
  wait_until("the import's first stored chunk", [&] { return stored_chunks(session) > 0; });
  {
    std::uintmax_t largest = 0;
    // The limit holds for each file of the process, so it is set from the vault's largest: no file
    // there can then grow beyond that size plus 1 MiB, and the import runs into it soon.
    for (const auto& entry : fs::directory_iterator(dir_ / "vault")) largest = std::max(largest, entry.file_size());
    const FileSizeLimit full(largest + 1024 * 1024);
    // Waits for the end while the limit still holds. It is lifted at the closing brace, so the
    // reopening and recovery below can write again.
    const auto job = finished(session);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_EQ(job.detail, "Talvorin couldn't read or save your data. Try again.");
  }
  // Clearing up needed space too: what could not be removed goes at the next open of the workspace.
  vault_->close_for_security_boundary();
  ASSERT_TRUE(vault::testing::open_records_vault(*vault_, vault::testing::fixed_key(1), vault::testing::test_owner(),
                                                 anchors_));
  // The test opens the vault directly, so it runs the recovery of interrupted imports itself.
  // Session status, chunks and media length are checked only after that.
  const auto recovered = vault_->with_import_connection(std::stop_token{}, [](vault::Connection& db) {
    return vault::recording::imports::recover_interrupted(db, "2026-03-02T10:00:00Z");
  });
  ASSERT_TRUE(recovered) << recovered.error().debug_string();
  EXPECT_EQ(session_value(session, "status"), "Import failed");
  EXPECT_EQ(stored_chunks(session), 0);
  // The session still names its media object, whose recorded length must be 0 now that its chunks
  // are gone.
  EXPECT_EQ(count("SELECT byte_len FROM media_objects WHERE id = (SELECT media_id FROM sessions WHERE id = '" +
                  session + "')")
                .value(),
            0);
}

TEST(AudioTokens, RedeemOnceWithinTheLifetime) {
  // The manager reads this variable through the lambda, so moving it forward ages the tokens
  // without any waiting.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  AudioTokenManager tokens([&] { return now; });
  core::audio::probe::ProbedAudio probed;
  probed.display_name = "session.m4a";
  probed.identity.size = 1234;
  probed.duration_seconds = 61;
  const auto info = tokens.issue(probed);
  // Compared as text, so the order of the keys is checked along with the values. The size comes
  // from the probed file's identity.
  EXPECT_EQ(info.to_json().dump(),
            R"({"token":")" + info.token + R"(","name":"session.m4a","sizeBytes":1234,"durationSeconds":61})");
  // The length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(info.token.size(), 36u);
  ASSERT_TRUE(tokens.redeem(info.token));
  auto twice = tokens.redeem(info.token);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "This audio selection has expired. Choose the audio file again.");

  const auto edge = tokens.issue(probed);
  now += kTokenLifetime;
  EXPECT_TRUE(tokens.redeem(edge.token));  // exactly 1,800 s is still valid
  const auto late = tokens.issue(probed);
  now += kTokenLifetime + std::chrono::seconds(1);
  EXPECT_FALSE(tokens.redeem(late.token));
  const auto expired = tokens.issue(probed);
  now += kTokenLifetime + std::chrono::seconds(1);
  const auto fresh = tokens.issue(probed);  // sweeps the expired one
  // Only the fresh token is left: the others were redeemed, ran out or were swept when it was
  // issued.
  EXPECT_EQ(tokens.outstanding(), 1u);
  tokens.clear();
  // This token was still within its lifetime, so only clear() can be the reason for the refusal.
  EXPECT_FALSE(tokens.redeem(fresh.token));
  EXPECT_FALSE(tokens.redeem(expired.token));
}

// The media scheme's answers for an imported session.
class PlaybackTest : public ImportServiceTest {
 protected:
  void SetUp() override {
    ImportServiceTest::SetUp();
    // Ninety seconds make about 8.6 MB of 16-bit mono at 48 kHz, well beyond the 1 MiB a single
    // answer carries, so ranges and seeks have somewhere to go.
    const auto path = tone(dir_ / "played.wav", 90.0, 1'000, {"-c:a", "pcm_s16le"});
    auto probed = core::audio::probe::probe_audio_file(path);
    ASSERT_TRUE(probed);
    auto session = start(*probed);
    ASSERT_TRUE(session);
    // The import must have completed before the stored frame count is read below. A failed
    // assertion in SetUp also keeps the test's body from running.
    ASSERT_EQ(finished(session->id).status, JobStatus::Completed);
    session_ = session->id;
    frames_ = vault::recording::media::playback_media(*vault_, session_)->pcm_frames;
  }
  // An empty uri stands for this fixture's own session. The cache is shared by successive calls,
  // as in a page that asks for one range after another.
  desktop::api::SchemeResponse get(std::optional<std::string> range, std::string window = "main",
                                   std::string method = "GET", std::string uri = {}) {
    desktop::api::SchemeRequest request;
    request.uri = uri.empty() ? "talvorin-media://session/" + session_ : uri;
    request.method = std::move(method);
    if (range) request.headers.emplace_back("Range", *range);
    request.window_label = window;
    return playback::respond_with(window, request, cache_, vault_);
  }
  static std::string header(const desktop::api::SchemeResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    // A missing header reads as an empty string, which is how the table of refusals says that no
    // Content-Range may be sent.
    return "";
  }
  std::string session_;
  std::uint64_t frames_ = 0;
  playback::PlaybackCache cache_;
};

TEST_F(PlaybackTest, AnswersRangesOfTheWavView) {
  // A 44-byte WAV header, then two bytes for each mono frame.
  const std::uint64_t total = 44 + 2 * frames_;
  const std::string length = std::to_string(total);

  auto head = get(std::nullopt, "main", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), length);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.content_type, "audio/wav");
  EXPECT_EQ(header(head, "Accept-Ranges"), "bytes");

  auto first = get(std::nullopt);
  // Without a Range header the answer is still partial: the first 1,048,576 bytes, with the full
  // length given in Content-Range.
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body.size(), 1'048'576u);
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-1048575/" + length);
  EXPECT_EQ(first.body.substr(0, 4), "RIFF");
  // The next range continues where the first stopped and matches a decode from the start.
  auto next = get("bytes=1048576-1048675");
  ASSERT_EQ(next.status, 206);
  EXPECT_EQ(next.body.size(), 100u);
  // The header's 44 bytes are taken off and the rest halved, so the range starts on a whole frame:
  // (1,048,576 - 44) / 2 = 524,266.
  const auto reference =
      stored_frames(*vault::recording::media::playback_media(*vault_, session_), (1'048'576 - 44) / 2, 50);
  for (std::size_t k = 0; k < 50; ++k) {
    // Low byte first, as in WAV. Going through an unsigned byte keeps a low byte of 0x80 or more
    // from being sign-extended over the high one.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(next.body[2 * k]) |
                                                  (static_cast<std::uint8_t>(next.body[2 * k + 1]) << 8));
    EXPECT_EQ(sample, core::audio::playback::pcm16(reference[k])) << k;
  }
  // A seek into the middle opens at a seek block and gives that moment's samples.
  const std::uint64_t middle = 44 + 2 * (frames_ / 2);
  auto seek = get("bytes=" + std::to_string(middle) + "-");
  ASSERT_EQ(seek.status, 206);
  const auto mid = stored_frames(*vault::recording::media::playback_media(*vault_, session_), frames_ / 2, 4);
  const auto at_mid = static_cast<std::int16_t>(static_cast<std::uint8_t>(seek.body[0]) |
                                                (static_cast<std::uint8_t>(seek.body[1]) << 8));
  // Decoding starts part-way through the stream here, so the sample may differ slightly from the
  // reference; the range that continued the first had to match exactly.
  EXPECT_NEAR(at_mid, core::audio::playback::pcm16(mid[0]), 2);
  // An odd first byte starts on the high byte of a frame.
  auto odd = get("bytes=45-46");
  EXPECT_EQ(odd.status, 206);
  EXPECT_EQ(odd.body.size(), 2u);
  // Frame 0 occupies bytes 44 and 45, so this answer holds the high byte of frame 0 and the low
  // byte of frame 1.
  EXPECT_EQ(odd.body[0], first.body[45]);
  EXPECT_EQ(get("bytes=0-43").body, first.body.substr(0, 44));

  // Refusals carry no body. The range starting at the full length is one past the last byte, so it
  // gets 416 with the length in Content-Range, as the double range does; the one with a control
  // character gets 416 without it. A well-formed id that names no session gives 404, like a
  // malformed one.
  const struct {
    std::optional<std::string> range;
    std::string window, method, uri;
    int status;
    std::string content_range;
  } refused[] = {
      {std::nullopt, "settings", "GET", "", 403, ""},
      {std::nullopt, "main", "POST", "", 405, ""},
      {std::nullopt, "main", "GET", "talvorin-media://other/" + session_, 404, ""},
      {std::nullopt, "main", "GET", "talvorin-media://session/" + session_ + "?t=1", 404, ""},
      {std::nullopt, "main", "GET", "talvorin-media://session/not-an-id", 404, ""},
      {std::nullopt, "main", "GET", "talvorin-media://session/6f1c1a52-1d42-4b3e-9a4f-0c0a9e2b7d11", 404, ""},
      {"bytes=0-1,3-4", "main", "GET", "", 416, "bytes */" + length},
      {"bytes=" + length + "-", "main", "GET", "", 416, "bytes */" + length},
      {std::string("bytes=0-1\x7f"), "main", "GET", "", 416, ""},
  };
  for (const auto& r : refused) {
    auto answer = get(r.range, r.window, r.method, r.uri);
    EXPECT_EQ(answer.status, r.status) << r.uri << " " << r.range.value_or("");
    EXPECT_EQ(header(answer, "Content-Range"), r.content_range);
    EXPECT_TRUE(answer.body.empty());
  }
  // Locked: nothing is served.
  vault_->close_for_security_boundary();
  // The same request was answered with 206 above and the cache is still filled from it, so the
  // locked vault must be noticed before anything cached is served.
  EXPECT_EQ(get(std::nullopt).status, 403);
}

}  // namespace
}  // namespace talvorin::services::audio_import
