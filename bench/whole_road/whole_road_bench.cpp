// The whole road after a session ends, on the real worker (`talvorin-speech`) with random-weight
// models of the real shapes: a 50-minute recording (3,000 s) of two espeak-ng voices
// (TALVORIN_BENCH_SECONDS sets another length), stored in an encrypted, audited workspace as a
// recording is, then
//   1. transcript: TranscriptionService::start to the job's end (the stored audio read and
//      decoded, resampled, piped to the worker, recognised on a 24-layer real-width q8_0 Parakeet with
//      diarisation by a full-size CAM++ and the Silero detector, the transcript with its speakers
//      committed);
//   2. note draft: SummaryService::start_owned on that transcript to the job's end, on a
//      random-weight language model in the shipped model's layout (qwen35: recurrent layers with
//      every fourth attention, Q4_K layers, Q6_K vocabulary matrices) at the shipped size (2560
//      wide, 32 layers, about 4 B parameters); TALVORIN_BENCH_LM=small writes it at the summary
//      benchmark's size (590 M parameters).
// Each stage's wall time and the sum are printed, with the audio's length as the yardstick (the
// goal: a 50-minute session's sum under 5 minutes, words and speakers for an hour under 2). Model
// loads are inside the stages, as after a cold start. Random weights store about 14 words an hour,
// far from a real session's: before the draft, the recognised transcript is replaced by one of a real
// session's length (150 words a minute, two speakers taking turns; about 10,000 prompt tokens for 50
// minutes), so the draft reads what it would read. TALVORIN_BENCH_DRAFT=recognised drafts from the
// recognised words instead. The prompt's and the draft's token counts are printed with the times.
// Random weights write text the streaming checks stop within a few statements ("The draft exceeded
// its section limits"), so the draft is given a scripted length instead (the summary service's
// benchmark seam, which the application never sets): 600 tokens, a real note's
// (TALVORIN_BENCH_DRAFT_TOKENS sets another), written whatever the preview shows. A fixed sampler
// would need a seam in the worker's sampling, the very code whose speed is measured, and a looser
// section limit would still stop noise somewhere else. The draft's reading (prompt) and writing
// (generation) times are the generation's own, read from the summary log line, which is written
// before the finished text's checks; those reject random text, and the outcome is printed beside
// the times instead of failing the benchmark.
// Beside the times: the road's limit on this machine from peaks measured in the same run
// (bench/support/machine_peaks.hpp), twice. As first counted: the encoder's multiply-adds at the int8
// dot peak, the prompt's (two per parameter of the whole file and token) at the same peak, and the
// generated tokens each reading the whole file at the memory peak, all on every core. And as the
// road computes it: the token embedding only looked up, the output layer multiplied for the prompt's
// last token only, the attention layers' scores and weighted values over the context at the fp32
// peak, and each generated token reading the weights it multiplies, at peaks measured on the threads
// the worker reads with (every core but one). Both leave out what else each generated token moves
// through memory, so a third figure counts it beside the weights: the attention layers' keys and
// values at every position of the context so far (the cache's type and head counts as the worker
// sets them up), each recurrent layer's state read and written back, and the logits written and
// read; the token's arithmetic at the compute peaks takes less, so those bytes at the memory peak
// bound it. The peaks are measured before the transcript, between it and the draft, and after the
// draft, each stage read against the peaks on its two sides, and their spread printed: a shared machine's peaks can move by half within the hour, and a ratio
// against one measurement then follows the neighbours, not the code. The transcript's limit, as
// first counted, is the encoder's multiply-adds by a formula of its layer shapes at the int8 peak;
// as the road computes it, every network the stage runs on the same cores, counted from the
// worker's own graphs (bench/support/transcript_operations.hpp): the encoder over its windows, the
// decoder's steps, the speaker network beside them and the voice-activity detector, each product at
// the peak of the unit its weights run on (quantized at the int8 peak, float at the fp32 one).
// Run by hand under the cores it may use: `taskset -c 0-7 whole_road_bench`; TALVORIN_BENCH_WORKER
// names another worker to run instead of this build's, TALVORIN_BENCH_KEEP_RECORDING a file to keep
// the recording in.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/fresh_vault.hpp"
#include "bench/support/machine_peaks.hpp"
#include "bench/support/stored_recording.hpp"
#include "bench/support/transcript_operations.hpp"
#include "bench/support/worker_coordinator.hpp"
#include "domain/speech/engine_work.hpp"
#include "gguf.h"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/model_paths.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/summary/summary_service.hpp"
#include "services/transcription/transcription_service.hpp"
#include "sidecars/speech/tests/campplus_test_model.hpp"
#include "sidecars/speech/tests/parakeet_test_model.hpp"
#include "sidecars/speech/tests/silero_vad_conversion.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"
#include "tests/fakes/audit_anchor_memory.hpp"
#include "vault/sessions/transcript_commit.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
using Clock = std::chrono::steady_clock;

constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";
constexpr const char* kMedia = "00000000-0000-4000-8000-000000001000";
constexpr const char* kSession = "00000000-0000-4000-8000-000000000001";
// The realistic draft's session: the same recording, another client, its words synthesised.
constexpr const char* kDraftClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e02";
constexpr const char* kDraftMedia = "00000000-0000-4000-8000-000000001001";
constexpr const char* kDraftSession = "00000000-0000-4000-8000-000000000002";
// The blank's extra weight on random weights. At 24 layers 3 and 6 gave no tokens, 0 and -4 about
// one stored word a minute (the tokens fall into few word starts), so none is added; the draft's
// prompt is then far shorter than a real session's (TALVORIN_BENCH_BLANK_BIAS sets another).
constexpr float kBlankBias = 0.0F;
// The draft's scripted length: about a real SOAP note's tokens.
constexpr int kDraftTokens = 600;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "whole road bench: %s\n", what.c_str());
  std::abort();
}

int seconds() {
  const char* value = std::getenv("TALVORIN_BENCH_SECONDS");
  return value != nullptr ? std::max(60, std::atoi(value)) : 3000;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-whole-road-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Two voices taking turns, repeated to length, as the recorder stores it (48 kHz mono AAC).
fs::path recording() {
  const fs::path dir = work_dir() / "voices";
  fs::create_directories(dir);
  const std::pair<const char*, const char*> lines[] = {
      {"en-us", "How have you been sleeping since we last met?"},
      {"en-us+f3", "Not very well. I keep waking up at four and my mind starts racing."},
      {"en-us", "What goes through your mind when that happens?"},
      {"en-us+f3", "Mostly work, the deadlines and everything I did not finish before the weekend."},
      {"en-us", "And what did you try, the last time it happened?"},
      {"en-us+f3", "I got up and read for a while, like we said. It helped a little."},
  };
  std::string list;
  int n = 0;
  for (const auto& [voice, text] : lines) {
    const fs::path wav = dir / ("line" + std::to_string(n++) + ".wav");
    if (!run("espeak-ng -v '" + std::string(voice) + "' -w '" + wav.string() + "' '" + text + "' 2>/dev/null"))
      die("espeak-ng is not installed");
    list += "file '" + wav.string() + "'\n";
  }
  std::ofstream(dir / "list.txt") << list;
  const fs::path dialogue = dir / "dialogue.wav";
  if (!run("ffmpeg -nostdin -loglevel error -y -f concat -safe 0 -i '" + (dir / "list.txt").string() +
           "' -af 'apad=pad_dur=0.6' -ar 16000 -ac 1 '" + dialogue.string() + "'"))
    die("ffmpeg could not join the voices");
  const fs::path out = work_dir() / "recording.aac";
  if (!run("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i '" + dialogue.string() + "' -t " +
           std::to_string(seconds()) + " -ac 1 -ar 48000 -c:a aac -b:a 64k -f adts '" + out.string() + "'"))
    die("ffmpeg could not make the recording");
  // A copy for the recognition bench's bare windows on the same file (TALVORIN_BENCH_AUDIO there).
  if (const char* keep = std::getenv("TALVORIN_BENCH_KEEP_RECORDING")) {
    std::error_code copied;
    fs::copy_file(out, keep, fs::copy_options::overwrite_existing, copied);
    if (copied) die("the recording could not be kept at " + std::string(keep));
  }
  return out;
}

// Writes `written` as the one file of model `id`'s ready folder, where the worker is sent to read it.
fs::path ready_file(const fs::path& models, std::string_view id, const std::string& name) {
  const fs::path dir = ondevice::models::model_ready_dir(models, ondevice::models::manifest_entry(id));
  fs::create_directories(dir);
  return dir / name;
}

void plant_models(const fs::path& models) {
  namespace m = ondevice::models;
  auto shape = speech::testing::real_width_parakeet_shape(24);
  const char* bias = std::getenv("TALVORIN_BENCH_BLANK_BIAS");
  shape.blank_bias = bias ? float(std::atof(bias)) : kBlankBias;
  shape.file_type = GGML_FTYPE_MOSTLY_Q8_0;  // the shipped file's layout
  speech::testing::write_parakeet_model(ready_file(models, m::kTranscriptionId, "ggml-parakeet-tdt-0.6b-v3-q8_0.bin"),
                                        shape);
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  if (!onnx) onnx = TALVORIN_SILERO_ONNX_DEFAULT;
  if (!fs::exists(onnx)) die("the pinned Silero weights are missing: run scripts/bootstrap");
  speech::testing::convert_silero_onnx(onnx, ready_file(models, m::kVoiceActivityId, "ggml-silero-v6.2.0.bin"));
  speech::testing::write_campplus_model(ready_file(models, m::kDiarizerId, m::kDiarizerComponent));

  const char* size = std::getenv("TALVORIN_BENCH_LM");
  const bool small = size != nullptr && std::string_view(size) == "small";
  const auto lm = speech::testing::shipped_layout(small);
  speech::testing::write_tiny_model(m::language_model_directory(models), lm);
  std::printf("language model: qwen35 layout, %s\n",
              small ? "590 M (the summary benchmark's size)" : "4 B (the shipped size)");
}

bool realistic_draft() {
  const char* value = std::getenv("TALVORIN_BENCH_DRAFT");
  return value == nullptr || std::string_view(value) != "recognised";
}

// A session's words as a trained recogniser would store them: 150 a minute over the recording, the
// therapist's short turns and the client's longer ones in turn, everyday words.
vault::sessions::PersistTranscriptPayload session_words(const std::string& session, std::int64_t generation) {
  namespace da = domain::transcript::attribution;
  static constexpr std::string_view kTherapist[] = {
      "How did the week go for you after we last talked about the sleep?",
      "What do you notice in your body when the thoughts start racing at night?",
      "That sounds really hard. What helped, even a little, when it happened?",
      "Can we look at what went through your mind just before you called your sister?",
  };
  static constexpr std::string_view kClient[] = {
      "Honestly it was a rough week. I kept waking up around four and then my mind would not stop, mostly about "
      "work and the deadlines and all the things I did not get done before the weekend.",
      "I tried the breathing we practised and I got up and read for a while like we said, and that helped a bit, "
      "but on Thursday I just lay there until the alarm went off and felt awful all day.",
      "My chest gets tight and I start thinking that I am going to fail at everything, that my manager already "
      "thinks I am not good enough, and then I worry about worrying, which makes it worse.",
      "I called her on Sunday because I felt so alone, and we talked for an hour about our mother, and afterwards "
      "I felt lighter, although I also felt guilty for needing her so much.",
  };
  vault::sessions::PersistTranscriptPayload payload;
  payload.session_id = session;
  payload.generation = generation;
  payload.speech_engine_version = payload.asr_model_id = payload.asr_revision = "bench";
  payload.diarizer_model_id = payload.diarizer_revision = payload.compute_units = "bench";
  const std::size_t total = std::size_t(seconds()) * 150 / 60;
  const double step = double(seconds()) / double(total);
  for (std::size_t line = 0; payload.words.size() < total; ++line) {
    const bool client = line % 2 == 1;
    const std::string_view text = client ? kClient[(line / 2) % std::size(kClient)] : kTherapist[(line / 2) % 4];
    const double start = double(payload.words.size()) * step;
    for (std::size_t at = 0; at < text.size() && payload.words.size() < total;) {
      const std::size_t end = std::min(text.find(' ', at), text.size());
      const double t = double(payload.words.size()) * step;
      payload.words.push_back(da::RawWord{std::string(text.substr(at, end - at)), t, t + step * 0.9, 0.9, {}, {}});
      at = end + 1;
    }
    payload.turns.push_back(
        da::RawSpeakerTurn{client ? 1U : 0U, start, double(payload.words.size()) * step - step * 0.1});
  }
  return payload;
}

struct Road {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator;
  std::shared_ptr<services::transcription::TranscriptionService> transcription;
  std::shared_ptr<services::summary::SummaryService> summary;

  Road() {
    ::setenv("HOME", work_dir().c_str(), 1);
    const fs::path audio = recording();
    int consent_rows = 0;
    vault = std::make_shared<vault::Vault>(work_dir() / "vault", nullptr);
    if (!bench::open_fresh_audited(*vault, std::make_shared<fakes::AuditAnchorMemory>())) die("the vault did not open");
    const auto stored = bench::store_recorded_session(
        vault, {kClient, kMedia, kSession, audio, static_cast<std::uint64_t>(seconds())}, consent_rows);
    if (!stored) die(stored.error());
    // Client references are unique: the first client takes another before the second is stored.
    if (realistic_draft()) {
      if (!bench::exec(*vault, std::string("UPDATE clients SET reference='CL-000' WHERE id='") + kClient + "'"))
        die("the first client was not renamed");
      const auto draft = bench::store_recorded_session(
          vault, {kDraftClient, kDraftMedia, kDraftSession, audio, static_cast<std::uint64_t>(seconds())},
          consent_rows);
      if (!draft) die(draft.error());
    }

    const fs::path engine = models();
    fs::create_directories(engine);
    // TALVORIN_BENCH_WORKER runs another build's worker on the same road, for a side-by-side figure.
    const char* worker = std::getenv("TALVORIN_BENCH_WORKER");
    fs::create_symlink(worker ? worker : TALVORIN_SPEECH_WORKER, engine / "talvorin-speech");
    plant_models(engine);
    coordinator = bench::worker_coordinator(
        engine, jobs, events,
        {domain::speech::ModelCapability::Transcription, domain::speech::ModelCapability::Summary});
    transcription = services::transcription::TranscriptionService::create(
        {vault, coordinator, jobs, nullptr,
         std::make_shared<services::transcription::TranscriptEdits>(vault, nullptr)});
    services::summary::SummaryService::Parts parts{vault, coordinator, jobs, nullptr};
    const char* tokens = std::getenv("TALVORIN_BENCH_DRAFT_TOKENS");
    parts.scripted_draft_tokens = tokens ? std::max(1, std::atoi(tokens)) : kDraftTokens;
    summary = services::summary::SummaryService::create(std::move(parts));
  }

  ~Road() {
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  }

  static fs::path models() { return work_dir() / "engine"; }

  // Waits for the job's end, showing `seen` each record polled: empty when it completed, else why
  // it did not.
  template <typename Seen = void (*)(const domain::speech::JobRecord&)>
  std::string outcome(
      const Result<workflow::jobs::JobRecord>& started, Seen seen = [](const auto&) {}) {
    if (!started) return started.error().message();
    for (;;) {
      auto record = jobs->get(started->id);
      if (record) seen(*record);
      if (record && record->status == workflow::jobs::JobStatus::Completed) return {};
      if (!record || record->status == workflow::jobs::JobStatus::Failed ||
          record->status == workflow::jobs::JobStatus::Cancelled)
        return record ? record->error.value_or(record->detail) : "the job vanished";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits for the job's end; its failure is the benchmark's.
  void finish(benchmark::State& state, const Result<workflow::jobs::JobRecord>& started) {
    if (const std::string failed = outcome(started); !failed.empty()) state.SkipWithError(failed.c_str());
  }

  std::string scalar(const std::string& sql) {
    auto read = vault->with_connection([&](vault::Connection& db) -> Result<std::string> {
      auto stmt = TRY(db.prepare_or_error(sql));
      if (stmt.step() != SQLITE_ROW) return std::string();
      return stmt.text(0);
    });
    return read ? *read : std::string();
  }
};

// This process's log lines written while `body` runs: standard error goes to a file meanwhile.
template <typename Body>
std::string logged_during(Body body) {
  const fs::path file = work_dir() / "draft.log";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved < 0 || fd < 0) die("standard error could not be sent to a file");
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::fputs(text.str().c_str(), stderr);
  return text.str();
}

struct Figures {
  double transcript_s = 0, draft_s = 0;
  std::string words, speakers, turns, drafts, draft_words, draft_check;
  // From the draft's summary log line, or (a draft stopped while writing) from its job's stages.
  double prompt_tokens = 0, generated_tokens = 0, prefill_ms = 0, decode_ms = 0, load_ms = 0;
  bool from_stages = false;
  bench::MachinePeaks peaks_before, peaks_between, peaks_after;
  // The same peaks on the threads the draft reads with, between the stages and after the draft.
  bench::MachinePeaks reading_peaks_between, reading_peaks_after;
  double model_parameters = 0, model_bytes = 0;
  // Of them: the token embedding (a row looked up per token, never multiplied) and the output layer
  // (multiplied for the prompt's last token only; the embedding's own matrix when the file has none).
  double embedding_parameters = 0, embedding_bytes = 0, output_parameters = 0;
  // The layers that attend over the whole context, their query heads and each head's width.
  double attention_layers = 0, attention_heads = 0, head_width = 0;
  // What each generated token streams beside the weights: the attention layers' cache heads and
  // their key and value widths, the recurrent layers and each one's state (its delta-net matrix and
  // its convolution's last inputs, in values), and the vocabulary's logits.
  double cache_heads = 0, key_width = 0, value_width = 0;
  double recurrent_layers = 0, recurrent_state_values = 0, vocabulary = 0;
  // What the transcript stage computes, from the models' graphs; `transcript_count_failure` when
  // they could not be counted.
  bench::TranscriptOperations transcript_ops;
  std::string transcript_count_failure;
};
Figures figures;

int cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
  return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

// The transcript stage's operations from the graphs of the models the road planted, for its audio.
void count_transcript(const fs::path& models) {
  namespace m = ondevice::models;
  const bench::ModelFiles files{
      ready_file(models, m::kTranscriptionId, "ggml-parakeet-tdt-0.6b-v3-q8_0.bin"),
      ready_file(models, m::kDiarizerId, m::kDiarizerComponent),
      ready_file(models, m::kVoiceActivityId, "ggml-silero-v6.2.0.bin")};
  auto counted = bench::count_transcript_operations(std::int64_t(seconds()) * 16'000, files);
  if (auto* ops = std::get_if<bench::TranscriptOperations>(&counted))
    figures.transcript_ops = *ops;
  else
    figures.transcript_count_failure = std::get<std::string>(counted);
}

// The encoder's multiply-add operations per second of audio on the 24-layer real-width model: per
// frame and layer the feed-forward blocks (32 d^2), the attention projections with the positional
// one (12 d^2), the convolution's pointwise layers (6 d^2) and the scores (8 T d), at 12.5 frames a
// second over 30 s windows that overlap by 2 s.
double encoder_gop_per_audio_second() {
  const double d = 1024, t = 375, layers = 24;
  return layers * (50 * d * d + 8 * t * d) * 12.5 * (30.0 / 28.0) / 1e9;
}

// Seconds of `ops`' products at `peaks`: quantized ones at the int8 peak, float ones at the fp32 one.
double seconds_at(const speech::compute::GraphOperations& ops, const bench::MachinePeaks& peaks) {
  return (ops.int8 > 0 ? ops.int8 / 1e9 / peaks.int8_gops : 0.0) +
         (ops.fp32 > 0 ? ops.fp32 / 1e9 / peaks.fp32_gflops : 0.0);
}

// The transcript stage's networks, each with its operations over the whole audio and how it runs.
struct TranscriptParts {
  struct Part {
    const char* name;
    speech::compute::GraphOperations ops;
    std::string how;
  };
  bool counted = false;
  std::vector<Part> parts;
  double formula_ops = 0;  // the encoder's by the formula first used
};

TranscriptParts transcript_parts() {
  TranscriptParts out;
  out.formula_ops = encoder_gop_per_audio_second() * 1e9 * seconds();
  if (!figures.transcript_count_failure.empty()) return out;
  const auto& t = figures.transcript_ops;
  const auto text = [](const char* format, auto... values) {
    char line[256];
    std::snprintf(line, sizeof line, format, values...);
    return std::string(line);
  };
  // A blank moves the decoder on by one frame or more and a token adds a step where it stays, so
  // the joint network runs about once a frame; the prediction network runs at each window's start
  // and after each token, counted here once a stored word (random weights store almost none).
  const double words = figures.words.empty() ? 0.0 : std::atof(figures.words.c_str());
  const double joint_steps = double(t.windows * t.encoder_frames), prediction_steps = double(t.windows) + words;
  out.counted = true;
  out.parts = {
      {"encoder", t.encoder,
       text("%lld windows of %.2f s, %lld frames each", (long long)t.windows, double(t.window_samples) / 16'000,
            (long long)t.encoder_frames)},
      {"decoder", t.joint_step * joint_steps + t.prediction_step * prediction_steps,
       text("the joint network once on each of %.0f frames, the prediction network %.0f times: each window's "
            "start and stored word",
            joint_steps, prediction_steps)},
      {"speaker network", t.speaker,
       text("%lld windows of %.2f s, every one, at most", (long long)t.speaker_windows,
            double(t.speaker_window_samples) / 16'000)},
      {"voice activity", t.detector,
       text("%lld windows of 32 ms: the audio, and 2 s around each seam", (long long)t.detector_windows)},
  };
  return out;
}

void print_transcript_parts(const TranscriptParts& parts, const bench::MachinePeaks& peaks, double audio) {
  if (!parts.counted) {
    std::printf("the transcript's networks were not counted (%s): its limit is the encoder's formula alone\n",
                figures.transcript_count_failure.c_str());
    return;
  }
  std::printf("the transcript computes, from the models' graphs, per audio second: products at the int8 peak (GOP), "
              "at the fp32 peak (GFLOP), other arithmetic (G values, not in the limit); seconds at the higher peaks "
              "(%.0f Gop/s int8, %.0f GFLOP/s fp32)\n",
              peaks.int8_gops, peaks.fp32_gflops);
  speech::compute::GraphOperations sum;
  double seconds_sum = 0;
  for (const auto& part : parts.parts) {
    const double at = seconds_at(part.ops, peaks);
    std::printf("  %-18s %8.3f %8.3f %8.3f  %6.1f s  (%s)\n", part.name, part.ops.int8 / 1e9 / audio,
                part.ops.fp32 / 1e9 / audio, part.ops.elementwise / 1e9 / audio, at, part.how.c_str());
    sum += part.ops;
    seconds_sum += at;
  }
  std::printf("  %-18s %8.3f %8.3f %8.3f  %6.1f s\n", "sum", sum.int8 / 1e9 / audio, sum.fp32 / 1e9 / audio,
              sum.elementwise / 1e9 / audio, seconds_sum);
  const double graph = parts.parts.front().ops.products();
  std::printf("  the encoder by the formula first used: %.3f GOP per audio second, all at the int8 peak; its graph's "
              "products %.3f (%.3fx the formula)\n",
              parts.formula_ops / 1e9 / audio, graph / 1e9 / audio, parts.formula_ops > 0 ? graph / parts.formula_ops : 0.0);
}

// The threads the worker reads a prompt with: every core it may use but one.
int reading_threads() { return std::max(1, cores() - 1); }

// The language model's parameters and bytes, from its file, with the parts a prompt's reading does
// not multiply and the shape of its attention over the context.
void read_model_size(const fs::path& file) {
  ggml_context* meta = nullptr;
  gguf_context* gguf = gguf_init_from_file(file.c_str(), gguf_init_params{true, &meta});
  if (gguf == nullptr) die("the language model could not be read");
  const std::string attention_query = ".attn_q.weight";
  double width = 0;
  bool has_output = false;
  for (ggml_tensor* tensor = ggml_get_first_tensor(meta); tensor != nullptr;
       tensor = ggml_get_next_tensor(meta, tensor)) {
    figures.model_parameters += double(ggml_nelements(tensor));
    figures.model_bytes += double(ggml_nbytes(tensor));
    const std::string name = ggml_get_name(tensor);
    if (name == "token_embd.weight") {
      figures.embedding_parameters = double(ggml_nelements(tensor));
      figures.embedding_bytes = double(ggml_nbytes(tensor));
      width = double(tensor->ne[0]);
    } else if (name == "output.weight") {
      figures.output_parameters = double(ggml_nelements(tensor));
      has_output = true;
    } else if (name.size() > attention_query.size() && name.ends_with(attention_query)) {
      figures.attention_layers += 1;
    } else if (name.ends_with(".ssm_conv1d.weight")) {
      figures.recurrent_layers += 1;
    }
    if (name == "token_embd.weight") figures.vocabulary = double(tensor->ne[1]);
  }
  if (!has_output) figures.output_parameters = figures.embedding_parameters;
  const auto u32 = [&](const std::string& key) -> double {
    const std::int64_t id = gguf_find_key(gguf, key.c_str());
    return id >= 0 ? double(gguf_get_val_u32(gguf, id)) : 0.0;
  };
  const std::int64_t arch_id = gguf_find_key(gguf, "general.architecture");
  const std::string arch = arch_id >= 0 ? gguf_get_val_str(gguf, arch_id) : "";
  figures.attention_heads = u32(arch + ".attention.head_count");
  figures.head_width = u32(arch + ".attention.key_length");
  if (figures.head_width == 0 && figures.attention_heads > 0) figures.head_width = width / figures.attention_heads;
  // The cache as llama.cpp lays it out from the file: a row per position, layer and key or value,
  // of the cache heads (the query heads when the file names no other count) times their width.
  figures.cache_heads = u32(arch + ".attention.head_count_kv");
  if (figures.cache_heads == 0) figures.cache_heads = figures.attention_heads;
  figures.key_width = figures.head_width;
  figures.value_width = u32(arch + ".attention.value_length");
  if (figures.value_width == 0) figures.value_width = figures.head_width;
  // A delta-net layer's state: the state matrix (state size by inner size) and the convolution's
  // kernel less one inputs of its queries, keys and values.
  const double state = u32(arch + ".ssm.state_size"), inner = u32(arch + ".ssm.inner_size");
  const double groups = u32(arch + ".ssm.group_count"), kernel = u32(arch + ".ssm.conv_kernel");
  figures.recurrent_state_values = state * inner + std::max(kernel - 1, 0.0) * (inner + 2 * groups * state);
  gguf_free(gguf);
  ggml_free(meta);
}

// Operations of reading `tokens` prompt tokens: two per multiplied weight and token, the output
// layer for the last token only, and the attention layers' scores and weighted values over the
// context so far (two operations a multiply-add, each token over every position up to its own).
struct ReadingOps {
  double products = 0, attention = 0;
};
ReadingOps reading_ops(double tokens) {
  const double multiplied = figures.model_parameters - figures.embedding_parameters - figures.output_parameters;
  ReadingOps ops;
  ops.products = 2 * (tokens * multiplied + figures.output_parameters);
  ops.attention = figures.attention_layers * 2 * figures.attention_heads * figures.head_width * tokens * (tokens + 1);
  return ops;
}

// What writing `generated` tokens after a `prompt`-token prompt must move through memory, in bytes:
// each token reads the weights it multiplies (every matrix but the embedding, of which one row),
// the attention layers' keys and values at every position up to its own (the i-th token over
// prompt + i), and reads and writes back each recurrent layer's state; the output layer writes the
// vocabulary's logits and the sampler reads them once. The draft's request names no 8-bit cache, so
// the worker keeps llama.cpp's half-precision keys and values, and the recurrent state in floats.
struct WritingBytes {
  double weights = 0, cache = 0, state = 0, logits = 0;
  double positions = 0;  // the cache's positions read, summed over the tokens
  double sum() const { return weights + cache + state + logits; }
};
WritingBytes writing_bytes(double generated, double prompt) {
  const double half = double(ggml_type_size(GGML_TYPE_F16)), single = double(ggml_type_size(GGML_TYPE_F32));
  WritingBytes b;
  const double embedding_row = figures.vocabulary > 0 ? figures.embedding_bytes / figures.vocabulary : 0.0;
  b.weights = generated * (figures.model_bytes - figures.embedding_bytes + embedding_row);
  b.positions = generated * prompt + generated * (generated + 1) / 2;
  b.cache = b.positions * figures.attention_layers * figures.cache_heads * (figures.key_width + figures.value_width) *
            half;
  b.state = generated * figures.recurrent_layers * figures.recurrent_state_values * single * 2;
  b.logits = generated * figures.vocabulary * single * 2;
  return b;
}

// Operations of writing the same tokens: two per multiplied weight, and the attention's scores and
// weighted values over the context.
ReadingOps writing_ops(const WritingBytes& bytes, double generated) {
  ReadingOps ops;
  ops.products = generated * 2 * (figures.model_parameters - figures.embedding_parameters);
  ops.attention = bytes.positions * figures.attention_layers * 2 * figures.attention_heads * figures.head_width * 2;
  return ops;
}

void BM_WholeRoad(benchmark::State& state) {
  // The machine's peaks on the cores the road may use, around each stage.
  figures.peaks_before = bench::measure_machine_peaks(cores());
  Road road;
  read_model_size(fs::path(ondevice::models::language_model_directory(road.models())) / "model.gguf");
  count_transcript(road.models());
  for (auto _ : state) {
    auto start = Clock::now();
    road.finish(state, road.transcription->start(kSession));
    figures.transcript_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (state.error_occurred()) return;
    const std::string of_session =
        std::string(" JOIN transcripts t ON t.id = x.transcript_id WHERE t.session_id = '") + kSession + "'";
    figures.words = road.scalar("SELECT count(*) FROM transcript_words x" + of_session);
    figures.turns = road.scalar("SELECT count(*) FROM transcript_turns x" + of_session);
    figures.speakers =
        road.scalar(std::string("SELECT count(*) FROM session_speakers WHERE session_id='") + kSession + "'");
    const std::string session = realistic_draft() ? kDraftSession : kSession;
    if (realistic_draft()) {
      auto run = vault::sessions::begin_transcription(*road.vault, session);
      if (!run) return state.SkipWithError(run.error().message().c_str());
      auto stored = vault::sessions::persist_transcript(*road.vault, session_words(session, run->generation),
                                                        domain::session::TranscriptOrigin::Full, std::nullopt);
      if (!stored || !stored->session) return state.SkipWithError("the session's words were not stored");
    }
    figures.draft_words = road.scalar(
        "SELECT count(*) FROM transcript_words x JOIN transcripts t ON t.id = x.transcript_id WHERE t.session_id = '" +
        session + "'");
    const std::string client =
        road.scalar("SELECT max(speaker_id) FROM session_speakers WHERE session_id='" + session + "'");
    if (client.empty()) return state.SkipWithError("the transcript has no speakers");
    if (!bench::exec(*road.vault, "UPDATE session_speakers SET role='Client' WHERE session_id='" + session +
                                      "' AND speaker_id='" + client + "'"))
      return state.SkipWithError("the client was not named");
    figures.peaks_between = bench::measure_machine_peaks(cores());
    figures.reading_peaks_between = bench::measure_machine_peaks(reading_threads());
    start = Clock::now();
    // When the job's stages began: a draft the checks stop while it writes logs no timing line.
    std::optional<Clock::time_point> reading_from, writing_from;
    const auto seen = [&](const domain::speech::JobRecord& record) {
      using domain::speech::SummaryStage;
      if (record.summary_stage == SummaryStage::ReadingConversation && !reading_from) reading_from = Clock::now();
      if (record.summary_stage == SummaryStage::WritingDraft && !writing_from) writing_from = Clock::now();
    };
    const std::string log = logged_during([&] {
      figures.draft_check = road.outcome(road.summary->start_owned({session, client, "soap"}), seen);
    });
    const auto ended = Clock::now();
    figures.peaks_after = bench::measure_machine_peaks(cores());
    figures.reading_peaks_after = bench::measure_machine_peaks(reading_threads());
    figures.draft_s = std::chrono::duration<double>(ended - start).count();
    figures.drafts = road.scalar("SELECT count(*) FROM session_summaries WHERE session_id='" + session + "'");
    const std::regex timing(
        R"(summary cacheLimitBytes=\d+ decodeMs=(\d+) decodeTokens=(\d+) firstTokenMs=\d+ modelLoadMs=(\d+) )"
        R"(prefillMs=(\d+) prefillTokens=(\d+))");
    std::smatch found;
    if (!std::regex_search(log, found, timing)) {
      if (!reading_from || !writing_from)
        return state.SkipWithError(("the draft did not reach its writing: " + figures.draft_check).c_str());
      const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      figures.from_stages = true;
      figures.prefill_ms = ms(*writing_from - *reading_from);
      figures.decode_ms = ms(ended - *writing_from);
      continue;  // the one iteration ends here
    }
    figures.decode_ms = std::stod(found[1]);
    figures.generated_tokens = std::stod(found[2]);
    figures.load_ms = std::stod(found[3]);
    figures.prefill_ms = std::stod(found[4]);
    figures.prompt_tokens = std::stod(found[5]);
  }
  state.counters["audio_s"] = seconds();
  state.counters["transcript_s"] = figures.transcript_s;
  state.counters["draft_s"] = figures.draft_s;
}
BENCHMARK(BM_WholeRoad)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double audio = seconds(), sum = figures.transcript_s + figures.draft_s;
  std::printf("\naudio %.0f s; stored: %s words, %s turns, %s speakers, %s note drafts\n", audio, figures.words.c_str(),
              figures.turns.c_str(), figures.speakers.c_str(), figures.drafts.c_str());
  std::printf("transcript with speakers %8.1f s  (%.1fx real time)\n", figures.transcript_s,
              figures.transcript_s > 0 ? audio / figures.transcript_s : 0.0);
  const double reading = figures.prefill_ms / 1e3, writing = figures.decode_ms / 1e3;
  std::printf("note draft               %8.1f s  (from %s words; model load %.1f s; %s)\n", figures.draft_s,
              figures.draft_words.c_str(), figures.load_ms / 1e3,
              figures.draft_check.empty() ? "stored" : ("not stored: " + figures.draft_check).c_str());
  if (figures.from_stages)
    std::printf(
        "  (stopped while writing: times from the job's stages to 20 ms, token counts unknown, the limit's "
        "reading and writing left out)\n");
  std::printf("  reading                %8.1f s  (%.0f prompt tokens, %.1f t/s)\n", reading, figures.prompt_tokens,
              reading > 0 ? figures.prompt_tokens / reading : 0.0);
  std::printf("  writing                %8.1f s  (%.0f tokens, %.1f t/s)\n", writing, figures.generated_tokens,
              writing > 0 ? figures.generated_tokens / writing : 0.0);
  std::printf("  reading + writing      %8.1f s\n", reading + writing);
  std::printf("sum                      %8.1f s  (%.1fx real time)\n", sum, sum > 0 ? audio / sum : 0.0);

  // The road's limit from this run's peaks, each stage against the peaks on its two sides: the
  // higher of them gives the stricter limit, the lower the looser.
  const auto& before = figures.peaks_before;
  const auto& between = figures.peaks_between;
  const auto& after = figures.peaks_after;
  const auto valid = [](const bench::MachinePeaks& p) { return p.int8_gops > 0 && p.memory_gbs > 0; };
  if (valid(before) && valid(between) && (valid(after) || figures.from_stages)) {
    std::printf("\npeaks, best of %d tries each: int8 dot Gop/s, fp32 GFLOP/s, memory read GB/s\n", bench::kPeakTries);
    const auto show = [](const char* when, int threads, const bench::MachinePeaks& p) {
      std::printf("  %-22s %2d threads %6.0f %6.0f %6.1f\n", when, threads, p.int8_gops, p.fp32_gflops, p.memory_gbs);
    };
    std::printf("  (int8 on %s, fp32 on %s)\n", before.int8_unit, before.fp32_unit);
    const bool reading_valid = valid(figures.reading_peaks_between);
    const bench::MachinePeaks& reading_between = reading_valid ? figures.reading_peaks_between : between;
    const bench::MachinePeaks& reading_after =
        valid(figures.reading_peaks_after) ? figures.reading_peaks_after : reading_between;
    show("before the transcript", cores(), before);
    show("before the draft", cores(), between);
    if (reading_valid) show("before the draft", reading_threads(), figures.reading_peaks_between);
    if (valid(after)) show("after the draft", cores(), after);
    if (valid(figures.reading_peaks_after)) show("after the draft", reading_threads(), figures.reading_peaks_after);
    // How far each peak on all the cores moved between its measurements.
    const auto spread = [&](const char* what, double bench::MachinePeaks::* field) {
      double low = before.*field, high = before.*field;
      for (const auto* p : {&between, &after})
        if (valid(*p)) low = std::min(low, p->*field), high = std::max(high, p->*field);
      std::printf("  spread of the %s peak on %d cores: %.1f to %.1f (%.0f %%)\n", what, cores(), low, high,
                  low > 0 ? (high / low - 1) * 100 : 0.0);
    };
    spread("int8", &bench::MachinePeaks::int8_gops);
    spread("fp32", &bench::MachinePeaks::fp32_gflops);
    spread("memory", &bench::MachinePeaks::memory_gbs);
    std::printf("language model %.2f G parameters in %.2f GB (the embedding %.2f G, the output layer %.2f G); "
                "%.0f attention layers of %.0f heads %.0f wide; %.1f GOP per audio second\n",
                figures.model_parameters / 1e9, figures.model_bytes / 1e9, figures.embedding_parameters / 1e9,
                figures.output_parameters / 1e9, figures.attention_layers, figures.attention_heads, figures.head_width,
                encoder_gop_per_audio_second());
    struct Limit {
      double transcript = 0, reading = 0, writing = 0;
      double sum() const { return transcript + reading + writing; }
    };
    // As first counted: two operations per parameter of the whole file per prompt token, the whole
    // file read per generated token, at the peaks of all the cores.
    const auto counted_before = [&](bool higher) {
      const auto pick = [higher](double a, double b) { return higher ? std::max(a, b) : std::min(a, b); };
      const bench::MachinePeaks& end = valid(after) ? after : between;
      Limit l;
      l.transcript = audio * encoder_gop_per_audio_second() / pick(before.int8_gops, between.int8_gops);
      l.reading = figures.prompt_tokens * 2 * figures.model_parameters / 1e9 / pick(between.int8_gops, end.int8_gops);
      l.writing = figures.generated_tokens * figures.model_bytes / 1e9 / pick(between.memory_gbs, end.memory_gbs);
      return l;
    };
    // The transcript stage as the road computes it, each network's products at the peak of the
    // unit they run on, on all the cores.
    const TranscriptParts parts = transcript_parts();
    const auto transcript_peaks = [&](bool higher) {
      const auto pick = [higher](double a, double b) { return higher ? std::max(a, b) : std::min(a, b); };
      bench::MachinePeaks p = before;
      p.int8_gops = pick(before.int8_gops, between.int8_gops);
      p.fp32_gflops = pick(before.fp32_gflops, between.fp32_gflops);
      return p;
    };
    const auto transcript_computed = [&](bool higher) {
      double sum = 0;
      for (const auto& part : parts.parts) sum += seconds_at(part.ops, transcript_peaks(higher));
      return sum;
    };
    // What the road computes, on the threads it reads with: the products at the int8 peak, the
    // attention over the context at the fp32 one, and per generated token the weights it multiplies
    // (the embedding gives one row).
    const ReadingOps ops = reading_ops(figures.prompt_tokens);
    const auto computed = [&](bool higher) {
      const auto pick = [higher](double a, double b) { return higher ? std::max(a, b) : std::min(a, b); };
      Limit l = counted_before(higher);
      if (parts.counted) l.transcript = transcript_computed(higher);
      l.reading = ops.products / 1e9 / pick(reading_between.int8_gops, reading_after.int8_gops) +
                  ops.attention / 1e9 / pick(reading_between.fp32_gflops, reading_after.fp32_gflops);
      l.writing = figures.generated_tokens * (figures.model_bytes - figures.embedding_bytes) / 1e9 /
                  pick(reading_between.memory_gbs, reading_after.memory_gbs);
      return l;
    };
    const auto report = [&](const char* title, const Limit& strict, const Limit& loose) {
      std::printf("%s\n", title);
      std::printf("  from the higher peaks: transcript %.1f s, reading %.1f s, writing %.1f s: %.1f s\n",
                  strict.transcript, strict.reading, strict.writing, strict.sum());
      std::printf("  from the lower peaks:  transcript %.1f s, reading %.1f s, writing %.1f s: %.1f s\n",
                  loose.transcript, loose.reading, loose.writing, loose.sum());
      if (!figures.from_stages) {
        const double road = figures.transcript_s + reading + writing;
        std::printf("  road (transcript + reading + writing) %.1f s = %.2fx its limit (%.2fx from the lower peaks)\n",
                    road, road / strict.sum(), road / loose.sum());
      }
    };
    const Limit strict = counted_before(true), loose = counted_before(false);
    std::printf("transcript %.1f s = %.2fx its limit (%.2fx from the lower peaks)\n", figures.transcript_s,
                figures.transcript_s / strict.transcript, figures.transcript_s / loose.transcript);
    print_transcript_parts(parts, transcript_peaks(true), audio);
    if (parts.counted) {
      const double high = transcript_computed(true), low = transcript_computed(false);
      std::printf("transcript's limit: as counted before (the encoder by its formula) %.1f s, as the road computes "
                  "it %.1f s (%.1f s from the lower peaks): the transcript at %.2fx (%.2fx)\n",
                  strict.transcript, high, low, figures.transcript_s / high, figures.transcript_s / low);
    }
    report("limit as counted before (two operations per parameter and prompt token, the whole file read per "
           "generated token, the peaks on all the cores):",
           strict, loose);
    std::printf("prompt reading computes %.2f TOP of products and %.2f TOP of attention over the context "
                "(counted before: %.2f TOP)\n",
                ops.products / 1e12, ops.attention / 1e12, figures.prompt_tokens * 2 * figures.model_parameters / 1e12);
    report("limit of what the road computes (the transcript's networks from their graphs; the embedding looked up, "
           "the output layer for the last token, the attention over the context, the peaks on the reading's "
           "threads):",
           computed(true), computed(false));
    // The writing as the road computes it: beside the weights, the cache over the whole context,
    // the recurrent state and the logits, at the memory peak on the reading's threads (its
    // arithmetic takes less at the compute peaks, so the bytes bound it).
    const double generated = figures.generated_tokens;
    const WritingBytes bytes = writing_bytes(generated, figures.prompt_tokens);
    const ReadingOps writing_arithmetic = writing_ops(bytes, generated);
    // The writing's bytes at the memory peak and its arithmetic at the compute peaks.
    struct WritingSeconds {
      double moved = 0, worked = 0;
    };
    const auto writing_seconds = [&](bool higher) {
      const auto pick = [higher](double a, double b) { return higher ? std::max(a, b) : std::min(a, b); };
      WritingSeconds s;
      s.moved = bytes.sum() / 1e9 / pick(reading_between.memory_gbs, reading_after.memory_gbs);
      s.worked = writing_arithmetic.products / 1e9 / pick(reading_between.int8_gops, reading_after.int8_gops) +
                 writing_arithmetic.attention / 1e9 / pick(reading_between.fp32_gflops, reading_after.fp32_gflops);
      return s;
    };
    const auto writing_limit = [&](bool higher) {
      const WritingSeconds s = writing_seconds(higher);
      return std::max(s.moved, s.worked);
    };
    const auto streamed = [&](bool higher) {
      Limit l = computed(higher);
      l.writing = writing_limit(higher);
      return l;
    };
    if (generated > 0) {
      const double per = 1 / generated / 1e9;
      std::printf("writing moves per generated token %.3f GB: the weights it multiplies %.3f GB; the attention "
                  "cache %.3f GB (%.0f layers, %.0f heads of %.0f + %.0f half-precision values a position, over "
                  "%.0f positions on average); the recurrent state %.3f GB (%.0f layers of %.2f MB, read and written "
                  "back); the logits %.4f GB (written and read)\n",
                  bytes.sum() * per, bytes.weights * per, bytes.cache * per, figures.attention_layers,
                  figures.cache_heads, figures.key_width, figures.value_width, bytes.positions / generated,
                  bytes.state * per, figures.recurrent_layers, figures.recurrent_state_values * double(ggml_type_size(GGML_TYPE_F32)) / 1e6,
                  bytes.logits * per);
      const WritingSeconds high = writing_seconds(true);
      std::printf("  at the higher memory peak %.1f s; its arithmetic (%.2f TOP of products, %.2f TOP of attention) "
                  "%.1f s at the compute peaks\n",
                  high.moved, writing_arithmetic.products / 1e12, writing_arithmetic.attention / 1e12, high.worked);
      if (!figures.from_stages) {
        const Limit weights_high = computed(true), weights_low = computed(false);
        std::printf("writing %.1f s = %.2fx its limit with the cache and state (%.2fx from the lower peaks); against "
                    "the weights alone %.2fx (%.2fx)\n",
                    writing, writing / writing_limit(true), writing / writing_limit(false),
                    writing / weights_high.writing, writing / weights_low.writing);
      }
      report("limit of what the road computes, the writing's cache, recurrent state and logits counted beside its "
             "weights:",
             streamed(true), streamed(false));
    }
    // How far the peaks moved: a limit that moved more than a change could gain says nothing of it.
    const double moved = strict.sum() > 0 ? loose.sum() / strict.sum() : 1.0;
    if (moved > 1.15)
      std::printf("the peaks moved during the run (the looser limit is %.2fx the stricter): the machine's "
                  "neighbours moved the limit more than a change of ours could; compare runs only by their times "
                  "side by side\n",
                  moved);
  }
  return 0;
}
