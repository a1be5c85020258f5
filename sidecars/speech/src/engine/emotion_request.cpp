// prepareEmotion, loadEmotion and classifyEmotion: the models that make way for the emotion
// classifier, the one classifier the worker holds, and the frames of its answers.
#include <algorithm>

#include "engine/dispatcher.hpp"
#include "language/emotion_classifier.hpp"

namespace speech::engine {

// Both roads through load_emotion come here first, so the other models are gone even when the
// classifier already held is kept.
frames::Status Dispatcher::make_room_for_emotion() {
  worker_.release_language_model();
  worker_.knowledge->unload();
  worker_.reranker->unload();
  worker_.clear_vocabulary(false);
  return frames::ok();
}

frames::Result<bool> Dispatcher::load_emotion(const frames::Request& request, bool prepare) {
  TRY(make_room_for_emotion());
  const auto paths = prepare ? TRY(request.decode<frames::request::PrepareEmotion>()).paths
                             : TRY(request.decode<frames::request::LoadEmotion>()).paths;
  // Only a plain load for the same paths keeps the held classifier; a prepare loads again, since
  // its reply carries the preparation that load returns.
  if (!prepare && worker_.emotion && worker_.emotion->paths() == paths) {
    TRY(writer_.send(request.id(), frames::response::EmotionLoaded{}));
    return true;
  }
  // The old classifier goes before the new one is read, so the worker does not hold two. If the
  // load then fails it holds none, and classify_emotion refuses until a later load succeeds.
  worker_.emotion.reset();
  // Between 1 and 8 threads: 3 usable cores give 3, 12 give 8.
  const int threads = static_cast<int>(std::clamp<std::int64_t>(worker_.hardware().usable_cores(), 1, 8));
  auto [classifier, preparation] = TRY(language::EmotionClassifier::load(paths, prepare, threads));
  worker_.emotion = std::move(classifier);
  if (!prepare) {
    TRY(writer_.send(request.id(), frames::response::EmotionLoaded{}));
    return true;
  }
  TRY(writer_.send(request.id(), frames::response::EmotionPrepared{preparation}));
  return true;
}

frames::Result<bool> Dispatcher::classify_emotion(const frames::Request& request) {
  if (!worker_.emotion) return frames::Failure::worker("Load the emotion model before analysis.");
  const auto batch = TRY(request.decode<frames::request::ClassifyEmotion>());
  const auto scores = TRY(worker_.emotion->classify(request.payload, batch.windows));
  TRY(writer_.send(request.id(), frames::response::EmotionResult{scores}));
  return true;
}

}  // namespace speech::engine
