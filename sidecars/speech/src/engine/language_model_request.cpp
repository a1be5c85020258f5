// loadSummaryModel and unloadSummaryModel: the language model's residency, the other model
// families let go to make room for it.
#include "engine/dispatcher.hpp"

namespace speech::engine {

// The releases come before the request is decoded, so a payload that fails to decode has already
// let those models go.
frames::Result<bool> Dispatcher::load_language_model(const frames::Request& request) {
  const bool keep_beside_speech =
      worker_.hardware().retain_language_alongside_speech() && !worker_.memory_pressure_active;
  if (!keep_beside_speech) worker_.knowledge->unload();
  worker_.reranker->unload();
  if (worker_.dictation) {
    // If the cancel fails, the handler returns here and the dictation stays stored.
    TRY(worker_.dictation->cancel());
    worker_.dictation.reset();
  }
  worker_.clear_vocabulary(false);
  // This must precede the engines' reset, which would otherwise drop them while a speaker
  // preparation is using them.
  if (worker_.engines && worker_.engines->speaker_preparation_in_flight())
    return frames::Failure::worker("Restart the worker before loading another model family.");
  if (!keep_beside_speech) worker_.engines.reset();
  worker_.emotion.reset();
  worker_.stream.reset();
  if (worker_.live) {
    worker_.live->cancel();
    worker_.live.reset();
  }
  const auto paths = TRY(request.decode<frames::request::LoadLanguageModel>());
  // A model already loaded from the same paths is kept. Otherwise the old one is released before
  // the new one loads, not swapped out afterwards.
  if (!worker_.language_model || !worker_.language_model->matches(paths.model_dir, paths.kernel_library)) {
    worker_.release_language_model();
    worker_.language_model = TRY(worker_.load_language_model(paths.model_dir, paths.kernel_library));
  }
  worker_.observe_language_model_pressure();
  TRY(writer_.send(request.id(), frames::response::LanguageModelLoaded{}));
  return true;
}

// Whether a model is loaded is not checked here, so the reply is the same either way.
frames::Result<bool> Dispatcher::unload_language_model(const frames::Request& request) {
  worker_.release_language_model();
  TRY(writer_.send(request.id(), frames::response::LanguageModelUnloaded{}));
  return true;
}

}  // namespace speech::engine
