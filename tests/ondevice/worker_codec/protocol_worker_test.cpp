// The desktop codec against the real `talvorin-speech`: every request the desktop can send
// is read by the worker, and every reply the worker sends decodes under the desktop's rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <optional>
#include <set>
#include <string>

#include "domain/uuid.hpp"
#include "ondevice/worker_codec/frame_io.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

namespace rq = request;
using domain::Uuid;

// Reads that give up after a generous wait, so a silent worker fails the test, not the run.
class PatientReader final : public ByteReader {
 public:
  explicit PatientReader(int fd) : fd_(fd) {}
  // The 60-second limit is set anew for each call, so it bounds one silence and not the whole
  // reply; a frame that trickles in may take longer in all. When the worker has closed its end,
  // poll returns at once with a hang-up, and the read below then meets the end of the stream.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 60'000);
    // A timeout is poll returning 0, which sets no errno, so the error has to be made by hand.
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (ready < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return FdReader(fd_).read_some(buffer);
  }

 private:
  int fd_;
};

// Owns one worker process and the test's ends of the two pipes to it. If the program is not named
// or a pipe fails, the constructor returns early with pid_ at -1 and no reader or writer, so a
// test must assert started() before it calls input() or output().
class Worker {
 public:
  explicit Worker(std::vector<std::string> arguments = {}) {
    const char* program = std::getenv("TALVORIN_SPEECH_BIN");
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps these four descriptors out of the worker; only the dup2 copies made
    // below, on standard input and output, survive the exec. Without it the worker would hold a
    // write end of its own input and would never see that input end after close_input().
    if (program == nullptr || ::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // Standard error goes nowhere, so it can neither mix with the frames on standard output nor
    // fill a pipe that no one reads.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The array starts with the program's path and must end in a null pointer. It points into the
    // strings of arguments, which was taken by value and so stays alive until the spawn is done.
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    // PATH is the worker's whole environment, so variables set for the test run do not reach it.
    char* envp[] = {path.data(), nullptr};
    // posix_spawn returns its error number and leaves the pid unspecified on failure. Setting it
    // back to -1 is what started() and the destructor rely on.
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // With the child's ends closed on this side, the worker holds the last write end of its
    // output, so its exit shows up here as the end of the stream.
    in_ = to_child[1];
    out_ = from_child[0];
    writer_.emplace(in_);
    reader_.emplace(out_);
  }
  // A copy would close the same descriptors and reap the same process a second time.
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Ends the worker whatever state a failed assertion left it in: SIGKILL cannot be ignored, and
  // the waitpid after it leaves no zombie. The pid check skips both when wait_exit() has already
  // reaped the process, since its number may by then belong to another.
  ~Worker() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  ByteWriter& input() { return *writer_; }
  ByteReader& output() { return *reader_; }
  // May be called twice, as happens when a test closes the input and the destructor follows; the
  // -1 makes the second call do nothing. The writer still holds the old descriptor number, so
  // nothing may be sent through input() afterwards.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits for the exit; the status as waitpid gives it.
  int wait_exit() {
    // If waitpid fails, the status stays -1, which WIFEXITED does not take for a normal exit, so
    // the failure cannot pass as a clean end.
    int status = -1;
    ::waitpid(pid_, &status, 0);
    // The process is reaped, so the destructor must not signal this number again.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<FdWriter> writer_;
  std::optional<PatientReader> reader_;
};

class RealWorker : public ::testing::Test {
 protected:
  // Writing to a worker that has already ended would otherwise kill the whole test program; with
  // the signal ignored, the write fails with EPIPE and the assertion reports it.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(RealWorker, HelloHandshakeAndShutdown) {
  Worker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(write_request(worker.input(), "req-1", rq::Hello{}));
  auto hello = read_response(worker.output());
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->id, "req-1");
  ASSERT_TRUE(std::holds_alternative<response::Hello>(hello->message)) << response_tag(hello->message);
  // The version is spelled out, so a worker built with another engine version fails here until
  // this string is changed with it.
  EXPECT_EQ(std::get<response::Hello>(hello->message).speech_engine_version, "0.18.3");

  ASSERT_TRUE(write_request(worker.input(), "req-2", rq::Shutdown{}));
  // Unlike read_response, which hands back the id with the message, this takes the awaited id and
  // gives the message alone.
  auto reply = await_response(worker.output(), "req-2", nullptr);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(std::holds_alternative<response::Shutdown>(*reply));
  const int status = worker.wait_exit();
  // Asks only that the worker ended by itself and not by a signal; its exit code is not looked at.
  EXPECT_TRUE(WIFEXITED(status));
}

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

// One row of the table: a request, the bytes sent after it and the tag expected back. Sizes named
// inside the request have to match the payload's length.
struct Exchange {
  Request request;
  std::vector<std::byte> payload;
  std::string_view reply;  // the catalogue's success reply; empty when none is sent
};

// Nothing here needs these folders to exist, because a worker that cannot load from them may
// answer with a failure reply and still pass.
ModelPaths paths() {
  return ModelPaths{"/models/ctc",
                    "/models/asr",
                    "/models/live",
                    "/models/diar",
                    "segmentation",
                    "default",
                    "/models/vad",
                    ComputeUnits::CpuOnly,
                    ComputeUnits::CpuOnly,
                    ComputeUnits::CpuOnly,
                    1};
}

// One row for each request type, checked by count in the test below. Each row meets a fresh
// worker, so a request such as StopCapture arrives with no capture started, and a failure is then
// as good an answer as success.
std::vector<Exchange> every_request() {
  const Uuid generation = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string fingerprint(64, 'a');
  // 32,000 float samples of 4 bytes each make the 128,000 bytes that the clip, voice embedding and
  // diarization rows announce.
  const std::vector<std::byte> pcm = encode_samples(std::vector<float>(32'000, 0.1F));
  // One text is embedded here and two candidates are reranked below, which agrees with the closing
  // 1 and 2 in the two knowledge rows.
  const auto embed = KnowledgeEmbeddingInput(KnowledgeEmbeddingRole::Query, {"sleep"}).to_payload();
  const auto rerank = KnowledgeRerankInput("sleep", {"a", "b"}).to_payload();
  // The rows take the size from the string itself, so editing this text cannot leave a stale
  // length behind.
  const std::string document = R"({"header":{},"document":{"type":"doc","content":[]}})";
  const std::string chat =
      R"({"staticSystem":"","messages":[],"tools":[],"requireToolCall":false,"finalAnswerOnly":true,"sourcePermissions":{"quoteIds":[],"proseIds":[]}})";
  const std::string vocabulary = R"({"revision":1,"language":"en","terms":[]})";
  // Small audio rows keep the same agreement: 4 samples of 16-bit PCM are 8 bytes, and 4 of 32-bit
  // float are 16. An empty last field marks a request that gets no success reply, which sends the
  // test down its other branch.
  return {
      {rq::Hello{}, {}, "hello"},
      {rq::WarmChat{chat.size(), LanguageModelPrecision::Float16, 8}, bytes_of(chat), "chatWarmed"},
      {rq::RenderDocument{document.size()}, bytes_of(document), "pdfDocument"},
      {rq::CopyDocument{document.size(), true}, bytes_of(document), "documentCopied"},
      {rq::PrintRecoveryKey{69}, std::vector<std::byte>(69, std::byte{'A'}), "recoveryPrinted"},
      {rq::RemuxAudio{"/tmp/in.m4a", "/tmp/out.m4a", 48'000, 2'112}, {}, "audioRemuxed"},
      {rq::ListInputs{}, {}, "inputDevices"},
      {rq::RequestMicrophoneAccess{}, {}, "microphoneAccess"},
      {rq::MicrophoneAccessStatus{}, {}, "microphoneAccessStatus"},
      {rq::MonitorInput{}, {}, "captureMonitoring"},
      {rq::StartCapture{"mic"}, {}, "captureStarted"},
      {rq::StartDictationCapture{"mic"}, {}, "dictationCaptureStarted"},
      {rq::StopDictationCapture{}, {}, "captureStopped"},
      {rq::StartEnrollmentCapture{"mic"}, {}, "enrollmentCaptureStarted"},
      {rq::StopEnrollmentCapture{}, {}, "captureStopped"},
      {rq::PlayEnrollmentClip{32'000, 128'000}, pcm, "enrollmentPlaybackStarted"},
      {rq::StopEnrollmentPlayback{}, {}, "enrollmentPlaybackStopped"},
      {rq::PauseCapture{}, {}, "capturePaused"},
      {rq::ResumeCapture{}, {}, "captureResumed"},
      {rq::StopCapture{}, {}, "captureStopped"},
      {rq::SetVocabulary{vocabulary.size()}, bytes_of(vocabulary), "vocabularyReady"},
      {rq::EncodeBegin{48'000}, {}, "encodeReady"},
      {rq::EncodeAudio{4, 8, SampleFormat::Pcm16, false}, std::vector<std::byte>(8), "encodeAccepted"},
      {rq::EncodeEnd{}, {}, "encodeFinished"},
      {rq::BeginLive{paths()}, {}, "liveReady"},
      {rq::LiveAudio{4, 16, SampleFormat::Float32}, std::vector<std::byte>(16), "liveText"},
      {rq::LiveSnapshot{}, {}, "liveText"},
      {rq::EndLive{}, {}, "liveEnded"},
      {rq::DictationStart{generation.to_string(), paths(), 4'096}, {}, "dictationReady"},
      {rq::DictationAudio{generation.to_string(), 4, 8, SampleFormat::Pcm16}, std::vector<std::byte>(8),
       "dictationText"},
      {rq::DictationFlush{generation.to_string()}, {}, "dictationText"},
      {rq::DictationStop{generation.to_string()}, {}, "dictationText"},
      {rq::KnowledgeEmbed{"/models/k", "/models/k.lib", fingerprint, embed.size(), 1}, embed, "knowledgeEmbedded"},
      {rq::KnowledgeRerank{"/models/r", "/models/r.lib", fingerprint, rerank.size(), 2}, rerank, "knowledgeReranked"},
      {rq::CancelRequest{"req-1"}, {}, ""},
      {rq::VoiceEmbed{"/models/v", fingerprint, {32'000}, 128'000}, pcm, "voiceEmbedded"},
      {rq::VoiceDiarize{"/models/d", "seg", "pre", "/models/vad", ComputeUnits::CpuOnly, 32'000, 128'000}, pcm,
       "voiceDiarized"},
      {rq::LoadLanguageModel{"/models/s", "/models/s.lib"}, {}, "summaryModelLoaded"},
      {rq::GenerateSummary{"note-1", "{\"type\":\"object\"}", 6, 64, 0.2F, 7, LanguageModelPrecision::Float16, 8},
       bytes_of("prompt"), "summaryText"},
      {rq::UnloadLanguageModel{}, {}, "summaryModelUnloaded"},
      {rq::ChatGenerate{"chat-1", chat.size(), 64, 0, true, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of(chat), "chat.done"},
      {rq::ChatRelease{}, {}, "chat.released"},
      {rq::Load{paths()}, {}, "loaded"},
      {rq::Prepare{PrepareScope::FinalTranscription, paths()}, {}, "prepared"},
      {rq::PrepareEmotion{{"/models/e", ComputeUnits::CpuOnly}}, {}, "emotionPrepared"},
      {rq::LoadEmotion{{"/models/e", ComputeUnits::CpuOnly}}, {}, "emotionLoaded"},
      {rq::ClassifyEmotion{1, 1'024}, std::vector<std::byte>(1'024), "emotionResult"},
      {rq::TranscribeBegin{16'000, false, false}, {}, ""},
      {rq::AudioChunk{4, 8, SampleFormat::Pcm16}, std::vector<std::byte>(8), ""},
      {rq::AudioEnd{0}, {}, "transcribeResult"},
      {rq::Shutdown{}, {}, "shutdown"},
  };
}

// Every frame the engine worker sends for a request must decode, carry the request's id,
// and be its catalogue reply or one of the failure replies of its family.
TEST_F(RealWorker, EveryRequestIsReadAndEveryReplyDecodes) {
  const std::set<std::string_view> failures{"error", "summaryError", "knowledgeError", "chatWarmCancelled"};
  const auto exchanges = every_request();
  // A request type added without a row stops the test here, before a worker is started.
  ASSERT_EQ(exchanges.size(), kRequestTypeCount);
  for (const Exchange& exchange : exchanges) {
    const std::string tag(request_tag(exchange.request));
    SCOPED_TRACE(tag);
    // A new process for each request keeps loaded models, open captures or a crash from one row
    // out of the next.
    Worker worker;
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(write_request(worker.input(), "req-1", rq::Hello{}));
    ASSERT_TRUE(await_response(worker.output(), "req-1", nullptr));

    auto written = write_request(worker.input(), "req-2", exchange.request, exchange.payload);
    ASSERT_TRUE(written) << written.error().message();
    if (exchange.reply.empty()) {
      // No reply of its own: anything before the shutdown reply is a failure of this request.
      ASSERT_TRUE(write_request(worker.input(), "req-3", rq::Shutdown{}));
      // For TranscribeBegin, say, the stream may hold only the reply to req-3, or an error for
      // req-2 first, or just end. The loop takes all three and rejects a frame with any other id.
      for (;;) {
        auto frame = read_response(worker.output());
        if (!frame && frame.error().is_unexpected_eof()) break;  // the worker ended after a failure
        ASSERT_TRUE(frame) << frame.error().message();
        if (frame->id == "req-3") {
          EXPECT_TRUE(std::holds_alternative<response::Shutdown>(frame->message));
          break;
        }
        EXPECT_EQ(frame->id, "req-2");
        // Only the plain error counts here; the family failures accepted for the other requests do
        // not.
        EXPECT_EQ(response_tag(frame->message), "error");
      }
      continue;
    }
    // Loading and preparing may report their stages first.
    auto frame = read_response(worker.output());
    // A read that fails also ends this loop, and the assertion after it then reports the reason.
    while (frame && std::holds_alternative<response::Progress>(frame->message)) {
      EXPECT_EQ(frame->id, "req-2");
      frame = read_response(worker.output());
    }
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->id, "req-2");
    const std::string_view got = response_tag(frame->message);
    // The models are not expected on the test machine, so a failure reply passes too. What is
    // being proved is that the request was read and the answer decoded.
    EXPECT_TRUE(got == exchange.reply || failures.contains(got)) << got;
    // Some replies are followed by raw bytes. Reading exactly the announced number shows that the
    // worker really sent them.
    if (const auto bytes = announced_payload_bytes(frame->message)) {
      EXPECT_TRUE(read_payload(worker.output(), *bytes));
    }
  }
}

TEST_F(RealWorker, DocumentWorkerAnswersItsOneRequest) {
  // In this mode the test sends no hello: the document request is the first and only frame.
  Worker worker({"--document"});
  ASSERT_TRUE(worker.started());
  const std::string document = R"({"header":{},"document":{}})";
  ASSERT_TRUE(write_request(worker.input(), "document", rq::CopyDocument{document.size(), false}, bytes_of(document)));
  // Closing the input after the request tells the worker that nothing more will come; the reply is
  // still readable, since output is a separate pipe.
  worker.close_input();
  auto frame = read_response(worker.output());
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->id, "document");
  const std::string_view got = response_tag(frame->message);
  EXPECT_TRUE(got == "documentCopied" || got == "error") << got;
  if (const auto* error = std::get_if<response::Error>(&frame->message)) {
    // An error must carry exactly this sentence, so a reply that added detail about the document
    // or the failure would not pass.
    EXPECT_EQ(error->message, "The document action could not be completed.");
  }
}

}  // namespace
}  // namespace talvorin::ondevice::worker_codec
