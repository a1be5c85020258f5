/*
 * Decides how long each model stays in memory and holds the state that the request handlers share.
 * Handlers get their speech engines through engines_for and set release deadlines once they are
 * done; next_deadline tells the main loop how long it may wait, and fire_due_releases then drops
 * what is due. Memory pressure releases models at once when no request runs, and otherwise leaves
 * a pending flag for later. An open session or a running speaker-model preparation keeps the
 * speech engines from being dropped by pressure.
 */
#include "engine/worker.hpp"

#include <algorithm>

namespace speech::engine {

Worker::Worker(WorkerParts parts)
    : completed_live_evidence(parts.clock),
      knowledge(std::move(parts.knowledge)),
      reranker(std::move(parts.reranker)),
      load_voice_activity(std::move(parts.load_voice_activity)),
      hardware_(parts.hardware),
      clock_(parts.clock),
      runtime_(parts.runtime),
      engine_factory_(parts.engine_factory),
      pressure_watch_(parts.pressure_watch),
      deliver_pressure_(std::move(parts.deliver_pressure)),
      language_model_loader_(std::move(parts.load_language_model)) {
  observe_language_model_pressure();
}

void Worker::observe_language_model_pressure() {
  // Makes a second call harmless: the watch is started once per worker.
  if (pressure_observed_) return;
  pressure_observed_ = true;
  pressure_watch_.start(deliver_pressure_);
}

void Worker::on_memory_pressure(capture::MemoryPressureLevel level) {
  // A return to normal does not clear language_model_pressure_pending, so a release that was put
  // off still takes place.
  if (level == capture::MemoryPressureLevel::Normal) {
    memory_pressure_active = false;
    return;
  }
  memory_pressure_active = true;
  language_model_pressure_pending = true;
  // A running request keeps its models; the dispatcher's epilogue releases them afterwards.
  if (!request_busy) release_pressure_residency();
}

void Worker::release_pressure_residency() {
  // Cleared here whatever the current level is. release_language_model does so only under active
  // pressure, which may have ended while this release was pending.
  if (summary_instruction_cache.has_entry()) {
    summary_instruction_cache.clear();
    runtime_.clear_freed_buffers();
  }
  release_language_model();
  knowledge->unload();
  reranker->unload();
  emotion.reset();
  // The engines of a running session, or of a speaker-model preparation that cannot be
  // interrupted, stay; the release is retried at the end of every later request.
  if (streaming() || (engines && engines->speaker_preparation_in_flight())) {
    language_model_pressure_pending = true;
    return;
  }
  engines.reset();
  language_model_pressure_pending = false;
}

void Worker::unload_language_model() {
  // Dropped even when no model is loaded, so that an old deadline cannot fire on a model loaded
  // later.
  language_model_memory_release.reset();
  if (!language_model) return;
  // reset() gives up only this reference, and a caller such as generate_summary may hold another;
  // the explicit unload() does not wait for the last one.
  language_model->unload();
  language_model.reset();
}

void Worker::release_language_model() {
  language_model_idle_release.reset();
  unload_language_model();
  // Without pressure the instruction cache outlives the model, and load_language_model hands it to
  // the next one.
  if (memory_pressure_active && summary_instruction_cache.has_entry()) {
    summary_instruction_cache.clear();
    runtime_.clear_freed_buffers();
  }
}

void Worker::release_language_model_after_idle() {
  language_model_idle_release = IdleRelease{clock_.now() + std::chrono::seconds(hardware().idle_seconds())};
}

// The context of a generation is large (its key-value and recurrent state); the mapped weights
// cost nothing while unused, so only the context goes after this delay.
constexpr auto kLanguageModelMemoryDelay = std::chrono::seconds(20);

void Worker::release_language_model_memory_later() {
  // Each call moves the deadline, so generations less than 20 seconds apart keep postponing the
  // release.
  language_model_memory_release = clock_.now() + kLanguageModelMemoryDelay;
}

frames::Result<std::shared_ptr<language::LanguageModel>> Worker::load_language_model(
    const std::string& model_dir, const std::string& kernel_library) {
  // Calling an empty std::function would throw, so an unset loader is reported as a failed load.
  if (!language_model_loader_) return frames::Failure::of(frames::LanguageModelFailure::ModelLoadFailed);
  return language_model_loader_(model_dir, kernel_library, summary_instruction_cache);
}

constexpr auto kKnowledgeIdle = std::chrono::seconds(60);

void Worker::release_knowledge_after_idle() { knowledge_release = clock_.now() + kKnowledgeIdle; }

void Worker::release_reranker_after_idle() { reranker_release = clock_.now() + kKnowledgeIdle; }

void Worker::release_dictation_after_idle() {
  if (engines && engines->speech_resident()) return;
  dictation_idle_release = IdleRelease{clock_.now() + std::chrono::seconds(hardware().idle_seconds())};
}

void Worker::clear_vocabulary(bool keep_clinician_cache) {
  vocabulary.reset();
  if (engines) engines->clear_vocabulary(keep_clinician_cache);
}

// Returns true only if the model holds a cached chat, the machine has at least 16 GiB and active
// memory is within the ceiling. A model without a cached chat may stay loaded on a large machine,
// but the answer is still false.
bool Worker::retain_chat_for_lookup() {
  if (memory_pressure_active) release_language_model();
  const auto& profile = hardware();
  const bool enough_memory = profile.physical_memory_bytes >= 16 * kGiB;
  if (language_model && language_model->has_cached_chat()) {
    const auto ceiling = static_cast<std::uint64_t>(profile.chat_lookup_active_ceiling());
    if (enough_memory && runtime_.active_memory_bytes() <= ceiling) return true;
    unload_language_model();
    return false;
  }
  if (language_model && !enough_memory) unload_language_model();
  return false;
}

frames::Result<std::shared_ptr<SpeechEngines>> Worker::engines_for(const frames::ModelPaths& paths) {
  knowledge->unload();
  reranker->unload();
  if (!hardware().retain_language_alongside_speech() || memory_pressure_active) release_language_model();
  // Equal paths return the existing engines with whatever they have loaded; only a changed profile
  // goes on to the checks and the replacement below.
  if (engines && engines->paths() == paths) return engines;
  if (engines && engines->speaker_preparation_in_flight())
    return frames::Failure::worker("Restart the worker before changing its model profile.");
  // Checked before anything is replaced, so a chunk count of 0 or 9 leaves the current engines and
  // live evidence untouched.
  if (paths.asr_parallel_chunks < 1 || paths.asr_parallel_chunks > 8)
    return frames::Failure::worker("The speech execution profile is out of range.");
  completed_live_evidence.clear();
  engines = engine_factory_.create(paths);
  return engines;
}

bool Worker::abandon_stream() {
  completed_live_evidence.clear();
  // Only reported to the caller; the engines themselves are not dropped here.
  const bool preparing = engines && engines->speaker_preparation_in_flight();
  dictation_idle_release.reset();
  knowledge->unload();
  reranker->unload();
  if (dictation) {
    (void)dictation->cancel();
    dictation.reset();
  }
  if (live) live->cancel();
  clear_vocabulary(false);
  live.reset();
  stream.reset();
  return preparing;
}

std::optional<std::chrono::nanoseconds> Worker::next_deadline() const {
  std::optional<std::chrono::nanoseconds> next;
  // Fired entries are skipped. Their deadlines lie in the past and would make the main loop wake
  // again and again with a wait of zero.
  for (const auto& release : {language_model_idle_release, dictation_idle_release})
    if (release && !release->fired) next = next ? std::min(*next, release->deadline) : release->deadline;
  for (const auto& release :
       {language_model_memory_release, knowledge_release, reranker_release, completed_live_evidence.expiry()})
    if (release) next = next ? std::min(*next, *release) : *release;
  return next;
}

void Worker::fire_due_releases() {
  const auto now = clock_.now();
  completed_live_evidence.expire();
  // While a generation is busy the deadline stays set and is tried again on a later pass. When it
  // fires, the model stays loaded and gives up just its working memory.
  if (language_model_memory_release && *language_model_memory_release <= now && !language_model_busy) {
    language_model_memory_release.reset();
    if (language_model) language_model->release_working_memory();
  }
  if (language_model_idle_release && !language_model_idle_release->fired &&
      language_model_idle_release->deadline <= now) {
    if (language_model_busy) {
      // Marking it fired keeps the entry but takes it out of next_deadline, and this function will
      // not act on it again.
      language_model_idle_release->fired = true;
    } else {
      release_language_model();
    }
  }
  if (knowledge_release && *knowledge_release <= now) {
    knowledge_release.reset();
    knowledge->unload();
  }
  if (reranker_release && *reranker_release <= now) {
    reranker_release.reset();
    reranker->unload();
  }
  if (dictation_idle_release && !dictation_idle_release->fired && dictation_idle_release->deadline <= now) {
    if (!streaming()) {
      // Drops the whole engine holder, not just the dictation stream; with a session open the
      // engines stay and the entry is marked fired instead.
      engines.reset();
      dictation_idle_release.reset();
    } else {
      dictation_idle_release->fired = true;
    }
  }
}

}  // namespace speech::engine
