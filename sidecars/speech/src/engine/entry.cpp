#include "engine/entry.hpp"

#include <algorithm>

#include <csignal>
#include <memory>
#include <thread>

#include "documents/document_worker.hpp"
#include "engine/engine_loop.hpp"
#include "engine/other_roles.hpp"
#include "engine/speech_engines.hpp"
#include "language/knowledge_models.hpp"
#include "language/language_model_generator.hpp"
#include "recognition/ctc_keyword_model.hpp"
#include "recognition/ctc_window_decoder.hpp"
#include "recognition/parakeet_recognizer.hpp"
#include "speaker/silero_voice_activity.hpp"
#include "speaker/speaker_diarizer.hpp"
#include "vocabulary/ctc_final_vocabulary.hpp"

namespace speech::engine {
namespace {

class NoModelRuntime final : public ModelRuntime {
 public:
  void clear_freed_buffers() override {}
  std::uint64_t active_memory_bytes() override { return 0; }
};

// Generation leaves one core to the speech work running beside it.
language::LanguageModelSettings summary_settings(const HardwareExecutionProfile& profile) {
  language::LanguageModelSettings settings;
  settings.threads = static_cast<std::int32_t>(std::max<std::int64_t>(profile.usable_cores() - 1, 1));
  settings.prefill_step = profile.summary_prefill_step_size();
  settings.cache_limit_bytes = std::min<std::uint64_t>(profile.physical_memory_bytes / 16, 67108864);
  settings.physical_memory_bytes = profile.physical_memory_bytes;
  return settings;
}

// The diarizer: a lone window (live, one-second chunks beside live recognition) runs on at most 4
// threads, which wait for each other at every operation; a whole recording's batches run on a
// graph per allowed core, one thread each, which never wait for each other. A recording is
// diarized after its recognition unless the request asks for both at once.
std::function<frames::Result<std::unique_ptr<recognition::Diarizer>>(const frames::ModelPaths&)> diarizer(
    const HardwareExecutionProfile& profile, VoiceActivityLoader voice_activity) {
  const auto cores = profile.usable_cores();
  return speaker::diarization::diarizer_loader(std::move(voice_activity), int(std::min<std::int64_t>(cores, 4)),
                                               int(cores));
}

// Silero's voice activity from the voice-activity model's own folder.
frames::Result<std::shared_ptr<recognition::VoiceActivity>> installed_voice_activity(const frames::ModelPaths& paths) {
  return speaker::load_installed_voice_activity(paths.voice_activity_dir);
}

// Live drafts on the vocabulary model run on one thread: a session records for an hour beside
// capture and the page, and one thread never spins waiting for others (the live recognition
// benchmark compares the roads).
constexpr int kLiveDecoderThreads = 1;

// The recognition models of this build: Parakeet for final recognition and dictation (one load
// serves both; long recordings are cut at pauses), the vocabulary model for live drafts and
// vocabulary checking (one read serves both), the diarizer over the speaker model, both with
// Silero's voice activity.
recognition::RecognitionBackends recognition_backends() {
  VoiceActivityLoader voice_activity = installed_voice_activity;
  LinuxHardwareProbe probe;
  const auto profile = HardwareProfileSource(probe).current();
  const auto cores = profile.usable_cores();
  auto parakeet = std::make_shared<recognition::ParakeetLoader>(recognition_options(profile), voice_activity);
  auto ctc_files = std::make_shared<recognition::ctc::SharedModelFile>();
  return recognition::RecognitionBackends{
      .final_recognizer = [parakeet](const frames::ModelPaths& paths) { return parakeet->final_recognizer(paths); },
      .window_decoder = [parakeet](const frames::ModelPaths& paths) { return parakeet->window_decoder(paths); },
      .live_window_decoder =
          [ctc_files](const frames::ModelPaths& paths) {
            return recognition::ctc::load_ctc_window_decoder(paths, kLiveDecoderThreads, *ctc_files);
          },
      .diarizer = diarizer(profile, voice_activity),
      .voice_activity = voice_activity,
      .keyword_model =
          [cores, ctc_files](const frames::ModelPaths& p) {
            return recognition::ctc::load_ctc_keyword_model(p, int(std::max<std::int64_t>(cores, 1)), ctc_files.get());
          },
  };
}

// The knowledge models run between the speech work, with the same one core left to it.
language::KnowledgeModelSettings knowledge_settings(const HardwareExecutionProfile& profile) {
  return {.threads = static_cast<std::int32_t>(std::max<std::int64_t>(profile.usable_cores() - 1, 1))};
}

}  // namespace

recognition::ParakeetOptions recognition_options(const HardwareExecutionProfile& profile) {
  // The engine's threads wait for each other at every step of its graphs by spinning: no more
  // of them than the process may run at once.
  return {.threads = static_cast<int>(std::clamp<std::int64_t>(profile.usable_cores(), 1, 256))};
}

void run_engine_worker(recognition::RecognitionBackends recognition, vocabulary::FinalVocabularyFactory vocabulary,
                       decltype(language::LanguageModelSettings::chat_tokens) chat_tokens,
                       std::optional<std::uint64_t> summary_memory_bytes) {
  auto input = std::make_shared<frames::FdInput>(0);
  auto queue = std::make_shared<MainQueue>();
  auto cancellation = std::make_shared<RequestCancellation>();
  frames::FrameWriter writer(1);
  LinuxHardwareProbe probe;
  HardwareProfileSource hardware(probe);
  frames::BootClock clock;
  NoModelRuntime runtime;
  EnginesFactory engine_factory(
      std::move(recognition), std::move(vocabulary),
      EngineSurroundings{
          .hardware = hardware,
          .clock = clock,
          .report_stage = [&writer](std::string_view id, frames::EngineStage stage,
                                    std::optional<double> fraction) { writer.send_progress(id, stage, fraction); },
      });
  capture::LinuxMemoryPressureWatch pressure_watch;
  EngineVersion version(bundle_info());
  Worker worker(WorkerParts{
      .hardware = hardware,
      .clock = clock,
      .runtime = runtime,
      .engine_factory = engine_factory,
      .pressure_watch = pressure_watch,
      .deliver_pressure = [queue](capture::MemoryPressureLevel level) { queue->post(level); },
      .knowledge = std::make_unique<language::KnowledgeEmbedder>(knowledge_settings(hardware.current())),
      .reranker = std::make_unique<language::KnowledgeReranker>(knowledge_settings(hardware.current())),
      .load_language_model =
          [&hardware, chat_tokens, summary_memory_bytes](
              const std::string& model_dir, const std::string& kernel_library,
              language::SummaryInstructionCache& cache) -> frames::Result<std::shared_ptr<language::LanguageModel>> {
        auto settings = summary_settings(hardware.current());
        if (summary_memory_bytes) settings.physical_memory_bytes = *summary_memory_bytes;
        settings.instruction_cache = &cache;
        settings.chat_tokens = chat_tokens;
        auto model = language::LanguageModelGenerator::load(model_dir, kernel_library, settings);
        if (!model) return std::move(model).error();
        return std::shared_ptr<language::LanguageModel>(std::move(*model));
      },
      .load_voice_activity = installed_voice_activity,
  });
  Dispatcher dispatcher(worker, writer, version);
  // Dropped when the main loop ends: the reader is woken from its wait on the input and joined.
  std::jthread reader = start_reader(input, queue, cancellation);
  run_main_loop(*queue, *cancellation, worker, dispatcher, writer, clock);
}

Role parse_role(std::span<const std::string_view> arguments) {
  auto has = [&](std::string_view flag) { return std::ranges::find(arguments, flag) != arguments.end(); };
  if (has("--document")) return Role::Document;
  if (has("--encode")) return Role::Encoder;
  if (has("--capture")) return Role::Capture;
  return Role::Engine;
}

int run_worker(std::span<const std::string_view> arguments) {
  // A closed pipe must fail the write, not end the process before it can finish cleanly.
  std::signal(SIGPIPE, SIG_IGN);
  frames::FdInput input(0);
  frames::FrameWriter writer(1);
  switch (parse_role(arguments)) {
    case Role::Document:
      documents::run_document_worker(input, writer);
      break;
    case Role::Capture:
      run_capture_worker(input, writer, false);
      break;
    case Role::Encoder:
      run_capture_worker(input, writer, true);
      break;
    case Role::Engine:
      run_engine_worker(recognition_backends(), vocabulary::ctc_final_vocabulary_factory());
      break;
  }
  return 0;
}

}  // namespace speech::engine
