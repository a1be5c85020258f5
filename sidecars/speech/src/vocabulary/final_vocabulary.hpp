// The approved-vocabulary stage of a final transcription, as the engine holder sees it: the
// pipeline that prepares a snapshot and rescores a transcript's words against it, its
// measurement, and the resources that keep the pipeline and the keyword models loaded between
// requests. The pipeline itself is provided by the vocabulary code through a factory.
// Thread safety: main thread only, one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/recognition_seams.hpp"
#include "recognition/word_timing.hpp"
#include "vocabulary/vocabulary_context.hpp"

namespace speech::vocabulary {

// The measurement of the transcribeResult reply (protocol/transcription.hpp).
using frames::VocabularyMeasurement;

nlohmann::ordered_json encode(const VocabularyMeasurement&);

// Returns the keyword (CTC) models, loading them on first use.
using KeywordModelProvider = std::function<frames::Result<std::shared_ptr<recognition::KeywordModel>>()>;

class FinalVocabulary {
 public:
  virtual ~FinalVocabulary() = default;
  // Prepares (or finds cached) the snapshot's per-term work; zeroes the measurement first.
  virtual frames::Status prepare(const VocabularyContext&) = 0;
  virtual frames::Result<std::vector<recognition::WireWord>> rescore(const VocabularyContext&,
                                                                     std::vector<recognition::WireWord> words,
                                                                     std::span<const recognition::TokenTiming> tokens,
                                                                     std::span<const float> samples,
                                                                     const KeywordModelProvider& models) = 0;
  virtual VocabularyMeasurement& measurement() = 0;
  // Drops the per-snapshot cache.
  virtual void clear_clinician_cache() = 0;
};

// Wraps the keyword model's tokenizer in a pipeline.
using FinalVocabularyFactory =
    std::function<std::shared_ptr<FinalVocabulary>(std::shared_ptr<recognition::KeywordModel> tokenizer)>;

// The loaded pipeline and keyword models; each loads on first use and stays until clear.
class VocabularyResources {
 public:
  using PipelineLoader = std::function<frames::Result<std::shared_ptr<FinalVocabulary>>()>;
  using ModelLoader = std::function<frames::Result<std::shared_ptr<recognition::KeywordModel>>()>;

  VocabularyResources(PipelineLoader load_pipeline, ModelLoader load_models)
      : load_pipeline_(std::move(load_pipeline)), load_models_(std::move(load_models)) {}

  frames::Result<std::shared_ptr<FinalVocabulary>> pipeline();
  frames::Result<std::shared_ptr<recognition::KeywordModel>> models();
  void clear();
  const std::shared_ptr<FinalVocabulary>& cached_pipeline() const { return pipeline_; }
  std::int64_t pipeline_loads() const { return pipeline_loads_; }
  std::int64_t model_loads() const { return model_loads_; }

 private:
  PipelineLoader load_pipeline_;
  ModelLoader load_models_;
  std::shared_ptr<FinalVocabulary> pipeline_;
  std::shared_ptr<recognition::KeywordModel> models_;
  std::int64_t pipeline_loads_ = 0;
  std::int64_t model_loads_ = 0;
};

}  // namespace speech::vocabulary
