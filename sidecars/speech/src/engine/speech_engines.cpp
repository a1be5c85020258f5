/*
 * Turns recorded audio into annotated words and speaker turns, and loads, keeps and replaces the
 * models needed for that. A transcription recognises the words, refines them against the
 * vocabulary when there are terms, and joins them with speaker evidence, which comes from a
 * matching live session or from a fresh diarizer run. The speaker model loads on its own thread
 * and is handed out through a lock-guarded result, while the other models load on the calling
 * thread at first use. The final recogniser must be loaded before words are recognised, and a
 * diarizer keeps state that has to be reset between uses. Failures travel back as results, and a
 * failed load is not kept, so a later call can try again.
 */
#include "engine/speech_engines.hpp"

#include "frames/reply_records.hpp"
#include "speaker/speaker_activity.hpp"
#include "vocabulary/live_vocabulary.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace speech::engine {
namespace {

// Above this many samples (15 s) recognition reports its fractions.
constexpr std::size_t kProgressSamples = 240'000;

// One answer for each way the pipeline loader can fail: no keyword backend, no pipeline factory,
// or either of them returning a failure.
frames::Failure vocabulary_unprepared() {
  return frames::Failure::worker("Vocabulary checking could not be prepared. Prepare speech processing and try again.");
}

// Keeps the part below a millisecond, which short vocabulary steps would otherwise lose: 1,500,000
// ns gives 1.5.
double elapsed_fractional_ms(std::chrono::nanoseconds start, std::chrono::nanoseconds now) {
  return static_cast<double>((now - start).count()) / 1e6;
}

// Background loads yield to the requests the worker is serving.
void lower_thread_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

}  // namespace

frames::Failure speech_unavailable() {
  return frames::Failure::worker("Speech recognition is not available in this version of Talvorin Speech.");
}

namespace {

// Checks that the probabilities form a full frames-by-slots table: 100 frames of 4 slots need
// exactly 400 values. The sign tests come before the casts, since a negative count would become a
// huge unsigned one. Zero frames with no probabilities passes.
bool shaped(const recognition::SpeakerActivity& activity) {
  return activity.slots > 0 && activity.frame_count >= 0 &&
         activity.probabilities.size() ==
             static_cast<std::size_t>(activity.frame_count) * static_cast<std::size_t>(activity.slots);
}

// Activity frames round the audio up to whole 10 ms frames (and joined live chunks each round
// theirs), so a turn can run past the recording's end, which the desktop refuses: turns are held
// to the audio, and one left empty is dropped.
speaker::SpeakerEvidence evidence_of(recognition::SpeakerActivity activity, std::int64_t samples) {
  // The turns are derived first, while the activity still owns its probabilities; these are moved
  // out further down.
  std::vector<speaker::WireTurn> turns;
  const double audio_end = static_cast<double>(samples) / recognition::kSpeechSampleRate;
  for (const auto& turn : speaker::diarization::speaker_turns(activity)) {
    const double start = std::clamp(static_cast<double>(turn.start), 0.0, audio_end);
    // The lower bound is the clamped start, so a turn never ends before it begins. At 16,000
    // samples a second, 16,080 samples last 1.005 s: a turn from 0.90 to 1.01 is cut to end at
    // 1.005, and one from 1.005 to 1.01 collapses to nothing and is dropped.
    const double end = std::clamp(static_cast<double>(turn.end), start, audio_end);
    if (end > start) turns.push_back({turn.channel, start, end});
  }
  return speaker::SpeakerEvidence{
      .probabilities = std::move(activity.probabilities),
      .frame_count = activity.frame_count,
      // The frame length travels as a single-precision value, so 10 ms reads 0.009999999776482582.
      .frame_seconds = static_cast<double>(static_cast<float>(activity.frame_seconds)),
      .speaker_count = activity.slots,
      .sample_count = samples,
      .turns = std::move(turns),
  };
}

// A diarizer without a live mode hears the whole session once, when it ends.
class GatheredSpeakers final : public recognition::SpeakerStream {
 public:
  explicit GatheredSpeakers(recognition::Diarizer& diarizer) : diarizer_(diarizer) {}
  // Copies the samples, so the caller may reuse its buffer after the call; memory grows with the
  // length of the session.
  void append(std::span<const float> samples) override { audio_.insert(audio_.end(), samples.begin(), samples.end()); }
  // Gives no chunks while the session runs, which callers must take as "nothing yet" and not as
  // silence.
  frames::Result<std::vector<recognition::SpeakerActivity>> process(std::stop_token) override {
    return std::vector<recognition::SpeakerActivity>{};
  }
  // Returns the whole session as a single chunk, so stream_evidence handles it just like the
  // chunks of an online stream. The empty sink means that no fractions are reported, and the token
  // is passed on to the diarizer.
  frames::Result<std::vector<recognition::SpeakerActivity>> finish(std::stop_token cancel) override {
    std::vector<recognition::SpeakerActivity> out;
    out.push_back(TRY(diarizer_.activity(audio_, {}, std::move(cancel))));
    return out;
  }

 private:
  recognition::Diarizer& diarizer_;
  std::vector<float> audio_;
};

}  // namespace

// Runs the diarizer over a whole recording. Each way out resets it, failures included, so that the
// next use does not start from this recording's state.
frames::Result<DiarizerBox::Evidence> DiarizerBox::evidence(std::span<const float> samples, InferenceProgress* progress,
                                                            frames::Clock& clock) {
  const auto start = clock.now();
  recognition::FractionSink sink;
  // Without a progress object the sink stays empty. With one, the sink is called from whichever
  // thread runs the diarizer, which in a concurrent transcription is not the one that recognises.
  if (progress)
    sink = [progress, &clock](double fraction) {
      progress->report(frames::EngineStage::Diarizing, fraction, clock.now());
    };
  auto activity = diarizer_->activity(samples, sink, {});
  if (!activity) {
    diarizer_->reset();
    return std::move(activity).error();
  }
  // The shape is checked before any turns are derived, because the later steps rely on a full
  // table.
  if (!shaped(*activity)) {
    diarizer_->reset();
    return frames::Failure::worker("Speaker activity is out of range.");
  }
  auto evidence = evidence_of(std::move(*activity), static_cast<std::int64_t>(samples.size()));
  // Taken before the reset, so the reported time covers the diarizing and the building of the
  // evidence only.
  const auto elapsed = frames::elapsed_ms(start, clock.now());
  diarizer_->reset();
  return Evidence{std::move(evidence), elapsed};
}

std::unique_ptr<recognition::SpeakerStream> DiarizerBox::stream() {
  // A null stream means that the diarizer has no live mode, so the gathering stream takes its
  // place. That one refers to this box's diarizer instead of owning it.
  if (auto online = diarizer_->stream()) return online;
  return std::make_unique<GatheredSpeakers>(*diarizer_);
}

frames::Result<speaker::SpeakerEvidence> DiarizerBox::stream_evidence(
    std::span<const recognition::SpeakerActivity> chunks, std::int64_t samples) {
  // The chunks already hold their own results, so the diarizer can be reset first; this way it is
  // also reset when a chunk is refused below.
  diarizer_->reset();
  recognition::SpeakerActivity joined;
  for (const auto& chunk : chunks) {
    // The first chunk sets the slot count and the frame length, and later ones must match both, or
    // frames of different width or duration would be mixed in one table. Zero slots marks "no
    // chunk yet"; it cannot recur after the first chunk, since shaped requires more than zero.
    const bool fits = shaped(chunk) && (joined.slots == 0 ||
                                        (chunk.slots == joined.slots && chunk.frame_seconds == joined.frame_seconds));
    if (!fits) return frames::Failure::worker("Speaker activity is out of range.");
    joined.slots = chunk.slots;
    joined.frame_seconds = chunk.frame_seconds;
    // Counts and probabilities grow together, which keeps the joined table full: chunks of 300 and
    // 250 frames with 4 slots give 550 frames and 2,200 values.
    joined.frame_count += chunk.frame_count;
    joined.probabilities.insert(joined.probabilities.end(), chunk.probabilities.begin(), chunk.probabilities.end());
  }
  // A session without chunks still yields evidence with a valid slot count and frame length, and
  // with zero frames.
  if (joined.slots == 0) {
    joined.slots = speaker::kSpeakerSlots;
    joined.frame_seconds = speaker::diarization::kActivityFrameSeconds;
  }
  return evidence_of(std::move(joined), samples);
}

std::shared_ptr<SpeakerModelLoad> SpeakerModelLoad::start(Loader loader) {
  std::shared_ptr<SpeakerModelLoad> load(new SpeakerModelLoad());
  // With no model to load there is nothing to wait for: the load has failed already.
  if (!loader) {
    load->finish(speech_unavailable(), 0);
    return load;
  }
  // The thread is the load's own, joined by its destructor: it holds no share of the load.
  load->loader_ = std::jthread([load = load.get(), loader = std::move(loader)] {
    lower_thread_priority();
    // Measures the load itself on the loading thread, whatever time callers spend waiting for it.
    const auto started = std::chrono::steady_clock::now();
    // Runs without the lock, so state() and elapsed_ms() can be read while the model loads.
    auto diarizer = loader();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    load->finish(std::move(diarizer), elapsed.count());
  });
  return load;
}

// Ends the load exactly once, from the loading thread or, when there is no loader, from start
// itself. State, time and result change under one lock, so a caller that sees Ready or Failed also
// finds the matching time and result.
void SpeakerModelLoad::finish(frames::Result<std::unique_ptr<recognition::Diarizer>> diarizer,
                              std::int64_t elapsed_ms) {
  std::lock_guard guard(lock_);
  elapsed_ms_ = elapsed_ms;
  if (diarizer) {
    current_ = State::Ready;
    result_.emplace(std::make_shared<DiarizerBox>(std::move(*diarizer)));
  } else {
    current_ = State::Failed;
    result_.emplace(std::move(diarizer).error());
  }
  ended_.notify_all();
}

SpeakerModelLoad::State SpeakerModelLoad::state() const {
  std::lock_guard guard(lock_);
  return current_;
}

// Stays 0 until the load has ended, so read it after value() has returned.
std::int64_t SpeakerModelLoad::elapsed_ms() const {
  std::lock_guard guard(lock_);
  return elapsed_ms_;
}

frames::Result<std::shared_ptr<DiarizerBox>> SpeakerModelLoad::value() {
  std::unique_lock guard(lock_);
  ended_.wait(guard, [this] { return result_.has_value(); });
  // Hands out a copy of the stored result: after a successful load all waiters share the same box,
  // and after a failure they each get the same error.
  return *result_;
}

std::optional<frames::Result<std::shared_ptr<DiarizerBox>>> SpeakerModelLoad::value(std::stop_token stop) {
  std::unique_lock guard(lock_);
  // The wait returns what the predicate says at its end, so a result that is already there is
  // handed out even when a stop has been requested. Stopping ends only this wait; the load goes on
  // for the others.
  if (!ended_.wait(guard, stop, [this] { return result_.has_value(); })) return std::nullopt;
  return *result_;
}

nlohmann::ordered_json encode(const TranscribeResult& result) {
  // The clock's spans are never negative.
  frames::response::TranscribeResult reply{.vocabulary = result.vocabulary,
                                           .asr_ms = static_cast<std::uint64_t>(result.asr_ms),
                                           .diarize_ms = static_cast<std::uint64_t>(result.diarize_ms),
                                           .compute_units = result.compute_units};
  for (const auto& word : result.words) reply.words.push_back(recognition::record_of(word));
  for (const auto& turn : result.speaker_turns) reply.speaker_turns.push_back(speaker::record_of(turn));
  return frames::body_of(reply);
}

// The two loaders given to the vocabulary resources capture copies of the paths and backends, so
// they do not refer back to this holder. The first builds the rescoring pipeline from a keyword
// model; the second fetches the keyword models used in rescoring.
Engines::Engines(frames::ModelPaths paths, recognition::RecognitionBackends backends,
                 vocabulary::FinalVocabularyFactory vocabulary, EngineSurroundings around)
    : paths_(std::move(paths)),
      backends_(std::move(backends)),
      around_(std::move(around)),
      vocabulary_resources_(
          [keyword = backends_.keyword_model, vocabulary,
           paths = paths_]() -> frames::Result<std::shared_ptr<vocabulary::FinalVocabulary>> {
            if (!keyword || !vocabulary) return vocabulary_unprepared();
            auto tokenizer = keyword(paths);
            if (!tokenizer) return vocabulary_unprepared();
            auto pipeline = vocabulary(std::move(*tokenizer));
            if (!pipeline) return vocabulary_unprepared();
            return pipeline;
          },
          [keyword = backends_.keyword_model,
           paths = paths_]() -> frames::Result<std::shared_ptr<recognition::KeywordModel>> {
            // A missing keyword backend is first turned into a failure of the same type, so that
            // both cases go through the one check below and get the same vocabulary message.
            auto models = keyword ? keyword(paths)
                                  : frames::Result<std::shared_ptr<recognition::KeywordModel>>(speech_unavailable());
            if (!models)
              return frames::Failure::worker(
                  "The vocabulary models could not be loaded. Prepare speech processing and try again.");
            return models;
          }) {}

// Does not wait: it reads the state as it is now, and answers false when no load was ever started.
bool Engines::speaker_preparation_in_flight() const {
  return speakers_ && speakers_->state() == SpeakerModelLoad::State::Loading;
}

bool Engines::speaker_model_is_ready() const {
  return speakers_ && speakers_->state() == SpeakerModelLoad::State::Ready;
}

void Engines::reset_vocabulary_resources() {
  vocabulary_resources_.clear();
  // Takes the count as it stands after clearing as already reported, so that recognize counts only
  // pipeline loads made from here on.
  reported_pipeline_loads_ = vocabulary_resources_.pipeline_loads();
}

// Switches checking off in both streaming recognisers but keeps them loaded. The shared vocabulary
// resources go too, unless the caller asks to keep them.
void Engines::clear_vocabulary(bool keep_clinician_cache) {
  for (const auto& asr : {live_asr_, dictation_asr_})
    if (asr) asr->clear_vocabulary_check();
  if (!keep_clinician_cache) reset_vocabulary_resources();
}

// Starts with one parallel chunk; words rebuilds the recogniser from the kept models once a
// recording calls for another number. The stage is reported before the backend is looked for, so a
// failing load has sent it too.
frames::Result<LoadTime> Engines::ensure_final_recognizer(std::string_view id, frames::EngineStage stage) {
  if (asr_) return LoadTime{0, true};
  around_.report_stage(id, stage, std::nullopt);
  const auto start = around_.clock.now();
  if (!backends_.final_recognizer) return speech_unavailable();
  auto models = TRY(backends_.final_recognizer(paths_));
  auto recognizer = TRY(models->make_recognizer(1));
  // Both members are set only after both steps have succeeded. A failure leaves them empty, and
  // the next call loads again.
  asr_ = std::move(recognizer);
  asr_models_ = std::move(models);
  asr_chunk_count_ = 1;
  // Recorded for the diagnostic line; the recogniser has no such setting on the CPU.
  low_precision_accumulation_ = paths_.encoder_compute_units == frames::ComputeUnits::CpuAndGpu;
  return LoadTime{frames::elapsed_ms(start, around_.clock.now()), false};
}

// A load that is running or ready is shared, and only a failed one is replaced. Callers that still
// hold the failed load keep its error, since the new load is a separate object.
std::shared_ptr<SpeakerModelLoad> Engines::speaker_model() {
  if (speakers_ && speakers_->state() != SpeakerModelLoad::State::Failed) return speakers_;
  SpeakerModelLoad::Loader loader;
  if (backends_.diarizer) loader = [load = backends_.diarizer, paths = paths_] { return load(paths); };
  speakers_ = SpeakerModelLoad::start(std::move(loader));
  return speakers_;
}

// Waits for the speaker model and tells the caller whether it was there already. A load passed in
// as pending counts as not reused even if it has ended by now, so its time is reported.
frames::Result<LoadTime> Engines::prepare_speaker_model(std::string_view id, frames::EngineStage stage,
                                                        std::shared_ptr<SpeakerModelLoad> pending) {
  bool reused = false;
  if (!pending) {
    // A load started by this call is not a reuse, however quickly it ends.
    const bool starts = !speakers_ || speakers_->state() == SpeakerModelLoad::State::Failed;
    pending = speaker_model();
    // Reuse needs a load that existed before this call and has ended. One that was still running
    // is reported as a load.
    reused = !starts && pending->state() != SpeakerModelLoad::State::Loading;
  }
  if (!reused) around_.report_stage(id, stage, std::nullopt);
  TRY(pending->value());
  // Gives the duration of the load and not of this wait: joining a 2,000 ms load after 1,500 ms
  // waits about 500 ms but reports 2,000.
  return LoadTime{reused ? 0 : pending->elapsed_ms(), reused};
}

// Kept after the first success and shared by dictation and the live fallback. A failure returns
// before the assignment, so it is not remembered.
frames::Result<std::shared_ptr<recognition::WindowDecoder>> Engines::final_model_decoder() {
  if (final_model_decoder_) return final_model_decoder_;
  if (!backends_.window_decoder) return speech_unavailable();
  final_model_decoder_ = TRY(backends_.window_decoder(paths_));
  return final_model_decoder_;
}

frames::Result<std::shared_ptr<recognition::WindowDecoder>> Engines::live_decoder() {
  if (backends_.live_window_decoder) {
    auto decoder = backends_.live_window_decoder(paths_);
    // A failure of the live model is logged and not returned, so live transcription fails only if
    // the final model's decoder cannot be had either.
    if (decoder) return decoder;
    talvorin::platform::log::info("live_decoder=final_model reason=live_model_unavailable");
  }
  return final_model_decoder();
}

frames::Result<LiveRecognizer> Engines::live_recognizer(std::string_view id, frames::EngineStage stage, StreamUse use) {
  // A reference to the member itself, so the assignment below stores the new recogniser for the
  // next call.
  auto& recognizer = use == StreamUse::Live ? live_asr_ : dictation_asr_;
  if (recognizer) return LiveRecognizer{recognizer, LoadTime{0, true}};
  around_.report_stage(id, stage, std::nullopt);
  const auto start = around_.clock.now();
  auto decoder = TRY(use == StreamUse::Live ? live_decoder() : final_model_decoder());
  recognizer = std::make_shared<streaming::StreamingRecognizer>(std::move(decoder), streaming::kLiveGeometry);
  return LiveRecognizer{recognizer, LoadTime{frames::elapsed_ms(start, around_.clock.now()), false}};
}

// Checking is cleared before anything that can fail, so a failed set-up leaves the recogniser
// without a check instead of with the terms of an earlier snapshot.
frames::Status Engines::configure_live_vocabulary(const vocabulary::VocabularyContext* snapshot,
                                                  streaming::StreamingRecognizer& manager, std::string_view id) {
  manager.clear_vocabulary_check();
  if (!snapshot || snapshot->terms.empty()) {
    reset_vocabulary_resources();
    return frames::ok();
  }
  around_.report_stage(id, frames::EngineStage::LoadingAsr, std::nullopt);
  auto spotter = TRY(vocabulary::live_vocabulary_spotter(vocabulary_resources_, *snapshot, around_.clock));
  manager.set_vocabulary_check(std::move(spotter));
  return frames::ok();
}

// Prepares the pipeline ahead of a transcription. It leaves the count of reported loads alone, so
// a load made here is put down to the next recognize that uses the vocabulary.
frames::Status Engines::prepare_vocabulary_context(const vocabulary::VocabularyContext& vocabulary) {
  if (vocabulary.terms.empty()) {
    reset_vocabulary_resources();
    return frames::ok();
  }
  auto pipeline = TRY(vocabulary_resources_.pipeline());
  return pipeline->prepare(vocabulary);
}

void Engines::log_asr_run(std::int64_t samples, std::int64_t chunks) const {
  namespace log = talvorin::platform::log;
  const auto& profile = around_.hardware.current();
  // No models means that the setting was never determined, which the log keeps apart from false.
  const log::Token low_precision = !asr_models_
                                       ? log::Token("unavailable")
                                       : (low_precision_accumulation_ ? log::Token("true") : log::Token("false"));
  log::info(
      "asr: samples={} parallel_chunks={} encoder_compute_units={} encoder_low_precision_accumulation={} "
      "ram_bytes={} performance_cores={} gpu_family={}",
      samples, chunks, log::name_in<talvorin::protocol::kComputeUnits>(paths_.encoder_compute_units), low_precision,
      profile.physical_memory_bytes, profile.performance_cores, profile.gpu_family);
}

// Fits the recogniser to the length of the recording, then times the recognition. The time
// includes vocabulary preparation and rescoring, but not the rebuild of the recogniser.
frames::Result<RecognizedWords> Engines::words(std::span<const float> samples, InferenceProgress* progress,
                                               const vocabulary::VocabularyContext* vocabulary,
                                               std::optional<std::string_view> id) {
  const auto count = static_cast<std::int64_t>(samples.size());
  // No more windows at once than the process has processors: each state needs a thread of its own.
  const auto& profile = around_.hardware.current();
  // The smaller number wins: a profile answer of 4 chunks with 2 usable cores gives 2.
  const auto chunks =
      std::min<std::int64_t>(profile.asr_parallel_chunks(count, paths_.asr_parallel_chunks), profile.usable_cores());
  log_asr_run(count, chunks);
  // Rebuilds only when the number changes, from models already in memory. If the rebuild fails,
  // the old recogniser and its count stay as a matching pair.
  if (asr_models_ && asr_chunk_count_ != chunks) {
    // At least one chunk is asked for, while the count kept is the one before this floor, so the
    // same answer next time compares equal and causes no rebuild.
    asr_ = TRY(asr_models_->make_recognizer(static_cast<int>(std::max<std::int64_t>(1, chunks))));
    asr_chunk_count_ = chunks;
  }
  if (!asr_) return frames::Failure::worker("Load the final recognizer before transcribing.");
  const auto start = around_.clock.now();
  auto words = TRY(recognize(samples, progress, vocabulary, id));
  return RecognizedWords{std::move(words), frames::elapsed_ms(start, around_.clock.now())};
}

frames::Result<std::vector<recognition::WireWord>> Engines::recognize(std::span<const float> samples,
                                                                      InferenceProgress* progress,
                                                                      const vocabulary::VocabularyContext* vocabulary,
                                                                      std::optional<std::string_view> id) {
  std::shared_ptr<vocabulary::FinalVocabulary> pipeline;
  // The pipeline is obtained and prepared before recognition, so a vocabulary that cannot be
  // prepared ends the request before the audio is decoded.
  if (vocabulary && !vocabulary->terms.empty()) {
    const auto obtaining = around_.clock.now();
    pipeline = TRY(vocabulary_resources_.pipeline());
    const double obtain_ms = elapsed_fractional_ms(obtaining, around_.clock.now());
    TRY(pipeline->prepare(*vocabulary));
    auto& measurement = pipeline->measurement();
    measurement.preparation_ms += obtain_ms;
    // Adds one tokenizer load to the first request that sees a new pipeline. With 0 reported and 1
    // load made, this request adds 1 and sets the mark to 1; the next one compares 1 with 1 and
    // adds nothing.
    if (vocabulary_resources_.pipeline_loads() > reported_pipeline_loads_) {
      measurement.tokenizer_loads += 1;
      reported_pipeline_loads_ = vocabulary_resources_.pipeline_loads();
    }
  } else {
    // A request without terms gives up the vocabulary resources, so the next one with terms has to
    // obtain its pipeline anew.
    reset_vocabulary_resources();
  }

  recognition::FractionSink sink;
  // Exactly 240,000 samples still report no fractions; one more sample does.
  if (progress && samples.size() > kProgressSamples)
    sink = [progress, &clock = around_.clock](double fraction) {
      progress->report(frames::EngineStage::Transcribing, fraction, clock.now());
    };
  const auto tokens = TRY(asr_->recognize(samples, sink, {}));
  auto words = recognition::wire_words(tokens);
  if (!pipeline) return words;

  if (id) around_.report_stage(*id, frames::EngineStage::RefiningVocabulary, std::nullopt);
  // Passed as a function, so the keyword models are fetched only if rescoring asks for them.
  // Comparing the count before and after the call records a real load and leaves out an answer
  // from the cache.
  vocabulary::KeywordModelProvider models = [this,
                                             pipeline]() -> frames::Result<std::shared_ptr<recognition::KeywordModel>> {
    const auto loads = vocabulary_resources_.model_loads();
    auto loaded = TRY(vocabulary_resources_.models());
    if (vocabulary_resources_.model_loads() > loads) pipeline->measurement().ctc_model_loads += 1;
    return loaded;
  };
  return pipeline->rescore(*vocabulary, std::move(words), tokens, samples, models);
}

frames::Result<TranscribeResult> Engines::transcribe(std::span<const float> samples, bool concurrent,
                                                     std::string_view id,
                                                     const vocabulary::VocabularyContext* vocabulary,
                                                     std::optional<speaker::SpeakerEvidence> live_evidence) {
  // Live evidence is used only if it covers exactly this many samples. Evidence over 160,000
  // samples is passed over for a recording of 160,160, and the diarizer then hears the whole
  // recording.
  const bool reuse = live_evidence && live_evidence->sample_count == static_cast<std::int64_t>(samples.size());
  const std::string request_id(id);
  InferenceProgress progress(!reuse, [this, request_id](frames::EngineStage stage, double fraction) {
    around_.report_stage(request_id, stage, fraction);
  });
  around_.report_stage(id, frames::EngineStage::Transcribing, std::nullopt);

  RecognizedWords recognized;
  speaker::SpeakerEvidence evidence;
  std::int64_t diarize_ms = 0;
  if (reuse) {
    recognized = TRY(words(samples, &progress, vocabulary, id));
    evidence = std::move(*live_evidence);
  } else {
    // Waits for the speaker model before recognising, so a failed load ends the request before
    // that work is spent.
    auto box = TRY(speaker_model()->value());
    // Called once recognition has ended, in both modes, so the diarizing stage follows the
    // transcribing stage even when the diarizer has been running all along.
    auto begin_diarizing = [&] {
      around_.report_stage(id, frames::EngineStage::Diarizing, std::nullopt);
      progress.begin_diarization(around_.clock.now());
    };
    // Declared outside the thread's block because the thread writes into it. It is read only after
    // the thread has been joined, so it needs no lock.
    std::optional<frames::Result<DiarizerBox::Evidence>> speakers;
    if (concurrent) {
      // The task refers to locals of this call, so it must end before the call returns, on failure
      // as well.
      std::jthread speaker_task([&] { speakers.emplace(box->evidence(samples, &progress, around_.clock)); });
      auto recognition = words(samples, &progress, vocabulary, id);
      if (!recognition) {
        // The diarizer cannot be stopped midway, so its run is waited for and its outcome dropped;
        // the recognition error is the one returned.
        speaker_task.join();
        return std::move(recognition).error();
      }
      recognized = std::move(*recognition);
      begin_diarizing();
      speaker_task.join();
    } else {
      recognized = TRY(words(samples, &progress, vocabulary, id));
      begin_diarizing();
      speakers.emplace(box->evidence(samples, &progress, around_.clock));
    }
    auto speaker_result = TRY(std::move(*speakers));
    evidence = std::move(speaker_result.evidence);
    // In concurrent mode this span overlaps the recognition time, so the two can add up to more
    // than the request took. With reused evidence it stays 0.
    diarize_ms = speaker_result.elapsed_ms;
  }

  TranscribeResult result;
  // Only the words are moved out of recognized, so its time can still be read below. The turns
  // leave the evidence after this step, since annotate is given the evidence whole.
  result.words = TRY(speaker::annotate(evidence, std::move(recognized.words)));
  const auto& pipeline = vocabulary_resources_.cached_pipeline();
  // The measurement is filled in only for a request that brought a vocabulary; otherwise the reply
  // carries the default one.
  if (vocabulary && pipeline) result.vocabulary = pipeline->measurement();
  result.speaker_turns = std::move(evidence.turns);
  result.asr_ms = recognized.asr_ms;
  result.diarize_ms = diarize_ms;
  result.compute_units = std::string(frames::as_str(paths_.compute_units));
  return result;
}

std::vector<float> Engines::warmup_waveform(int seconds) {
  // Negative seconds count as zero and give an empty signal.
  const auto count = static_cast<std::size_t>(std::max(seconds, 0)) * recognition::kSpeechSampleRate;
  std::vector<float> samples(count);
  constexpr double two_pi = 2 * std::numbers::pi;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / recognition::kSpeechSampleRate;
    // The slow sine switches the tone on and off about every 1.85 s (half of 2π / 1.7), so a 3 s
    // signal sounds until about 1.85 s and is silent after that. The tone peaks near 0.10, well
    // inside the range of -1 to 1.
    const double gain = std::sin(1.7 * t) > 0 ? 0.08 : 0.0;
    samples[i] = static_cast<float>(gain * (std::sin(two_pi * 210 * t) + 0.5 * std::sin(two_pi * 420 * t)));
  }
  return samples;
}

}  // namespace speech::engine
