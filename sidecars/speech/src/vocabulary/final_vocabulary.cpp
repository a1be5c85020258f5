#include "vocabulary/final_vocabulary.hpp"

namespace speech::vocabulary {

nlohmann::ordered_json encode(const VocabularyMeasurement& m) {
  return {{"preparationMs", m.preparation_ms},
          {"lookupMs", m.lookup_ms},
          {"ctcMs", m.ctc_ms},
          {"ctcLoadMs", m.ctc_load_ms},
          {"scoringMs", m.scoring_ms},
          {"tokenizerLoads", m.tokenizer_loads},
          {"ctcModelLoads", m.ctc_model_loads},
          {"ctcComputations", m.ctc_computations},
          {"ctcAudioSeconds", m.ctc_audio_seconds},
          {"ctcEncodedSeconds", m.ctc_encoded_seconds},
          {"ctcAudioFraction", m.ctc_audio_fraction}};
}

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
  if (pipeline_) pipeline_->clear_clinician_cache();
  pipeline_.reset();
  models_.reset();
}

}  // namespace speech::vocabulary
