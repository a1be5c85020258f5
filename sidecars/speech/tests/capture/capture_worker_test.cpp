// The capture role against the test sound server: inputs, recordings of speech and a tone that
// FFmpeg decodes back, pause and resume, dictation, device loss and the server dropping a stream.
#include <gtest/gtest.h>

#include "pulse_fixture.hpp"
#include "worker_session.hpp"

namespace speech::capture {
namespace {

using namespace speech::testing;
using nlohmann::json;

constexpr double kTone = 440.0;
// The RMS of a sine is its amplitude over the square root of two, so the 0.5 tone should measure
// about 0.354.
constexpr double kToneRms = 0.5 / 1.41421356;

// Gives each test a fresh two-second tone file and the waiting helpers. The helpers take a frame
// index because the session keeps all frames received: a test notes the count before it acts, then
// waits from there, so an older frame cannot satisfy the wait.
class CaptureWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can take the sound server
    // for granted.
    if (!pulse_available()) GTEST_SKIP() << "no test sound server (run under scripts/lib/with-test-services)";
    tone_wav_ = scratch_dir() / "tone.wav";
    write_wav(tone_wav_, 48000, tone(48000, 96000, kTone, 0.5));
  }

  // A header without a type reads as an empty string and matches nothing, rather than throwing.
  static bool is(const ResponseFrame& f, const std::string& type) { return f.header.value("type", "") == type; }

  // Waits for an event of `type` from frame `from` on.
  static std::optional<ResponseFrame> event(WorkerSession& worker, const std::string& type, std::size_t from) {
    // The id tells events the capture sends by itself from answers, which carry the id of their
    // request. Both can have the type `captureFailure`.
    return worker.wait_for([&](const ResponseFrame& f) { return f.header["id"] == "capture" && is(f, type); }, from);
  }

  // Waits until the capture has sent at least `samples` more 16 kHz samples than at `from`.
  static std::optional<ResponseFrame> more_audio(WorkerSession& worker, std::size_t from, std::uint64_t samples) {
    std::uint64_t start = 0;
    // `frames` in a header is a running total, so the last one seen is the starting point, or 0
    // before any audio. With 12000 received and 4000 asked for, the wait ends at a total of 16000.
    for (const auto& f : worker.frames())
      if (is(f, "pcm16k")) start = f.header["frames"].get<std::uint64_t>();
    return worker.wait_for(
        [&](const ResponseFrame& f) {
          return is(f, "pcm16k") && f.header["frames"].get<std::uint64_t>() >= start + samples;
        },
        from);
  }

  std::filesystem::path tone_wav_;
};

// A run's payloads joined end to end. The two totals count samples at different rates, 48 kHz for
// AAC and 16 kHz for PCM, so equal durations give a ratio of three.
struct Streams {
  Bytes aac;
  std::vector<float> pcm;
  std::uint64_t aac_total = 0;
  std::uint64_t pcm_total = 0;
};

// The audio events of a run, each checked: payload sizes, whole ADTS frames, running totals.
Streams audio_of(const std::vector<ResponseFrame>& frames) {
  Streams out;
  for (const auto& f : frames) {
    const auto type = f.header.value("type", "");
    // Answers and level events are mixed in with the audio and are passed over.
    if (type != "aacFrames" && type != "pcm16k") continue;
    EXPECT_EQ(f.header["id"], "capture");
    EXPECT_EQ(f.header["payloadBytes"].get<std::size_t>(), f.payload.size());
    const auto samples = f.header["samples"].get<std::uint64_t>();
    if (type == "aacFrames") {
      // An AAC packet decodes to 1024 samples, so a batch of 3 packets must announce 3072. A
      // packet split across two events would break this equality.
      EXPECT_EQ(count_adts_frames(f.payload) * 1024, static_cast<long>(samples)) << "a batch of whole frames";
      out.aac_total += samples;
      // The total includes the current batch, so it is added before the comparison. A lost,
      // repeated or reordered event shows up here.
      EXPECT_EQ(f.header["frames"].get<std::uint64_t>(), out.aac_total);
      out.aac.insert(out.aac.end(), f.payload.begin(), f.payload.end());
    } else {
      // The samples travel as 32-bit floats, four bytes each, despite the event's name.
      EXPECT_EQ(f.payload.size(), samples * 4);
      out.pcm_total += samples;
      EXPECT_EQ(f.header["frames"].get<std::uint64_t>(), out.pcm_total);
      auto values = floats_of(f.payload);
      out.pcm.insert(out.pcm.end(), values.begin(), values.end());
    }
  }
  return out;
}

// The AAC stream holds the 16 kHz audio's length at 48 kHz plus the encoder's priming, in whole
// packets, and FFmpeg decodes it to exactly that many samples.
void expect_aac_matches_pcm(const Streams& audio, std::uint32_t delay, const std::string& name) {
  // The bounds allow 8 samples of rounding below and less than two packets of padding above. With
  // 16000 PCM samples and a delay of 1024, the AAC total must be at least 49016 and below 51072.
  EXPECT_GE(audio.aac_total + 8, audio.pcm_total * 3 + delay);
  EXPECT_LT(audio.aac_total, audio.pcm_total * 3 + delay + 2048);
  EXPECT_EQ(count_adts_frames(audio.aac) * 1024, static_cast<long>(audio.aac_total));
  // The raw ADTS stream has no place to say how much priming to trim, so the decoded length
  // includes it.
  EXPECT_EQ(decode_aac(audio.aac, name).size(), audio.aac_total);
}

// Where a tone played last: the window before the last loud sample.
std::pair<std::size_t, std::size_t> tone_window(const std::vector<float>& samples, double rate) {
  // Scans back from the end past trailing silence. The 0.2 threshold is well under the tone's peak
  // of 0.5, so the scan stops within a cycle of the tone's end.
  std::size_t end = samples.size();
  while (end > 0 && std::fabs(samples[end - 1]) < 0.2f) --end;
  // Leaves out the last quarter second, where the tone stops. At 16 kHz with the end at 40000, the
  // window is 16000 to 36000, which lies inside the two-second tone.
  const auto lead = static_cast<std::size_t>(rate * 0.25);
  const auto length = static_cast<std::size_t>(rate * 1.25);
  // Too little audio, or none loud enough, gives an empty window. Callers assert that it is not
  // empty before they measure; the check also keeps the unsigned subtraction below from wrapping.
  if (end < lead + length) return {0, 0};
  return {end - lead - length, end - lead};
}

TEST_F(CaptureWorkerTest, InputsListTheMicrophoneButNoMonitor) {
  TestMicrophone mic;
  WorkerSession worker({"--capture"});
  auto listed = worker.ask("1", "listInputs");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->header["type"], "inputDevices");
  // Without this flag an empty list would pass, as the checks in the loop would never run.
  bool found = false;
  for (const auto& input : listed->header["inputs"]) {
    EXPECT_FALSE(input["id"].get<std::string>().ends_with(".monitor"));
    if (input["id"] == mic.source) {
      found = true;
      EXPECT_EQ(input["name"], mic.description);
      EXPECT_EQ(input["isDefault"], false);  // the server's default source is a monitor
    }
  }
  EXPECT_TRUE(found) << listed->text;
  // Monitors are named only when no microphone is there.
  EXPECT_FALSE(listed->header.contains("monitors")) << listed->text;
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(CaptureWorkerTest, ARecordingOfSpeechAndAToneDecodesBackAtTheRightLength) {
  const auto speech = scratch_dir() / "speech.wav";
  if (!speech_wav(speech, "Talvorin keeps this session on the device.")) GTEST_SKIP() << "espeak-ng is not installed";
  // 32 kHz stereo makes the capture both mix channels and convert the rate for each of its
  // outputs.
  TestMicrophone mic(32000, 2);
  WorkerSession worker({"--capture"});
  auto started = worker.ask("s", "startCapture", {{"deviceId", mic.source}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->header["type"], "captureStarted") << started->text;
  EXPECT_EQ(started->header["deviceName"], mic.description);
  EXPECT_EQ(started->header["voiceIsolation"], false);
  const auto delay = started->header["encoderDelayFrames"].get<std::uint32_t>();
  EXPECT_GT(delay, 0u);

  // Counted before playback starts, so only levels from the speech onwards are considered.
  const auto spoken_from = worker.count();
  play_on(mic.sink, speech)->wait();
  auto heard = worker.wait_for(
      [](const ResponseFrame& f) { return is(f, "level") && f.header["level"].get<double>() > 0.01; }, spoken_from);
  EXPECT_TRUE(heard) << "no level above 0.01 while the speech played";
  // The tone has to be played last and to its end: `tone_window` finds it by searching backwards
  // for the last loud sample.
  play_on(mic.sink, tone_wav_)->wait();

  auto stopped = worker.ask("e", "stopCapture");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->header["type"], "captureStopped") << stopped->text;
  EXPECT_EQ(worker.finish(), 0);

  const auto frames = worker.frames();
  const Streams audio = audio_of(frames);
  EXPECT_EQ(audio.pcm_total, stopped->header["recordedSamples"].get<std::uint64_t>());
  // At least the two files' length (the speech and 2 s of tone) was recorded.
  const auto speech_samples = (std::filesystem::file_size(speech) - 44) / 2;
  // The speech file is taken as a 44-byte header and 16-bit mono at 22050 Hz, and the tone as
  // 32000 samples at 16 kHz. Two seconds of speech would give 64000 in all, of which nine tenths,
  // 57600, must be exceeded.
  EXPECT_GT(audio.pcm_total, (speech_samples * 16000 / 22050 + 32000) * 9 / 10);
  expect_aac_matches_pcm(audio, delay, "recording");

  // The tone arrives as a tone, at its level, on both roads.
  auto [from, to] = tone_window(audio.pcm, 16000);
  ASSERT_LT(from, to);
  EXPECT_NEAR(tone_frequency(audio.pcm, from, to, 16000), kTone, 3.0);
  EXPECT_NEAR(rms(audio.pcm, from, to), kToneRms, 0.03);
  const auto decoded = decode_aac(audio.aac, "recording-tone");
  auto [afrom, ato] = tone_window(decoded, 48000);
  ASSERT_LT(afrom, ato);
  EXPECT_NEAR(tone_frequency(decoded, afrom, ato, 48000), kTone, 3.0);
  // The tolerance is wider than for the PCM because AAC is lossy.
  EXPECT_NEAR(rms(decoded, afrom, ato), kToneRms, 0.05);

  // Levels came about ten times a second, each with the samples recorded so far.
  std::size_t levels = 0;
  for (const auto& f : frames)
    if (is(f, "level")) {
      ++levels;
      EXPECT_LE(f.header["level"].get<double>(), 1.0);
    }
  // The division drops the unfinished second, and five a second is half the usual pace, so a slow
  // machine still passes: 3.9 seconds of audio needs 15 levels.
  EXPECT_GE(levels, audio.pcm_total / 16000 * 5);
}

TEST_F(CaptureWorkerTest, PauseHoldsTheAudioAndResumeCarriesOn) {
  TestMicrophone mic(48000, 1);
  WorkerSession worker({"--capture"});
  auto started = worker.ask("s", "startCapture", {{"deviceId", mic.source}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->header["type"], "captureStarted") << started->text;
  const auto delay = started->header["encoderDelayFrames"].get<std::uint32_t>();
  // Makes sure audio is really flowing, so the requests below meet a running recording and not one
  // still starting.
  ASSERT_TRUE(more_audio(worker, 0, 4000));

  // Refusals that leave the recording running.
  const std::vector<std::pair<std::string, json>> refused = {
      {"resumeCapture", json::object()},
      {"stopDictationCapture", json::object()},
      {"startCapture", {{"deviceId", mic.source}}},
      {"monitorInput", json::object()},
      {"playEnrollmentClip", {{"samples", 1}}},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].first);
    // The clip request announces one sample, so it needs a matching one-float payload; the others
    // carry none. It is then refused for the recording in progress and not for a malformed
    // message.
    const Bytes payload = refused[i].first == "playEnrollmentClip" ? float_payload({0.1f}) : Bytes{};
    auto answer = worker.ask("r" + std::to_string(i), refused[i].first, refused[i].second, payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header["type"], "captureFailure");
    // Here `captureStopped` is a failure code, for a request that does not fit the current state.
    // The same word is the message type of a successful stop.
    EXPECT_EQ(answer->header["code"], "captureStopped");
  }
  ASSERT_TRUE(more_audio(worker, worker.count(), 4000)) << "the recording stopped after a refusal";

  auto paused = worker.ask("p", "pauseCapture");
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->header["type"], "capturePaused") << paused->text;
  // Taken after the answer, so audio sent before the pause took effect is not counted against it.
  const auto paused_at = worker.count();
  // The tone plays while the recording is paused: none of it may arrive.
  play_on(mic.sink, tone_wav_)->wait();
  auto resumed = worker.ask("r", "resumeCapture");
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->header["type"], "captureResumed") << resumed->text;
  const auto resumed_at = worker.count();
  for (std::size_t i = paused_at; i < resumed_at; ++i) {
    EXPECT_FALSE(is(worker.frames()[i], "pcm16k")) << "audio arrived while paused";
    EXPECT_FALSE(is(worker.frames()[i], "aacFrames")) << "audio arrived while paused";
  }
  // Half a second of new audio. Totals continue from before the pause, so the wait needs growth
  // and not just a first event.
  ASSERT_TRUE(more_audio(worker, resumed_at, 8000)) << "no audio after resuming";

  auto stopped = worker.ask("e", "stopCapture");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->header["type"], "captureStopped") << stopped->text;
  EXPECT_EQ(worker.finish(), 0);
  const Streams audio = audio_of(worker.frames());
  // The worker's own count must equal what was delivered, so the paused time is in neither.
  EXPECT_EQ(audio.pcm_total, stopped->header["recordedSamples"].get<std::uint64_t>());
  // Only silence was recorded: the tone played during the pause.
  EXPECT_LT(rms(audio.pcm), 0.001);
  // The delay is added once for the whole recording, pause included, and the pause must not open a
  // gap between the two outputs.
  expect_aac_matches_pcm(audio, delay, "paused");
}

TEST_F(CaptureWorkerTest, DictationDeliversOnlyTheSixteenKilohertzAudio) {
  // 44100 to 16000 is not a whole-number ratio, unlike 48000 to 16000, so the tone's pitch below
  // also checks the fractional conversion.
  TestMicrophone mic(44100, 2);
  WorkerSession worker({"--capture"});
  auto started = worker.ask("s", "startDictationCapture", {{"deviceId", mic.source}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->header["type"], "dictationCaptureStarted") << started->text;
  EXPECT_EQ(started->header["deviceName"], mic.description);
  play_on(mic.sink, tone_wav_)->wait();

  // Dictation cannot be paused. The successful stop that follows shows that the refusal did not
  // end it.
  auto refused = worker.ask("p", "pauseCapture");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header["code"], "captureStopped");
  // Dictation has its own stop request, but the answer has the same type as for a recording.
  auto stopped = worker.ask("e", "stopDictationCapture");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->header["type"], "captureStopped") << stopped->text;
  EXPECT_EQ(worker.finish(), 0);

  const Streams audio = audio_of(worker.frames());
  // No encoded audio may appear at all in dictation, while the PCM is held to the same checks as
  // in a recording.
  EXPECT_EQ(audio.aac_total, 0u);
  EXPECT_EQ(audio.pcm_total, stopped->header["recordedSamples"].get<std::uint64_t>());
  auto [from, to] = tone_window(audio.pcm, 16000);
  ASSERT_LT(from, to);
  EXPECT_NEAR(tone_frequency(audio.pcm, from, to, 16000), kTone, 3.0);
  EXPECT_NEAR(rms(audio.pcm, from, to), kToneRms, 0.03);
}

TEST_F(CaptureWorkerTest, ALostInputPausesTheRecordingWithWholeFrames) {
  struct Case {
    std::string name;
    bool remove_sink;  // else only the source goes, and comes back at another format
  };
  for (const Case& c : {Case{"source unplugged and replugged", false}, Case{"sink and source removed", true}}) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the case before it took its devices apart.
    TestMicrophone mic(32000, 2);
    WorkerSession worker({"--capture"});
    auto started = worker.ask("s", "startCapture", {{"deviceId", mic.source}});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->header["type"], "captureStarted") << started->text;
    const auto delay = started->header["encoderDelayFrames"].get<std::uint32_t>();
    ASSERT_TRUE(more_audio(worker, 0, 8000));

    // Noted before the device goes, since the event can arrive at any moment after that.
    const auto lost_at = worker.count();
    if (c.remove_sink)
      mic.remove_sink();
    else
      mic.unplug();
    // The loss is noticed asynchronously. Resuming before the event could meet a recording that
    // still counts as running and be refused for that instead.
    ASSERT_TRUE(event(worker, "deviceLost", lost_at)) << worker.standard_error();

    if (c.remove_sink) {
      // With no input to return to, the resume fails but the recording stays paused, so the stop
      // below still delivers its totals.
      auto resumed = worker.ask("r", "resumeCapture");
      ASSERT_TRUE(resumed);
      EXPECT_EQ(resumed->header["code"], "deviceUnavailable");
    } else {
      // The source returns as 44.1 kHz mono after 32 kHz stereo, so resuming has to adopt the new
      // input format while both outputs carry on unchanged.
      mic.plug(44100, 1);
      auto resumed = worker.ask("r", "resumeCapture");
      ASSERT_TRUE(resumed);
      ASSERT_EQ(resumed->header["type"], "captureResumed") << resumed->text;
      ASSERT_TRUE(more_audio(worker, worker.count(), 8000)) << "no audio after the input came back";
    }
    auto stopped = worker.ask("e", "stopCapture");
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->header["type"], "captureStopped") << stopped->text;
    EXPECT_EQ(worker.finish(), 0);
    const Streams audio = audio_of(worker.frames());
    EXPECT_EQ(audio.pcm_total, stopped->header["recordedSamples"].get<std::uint64_t>());
    // Holds for both cases: what was captured before the loss is encoded completely and ends on a
    // whole packet, with no extra length for the time without an input.
    expect_aac_matches_pcm(audio, delay, "lost");
  }
}

TEST_F(CaptureWorkerTest, AStreamTheServerDropsIsReopenedOnceThenReportedLost) {
  TestMicrophone mic(48000, 1);
  WorkerSession worker({"--capture"});
  auto started = worker.ask("s", "startCapture", {{"deviceId", mic.source}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->header["type"], "captureStarted") << started->text;
  ASSERT_TRUE(more_audio(worker, 0, 4000));

  // The input is still there as it was: the capture opens it again and carries on.
  ASSERT_EQ(kill_streams_of(worker.pid(), StreamKind::Record), 1);
  const auto recovered_at = worker.count();
  // A full second of audio beyond the total so far, so that a few buffers left over from the
  // dropped stream are not mistaken for recovery.
  ASSERT_TRUE(more_audio(worker, recovered_at, 16000)) << "no audio after the stream was reopened";
  // The reopening has to go unnoticed by the client, so the whole run up to here must be free of
  // loss events.
  for (const auto& f : worker.frames()) EXPECT_FALSE(is(f, "deviceLost"));

  // Only once per engine: the second drop is an interruption.
  const auto lost_at = worker.count();
  // The result of 1 also shows that the reopened stream took the old one's place and did not join
  // it.
  ASSERT_EQ(kill_streams_of(worker.pid(), StreamKind::Record), 1);
  ASSERT_TRUE(event(worker, "deviceLost", lost_at));
  auto resumed = worker.ask("r", "resumeCapture");
  ASSERT_TRUE(resumed);
  // The source itself never went away, so an explicit resume works even after the automatic
  // reopening is used up.
  ASSERT_EQ(resumed->header["type"], "captureResumed") << resumed->text;
  auto stopped = worker.ask("e", "stopCapture");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->header["type"], "captureStopped");
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(CaptureWorkerTest, MonitoringReportsLevelsAndALostInputAsAFailure) {
  TestMicrophone mic(48000, 1);
  WorkerSession worker({"--capture"});
  auto monitoring = worker.ask("m", "monitorInput", {{"deviceId", mic.source}});
  ASSERT_TRUE(monitoring);
  ASSERT_EQ(monitoring->header["type"], "captureMonitoring") << monitoring->text;
  const auto played_at = worker.count();
  // The player is kept and waited for only later, so the level is looked for while the tone is
  // still sounding.
  auto player = play_on(mic.sink, tone_wav_);
  auto heard = worker.wait_for(
      [](const ResponseFrame& f) { return is(f, "level") && f.header["level"].get<double>() > 0.2; }, played_at);
  EXPECT_TRUE(heard);
  player->wait();

  const auto lost_at = worker.count();
  mic.unplug();
  // Monitoring has no recording to pause, so a lost input ends it with a failure event; the check
  // at the end confirms that no `deviceLost` is sent.
  auto failure = event(worker, "captureFailure", lost_at);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->header["code"], "deviceUnavailable");
  // Without a device the same request switches monitoring off, and it is answered normally even
  // though the input has already failed.
  auto stopped = worker.ask("n", "monitorInput");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->header["type"], "captureMonitoring");
  EXPECT_EQ(worker.finish(), 0);
  for (const auto& f : worker.frames()) {
    EXPECT_FALSE(is(f, "pcm16k")) << "monitoring converts nothing";
    EXPECT_FALSE(is(f, "deviceLost"));
  }
}

// A source the server hands over in blocks of two seconds (its sine source): the level between two
// blocks is the last block's, not silence; muted, the level falls to nothing and stays there.
TEST_F(CaptureWorkerTest, ASourceOfLongBlocksReadsAtItsLevelThroughoutAndSilentWhenMuted) {
  const std::string source = unique_name("sine");
  PulseModule sine({"module-sine-source", "source_name=" + source, "rate=48000", "frequency=440"});
  ASSERT_TRUE(sine.loaded());
  WorkerSession worker({"--capture"});
  auto monitoring = worker.ask("m", "monitorInput", {{"deviceId", source}});
  ASSERT_TRUE(monitoring);
  ASSERT_EQ(monitoring->header["type"], "captureMonitoring") << monitoring->text;
  const auto level = [](const ResponseFrame& f) { return f.header["level"].get<double>(); };
  // The levels from frame `from` on, once `count` of them have come.
  const auto levels_after = [&](std::size_t from, std::size_t count) {
    // The predicate does the collecting: it notes each level it is shown and ends the wait once
    // there are enough.
    std::vector<double> seen;
    worker.wait_for(
        [&](const ResponseFrame& f) {
          if (is(f, "level")) seen.push_back(level(f));
          return seen.size() >= count;
        },
        from);
    return seen;
  };
  // Levels may arrive before the source has handed over its first block, so the steady check
  // starts only after a loud one.
  auto heard = worker.wait_for([&](const ResponseFrame& f) { return is(f, "level") && level(f) > 0.1; });
  ASSERT_TRUE(heard);
  // Five seconds of levels: three blocks and the waits between them.
  for (double seen : levels_after(worker.count(), 50)) EXPECT_GT(seen, 0.1);

  ASSERT_TRUE(run_program({"pactl", "set-source-mute", source, "1"}));
  // Levels from before the mute may still be on their way, so the first quiet one is awaited
  // before silence is demanded.
  auto quiet = worker.wait_for([&](const ResponseFrame& f) { return is(f, "level") && level(f) < 0.005; }, worker.count());
  ASSERT_TRUE(quiet);
  // At about ten levels a second this covers three seconds, longer than one block, so at least one
  // block handed over after the mute is included.
  for (double seen : levels_after(worker.count(), 30)) EXPECT_LT(seen, 0.005);
  auto stopped = worker.ask("n", "monitorInput");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(CaptureWorkerTest, AnUnknownInputFailsTheStartAndLeavesTheWorkerIdle) {
  TestMicrophone mic(48000, 1);
  WorkerSession worker({"--capture"});
  auto failed = worker.ask("s", "startCapture", {{"deviceId", unique_name("absent")}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->header["code"], "deviceUnavailable");
  // Gives each request its own id, so the second answer cannot be confused with the first.
  int asked = 0;
  // A null device and a missing one are treated alike, and differently from a name the server does
  // not know, which gives `deviceUnavailable`.
  for (const json& body : {json{{"deviceId", nullptr}}, json::object()}) {
    auto no_device = worker.ask("none-" + std::to_string(++asked), "startCapture", body);
    ASSERT_TRUE(no_device);
    EXPECT_EQ(no_device->header["code"], "captureStopped") << body.dump();
  }
  // A valid start right after three failures shows that none of them left the worker believing it
  // was busy.
  auto started = worker.ask("s2", "startCapture", {{"deviceId", mic.source}});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->header["type"], "captureStarted") << started->text;
  // Sent while the recording runs, with no stop before it, so the worker has to end the capture by
  // itself.
  auto shutdown = worker.ask("x", "shutdown");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->header["type"], "shutdown");
  EXPECT_EQ(worker.finish(), 0);
  for (const auto& f : worker.frames()) EXPECT_FALSE(is(f, "captureStopped")) << "shutdown ends a recording silently";
}

}  // namespace
}  // namespace speech::capture
