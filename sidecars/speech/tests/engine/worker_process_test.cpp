// The real worker binary driven over pipes, as the desktop drives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "parakeet_test_model.hpp"
#include "recognition/parakeet_recognizer.hpp"
#include "worker_process.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

using testing::Bytes;
using testing::concat;
using testing::raw_frame;
using testing::request;
using testing::run_worker;

// Runs the worker binary and checks its reply frames, its log and its exit status. All but one of
// the tests hand over the whole input at once and read what the finished process wrote, so they
// can count frames and rely on their order; the other holds a session open to show that shutdown
// alone ends the worker. Many replies are compared with full messages or raw text, so a change of
// wording, key order or protocol version has to be made here too.
TEST(WorkerProcess, AnswersHelloWithTheVersionAndHardware) {
  auto run = run_worker({}, request("req-1", "hello"));
  EXPECT_EQ(run.exit_status, 0);
  // A hello loads no engine, so not even the line naming the CPU kernels may appear in the log.
  EXPECT_EQ(run.standard_error, "");
  ASSERT_EQ(run.frames.size(), 1u);
  const auto& hello = run.frames[0].header;
  EXPECT_EQ(hello["id"], "req-1");
  EXPECT_EQ(hello["protocolVersion"], 30);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["speechEngineVersion"], "0.18.3");
  // Counts the hardware fields, so adding or dropping one shows up here even though only three are
  // checked by name.
  EXPECT_EQ(hello["hardware"].size(), 12u);
  EXPECT_GT(hello["hardware"]["physicalMemoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_GE(hello["hardware"]["performanceCores"].get<int>(), 1);
  EXPECT_EQ(hello["hardware"]["gpuFamily"], 0);
}

TEST(WorkerProcess, ServesQueuedRequestsThenReportsABadFrameAndExits) {
  // Each case is a stream's last bytes and the message they must produce.
  struct Case {
    const char* name;
    Bytes bad;
    std::string message;
  };
  // The padding alone is 65,536 characters, exactly 64 KiB, so the JSON around it takes the header
  // over the limit.
  const std::string long_header =
      R"({"id":"x","protocolVersion":30,"type":"hello","pad":")" + std::string(65536, 'x') + R"("})";
  // A length takes four bytes, so the first case ends inside it and the second right after it. The
  // payload cases differ in the same way: 64 bytes are declared, and the message depends on the
  // request and on whether some of them arrived or none.
  const Case cases[] = {
      {"input closed inside the length", Bytes{9, 0}, "The request ended early."},
      {"input closed after the length", Bytes{9, 0, 0, 0}, "A request header has an invalid length."},
      {"header over 64 KiB", raw_frame(long_header), "A request header has an invalid length."},
      {"header not an object", raw_frame(R"("hello")"), "A request is not a known message."},
      {"wrong protocol version", request("x", "hello", {{"protocolVersion", 31}}), "Unsupported protocol version 31."},
      {"unknown type", request("x", "transcribeEverything"), "A request is not a known message."},
      {"payload shorter than declared", concat({request("x", "liveAudio", {{"payloadBytes", 64}}), Bytes(10)}),
       "The request ended early."},
      {"input closed before the payload", request("x", "dictation.audio", {{"payloadBytes", 64}}),
       "An audio chunk ended early."},
      {"payload on a request without one", request("x", "liveSnapshot", {{"payloadBytes", 1}}),
       "This request does not accept a binary payload."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two good requests go ahead of the bad bytes, to show that what was queued is answered first
    // and in order.
    auto run = run_worker({}, concat({request("r1", "hello"), request("r2", "startCapture"), c.bad}));
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.frames.size(), 3u);
    EXPECT_EQ(run.frames[0].header["type"], "hello");
    // Compared as text, which fixes the order of the keys and rules out extra ones.
    EXPECT_EQ(
        run.frames[1].text,
        R"({"id":"r2","protocolVersion":30,"type":"error","message":"This command requires the capture process."})");
    // The error for a bad frame has an empty id even where the frame carried one, as the wrong
    // protocol version does with "x".
    EXPECT_EQ(run.frames[2].header["id"], "");
    EXPECT_EQ(run.frames[2].header["type"], "error");
    EXPECT_EQ(run.frames[2].header["message"], c.message);
  }
}

TEST(WorkerProcess, ServesEveryRequestBeforeTheEndOfInput) {
  // Four requests give three replies: cancelRequest has none of its own. The request meant for
  // another role is refused in its place in the order, and the one after it is still answered.
  auto run = run_worker({}, concat({request("a", "hello"), request("b", "cancelRequest", {{"targetId", "a"}}),
                                    request("c", "copyDocument", {}, Bytes{'{', '}'}), request("d", "hello")}));
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.frames.size(), 3u);
  EXPECT_EQ(run.frames[0].header["id"], "a");
  EXPECT_EQ(run.frames[1].header["message"], "This command requires the document process.");
  EXPECT_EQ(run.frames[2].header["id"], "d");
}

TEST(WorkerProcess, ShutdownRepliesAndLeavesLaterRequestsUnanswered) {
  // The hello is already in the input when shutdown is handled, yet only shutdown gets a reply.
  auto run = run_worker({}, concat({request("s", "shutdown"), request("h", "hello")}));
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].text, R"({"id":"s","protocolVersion":30,"type":"shutdown"})");

  auto gone = run_worker({}, concat({request("h", "hello"), request("s", "shutdown")}), true);
  EXPECT_EQ(gone.exit_status, 0);
}

TEST(WorkerProcess, ExitsAfterShutdownWhileItsInputStaysOpen) {
  // The reader waiting on the open input is woken and joined; left waiting, it keeps the
  // worker from exiting.
  testing::WorkerSession worker({});
  ASSERT_TRUE(worker.ask("s", "shutdown"));
  // Asked before finish, so the output has to close because of the shutdown request and not
  // because the session is being wound up.
  EXPECT_TRUE(worker.output_closes());
  EXPECT_EQ(worker.finish(), 0);
}

TEST(WorkerProcess, RequestsWithoutTheirModelOrFieldsFailWithTheirOwnReply) {
  // The key names the header field that holds the reason, because the reply families differ: plain
  // errors have a message, summary and knowledge errors a code.
  struct Case {
    Bytes frame;
    std::string type, key, value;
  };
  // The last case is no failure: unloading when no summary model was loaded is answered like any
  // other unload.
  const Case cases[] = {
      {request("1", "beginLive"), "error", "message", "The beginLive request is missing a field."},
      {request("2", "liveSnapshot"), "error", "message",
       "The operation could not be completed (CaptureFailure.captureStopped)."},
      {request("3", "dictation.start"), "error", "message", "The dictation.start request is missing a field."},
      {request("5", "classifyEmotion", {{"windows", 1}}, Bytes(1024)), "error", "message",
       "Load the emotion model before analysis."},
      {request("6", "generateSummary", {}, Bytes{'p'}), "summaryError", "code", "invalidRequest"},
      // A warm-up needs the summary model loaded first.
      {request("7", "warmChat", {}, Bytes{'{', '}'}), "summaryError", "code", "invalidRequest"},
      {request("8", "knowledge.embed", {{"texts", 1}}, Bytes{'q'}), "knowledgeError", "code", "embeddingFailed"},
      {request("9", "knowledge.rerank", {{"pairs", 1}}, Bytes{'q'}), "error", "message",
       "The knowledge.rerank request is missing a field."},
      {request("10", "unloadSummaryModel"), "summaryModelUnloaded", "type", "summaryModelUnloaded"},
  };
  // One worker per case: more than two cancellable requests in one stream may be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    auto run = run_worker({}, c.frame);
    EXPECT_EQ(run.exit_status, 0);
    // Exactly one frame: a refused request sends no progress before its reply.
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].header["type"], c.type);
    EXPECT_EQ(run.frames[0].header[c.key], c.value);
  }
}

TEST(WorkerProcess, LoadingSpeechModelsThatAreMissingSaysSoAfterItsStage) {
  // A recogniser that loads, so what is missing next is named.
  const auto folder = std::filesystem::temp_directory_path() / ("talvorin-worker-" + std::to_string(::getpid()));
  // Small generated weights are enough, since only loading is tested and nothing is transcribed.
  testing::write_parakeet_model(folder / "asr" / std::string(recognition::kParakeetModelFile),
                                testing::tiny_parakeet_shape());
  // The cases follow the order of loading. With no recogniser in its folder the transcription
  // model is named; once that one loads, the voice activity model is the next thing missing.
  const struct {
    std::string asr, voice_activity, message;
  } cases[] = {
      {"a", "v", "The transcription model is not installed. Prepare speech processing and try again."},
      {(folder / "asr").string(), "",
       "The voice activity model is not installed. Prepare speech processing and try again."},
      {(folder / "asr").string(), (folder / "none").string(),
       "The voice activity model is not installed. Prepare speech processing and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only the recogniser and voice activity folders change between cases, so a difference in the
    // message comes from them.
    const nlohmann::json paths = {{"ctcDir", "c"},
                                  {"liveAsrDir", c.asr},
                                  {"asrDir", c.asr},
                                  {"diarizerDir", "d"},
                                  {"diarizerComponent", "x"},
                                  {"diarizerPreset", "p"},
                                  {"voiceActivityDir", c.voice_activity},
                                  {"computeUnits", "cpuOnly"},
                                  {"encoderComputeUnits", "cpuOnly"},
                                  {"liveEncoderComputeUnits", "cpuOnly"},
                                  {"asrParallelChunks", 2}};
    auto run = run_worker({}, concat({request("1", "load", paths), request("2", "hello")}));
    EXPECT_EQ(run.exit_status, 0);
    // On a machine with enough memory the speaker model starts loading in the background; a failure
    // while it still runs ends the worker after the error, so the hello may go unanswered.
    ASSERT_GE(run.frames.size(), 2u);
    ASSERT_LE(run.frames.size(), 3u);
    // The stage is announced before the attempt, so progress precedes the error even when the
    // model is absent.
    EXPECT_EQ(run.frames[0].header["type"], "progress");
    EXPECT_EQ(run.frames[0].header["stage"], "loading_asr");
    EXPECT_EQ(run.frames[1].header["message"], c.message);
    if (run.frames.size() == 3) {
      EXPECT_EQ(run.frames[2].header["type"], "hello");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The CPU kernels are chosen when the first engine loads, and the worker's log names them: the
// first worker under a home times every variant this processor runs and loads the fastest of
// those timings; the next one takes the same variant from the cache beside the compiled models.
TEST(WorkerProcess, NamesTheCpuVariantItTimesThenTakesItFromTheCache) {
  // The folder also holds the home directory used below, so the cache starts out empty and is
  // removed along with the model.
  const auto folder = std::filesystem::temp_directory_path() / ("talvorin-variant-" + std::to_string(::getpid()));
  testing::write_parakeet_model(folder / "asr" / std::string(recognition::kParakeetModelFile),
                                testing::tiny_parakeet_shape());
  const nlohmann::json paths = {{"ctcDir", "c"},
                                {"liveAsrDir", (folder / "asr").string()},
                                {"asrDir", (folder / "asr").string()},
                                {"diarizerDir", "d"},
                                {"diarizerComponent", "x"},
                                {"diarizerPreset", "p"},
                                {"voiceActivityDir", ""},
                                {"computeUnits", "cpuOnly"},
                                {"encoderComputeUnits", "cpuOnly"},
                                {"liveEncoderComputeUnits", "cpuOnly"},
                                {"asrParallelChunks", 2}};
  const char* home = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string kept_home = home ? home : "";
  ::setenv("HOME", (folder / "home").c_str(), 1);
  // The order matters: the first run finds no cache and has to measure, and the second finds what
  // the first left behind. The workers take the changed HOME from this process.
  const auto first = run_worker({}, request("1", "load", paths));
  const auto second = run_worker({}, request("1", "load", paths));
  // Restored before any expectation is checked, and removed again if it was not set to begin with,
  // so that later tests see the environment they started with.
  if (home) {
    ::setenv("HOME", kept_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // Looked up now because the folder is deleted before the result is checked.
  const bool cached =
      std::filesystem::is_regular_file(folder / "home" / ".cache" / "app.talvorin.speech" / "cpu-variant.json");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  EXPECT_TRUE(cached);

  // The variant named and how it was chosen, from "cpu_backend variant=<name> score=<n> chosen=<how>".
  auto loaded = [](const std::string& log) -> std::pair<std::string, std::string> {
    // A log line ending in "cpu_backend variant=haswell score=120 chosen=measured" gives the pair
    // "haswell" and "measured". Without such a line both parts are empty, and the comparisons
    // below fail and print the log.
    const std::string line = "talvorin-speech: info: cpu_backend variant=";
    const auto at = log.find(line);
    if (at == std::string::npos) return {};
    const auto start = at + line.size();
    const std::string variant = log.substr(start, log.find(' ', start) - start);
    const auto how = log.find("chosen=", start);
    if (how == std::string::npos) return {variant, ""};
    // Seven is the length of "chosen=". The value ends at a space or newline, or at the end of the
    // log if neither follows.
    return {variant, log.substr(how + 7, log.find_first_of(" \n", how) - how - 7)};
  };
  const auto [variant, how] = loaded(first.standard_error);
  EXPECT_EQ(how, "measured") << first.standard_error;
  // A line of timings for every variant timed, the one loaded among them.
  EXPECT_NE(first.standard_error.find("cpu_backend_timing variant=" + variant + " "), std::string::npos)
      << first.standard_error;
  // The variant has to be the same as in the first run, and the lack of timing lines below shows
  // that it was not measured again.
  EXPECT_EQ(loaded(second.standard_error), std::make_pair(variant, std::string("cached"))) << second.standard_error;
  EXPECT_EQ(second.standard_error.find("cpu_backend_timing"), std::string::npos) << second.standard_error;

  // It is one this processor runs: no wider than its vectors.
  __builtin_cpu_init();
  // The list grows with what the processor reports. With AVX2 but no AVX-512, "haswell" is
  // accepted while "zen4" is not found and fails the test. An empty name is in no list, so it
  // fails too.
  std::vector<std::string> fitting{"x64", "sse42", "sandybridge", "ivybridge", "piledriver"};
  if (__builtin_cpu_supports("avx2")) fitting.insert(fitting.end(), {"haswell", "alderlake"});
  if (__builtin_cpu_supports("avx512f"))
    fitting.insert(fitting.end(),
                   {"skylakex", "cannonlake", "cascadelake", "icelake", "cooperlake", "zen4", "sapphirerapids"});
  EXPECT_NE(std::ranges::find(fitting, variant), fitting.end()) << variant;
}

TEST(WorkerProcess, TheCommandLineChoosesTheRole) {
  // startCapture without a body tells the roles apart whatever audio the machine has.
  struct Case {
    std::vector<std::string> args;
    std::string key, value;
  };
  // These two roles answer with a message, while the capture role answers with a code, so each
  // case also names the field to read.
  const std::string engine = "This command requires the capture process.";
  const std::string document = "The document action could not be completed.";
  // The flags are matched exactly and in any position: "--Capture" and "--verbose" leave the
  // engine role in place, while "--document" counts even after an unknown word. "--encode" changes
  // the result beside "--capture" but not beside "--document".
  const Case cases[] = {
      {{"--capture", "--encode"}, "code", "converterFailed"},
      {{"--capture"}, "code", "captureStopped"},
      {{"--encode", "--document"}, "message", document},
      {{"--Capture"}, "message", engine},
      {{"--verbose"}, "message", engine},
      {{"x", "--document"}, "message", document},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto run = run_worker(c.args, request("q", "startCapture"));
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].header["id"], "q");
    EXPECT_EQ(run.frames[0].header[c.key], c.value);
  }
}

TEST(WorkerProcess, TheDocumentRoleServesOneRequestAndReportsABadRead) {
  // Two requests go in and one reply comes out: the hello behind the first is left unanswered. The
  // body "{" is not complete JSON, and its request still gets a reply under its own id.
  auto one =
      run_worker({"--document"}, concat({request("a", "renderDocument", {}, Bytes{'{'}), request("b", "hello")}));
  ASSERT_EQ(one.frames.size(), 1u);
  EXPECT_EQ(one.frames[0].header["id"], "a");

  // A header length of zero cannot be read as a request, so there is no id to answer and the error
  // carries an empty one.
  auto bad = run_worker({"--document"}, Bytes{0, 0, 0, 0});
  ASSERT_EQ(bad.frames.size(), 1u);
  EXPECT_EQ(bad.frames[0].header["id"], "");
  EXPECT_EQ(bad.frames[0].header["message"], "The document action could not be completed.");

  // Input that ends before any request is no error in this role: nothing is written.
  EXPECT_TRUE(run_worker({"--document"}, {}).frames.empty());
  // A single byte is too short for a length. The engine role would add an error frame after its
  // replies, but here there is one frame in all and the worker still exits with 0.
  auto capture = run_worker({"--capture"}, concat({request("a", "hello"), Bytes{1}}));
  EXPECT_EQ(capture.frames.size(), 1u);
  EXPECT_EQ(capture.exit_status, 0);
}

}  // namespace
}  // namespace speech::engine
