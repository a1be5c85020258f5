/*
 * Loads the pipeline and the keyword models on first demand and serves the kept pointers
 * afterwards; a failed load returns before anything is stored or counted, so the next call tries
 * again.
 */
#include "vocabulary/final_vocabulary.hpp"

#include "frames/reply_records.hpp"

namespace speech::vocabulary {

nlohmann::ordered_json encode(const VocabularyMeasurement& m) { return frames::body_of(m); }

frames::Result<std::shared_ptr<FinalVocabulary>> VocabularyResources::pipeline() {
  if (pipeline_) return pipeline_;
  pipeline_ = TRY(load_pipeline_());
  ++pipeline_loads_;
  return pipeline_;
}

frames::Result<std::shared_ptr<recognition::KeywordModel>> VocabularyResources::models() {
  if (models_) return models_;
  models_ = TRY(load_models_());
  ++model_loads_;
  return models_;
}

void VocabularyResources::clear() {
  // Another holder can keep the pipeline alive past the reset, so its cache is dropped explicitly.
  if (pipeline_) pipeline_->clear_clinician_cache();
  pipeline_.reset();
  models_.reset();
}

}  // namespace speech::vocabulary
