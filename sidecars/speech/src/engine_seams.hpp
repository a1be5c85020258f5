// The engines the worker keeps in memory, seen only as far as residency needs them. Each model
// family provides these when it arrives; until then the worker holds none of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "knowledge_types.hpp"
#include "language_model.hpp"
#include "request_records.hpp"
#include "result.hpp"
#include "speaker_evidence.hpp"

namespace speech {

class SpeechEngines {
 public:
  virtual ~SpeechEngines() = default;
  virtual const WireModelPaths& paths() const = 0;
  // Loaded or prepared for transcription (not only for a dictation).
  virtual bool speech_resident() const = 0;
  virtual bool speaker_preparation_in_flight() const = 0;
  virtual void clear_vocabulary(bool keep_clinician_cache) = 0;
};

// The knowledge embedder or reranker: created once, loads its model on first use.
class KnowledgeModel {
 public:
  virtual ~KnowledgeModel() = default;
  virtual void unload() = 0;
};

// Texts into unit vectors; failures carry a KnowledgeFailure code.
class TextEmbedder : public KnowledgeModel {
 public:
  virtual Result<KnowledgeEmbeddingResult> embed(const KnowledgePaths&, const KnowledgeEmbeddingInput&,
                                                 std::stop_token cancel) = 0;
};

// Documents scored against a query; failures carry a KnowledgeRerankFailure code.
class RelevanceScorer : public KnowledgeModel {
 public:
  virtual Result<KnowledgeRerankResult> score(const KnowledgePaths&, const KnowledgeRerankInput&,
                                              std::stop_token cancel) = 0;
};

// The raw scores of one token window, one per emotion label in the model's label order.
using EmotionScores = std::array<float, 28>;

// The emotion classifier held from its load until the worker drops it.
class EmotionModel {
 public:
  virtual ~EmotionModel() = default;
  virtual const EmotionPaths& paths() const = 0;
  // `windows` token windows of 1,024 bytes each, scored in one batch; the scores in window order.
  virtual Result<std::vector<EmotionScores>> classify(std::span<const std::uint8_t> payload, std::int64_t windows) = 0;
};

class PendingTranscription {
 public:
  virtual ~PendingTranscription() = default;
};

class LiveSession {
 public:
  virtual ~LiveSession() = default;
  virtual void cancel() = 0;
};

class DictationSession {
 public:
  virtual ~DictationSession() = default;
  virtual Status cancel() = 0;
};

// The model runtime's memory: its cache of freed buffers and the memory models hold now.
class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;
  virtual void clear_freed_buffers() = 0;
  virtual std::uint64_t active_memory_bytes() = 0;
};

class SpeechEngineFactory {
 public:
  virtual ~SpeechEngineFactory() = default;
  // Creates engines for the paths without loading anything.
  virtual std::shared_ptr<SpeechEngines> create(const WireModelPaths&) = 0;
};

// Speaker evidence kept from the last live session for the next final transcription, for 60 s
// on the worker's clock (which counts suspend, so a machine asleep meanwhile lets it go).
class LiveEvidenceCache {
 public:
  static constexpr std::chrono::seconds kIdleTimeout{60};

  explicit LiveEvidenceCache(Clock& clock) : clock_(clock) {}
  bool empty() {
    expire();
    return !held_;
  }
  void store(std::optional<SpeakerEvidence> evidence = SpeakerEvidence{}) {
    clear();
    held_ = std::move(evidence);
    if (held_) expiry_ = clock_.now() + kIdleTimeout;
  }
  void clear() {
    held_.reset();
    expiry_.reset();
  }
  // The evidence, leaving the cache empty.
  std::optional<SpeakerEvidence> take() {
    expire();
    expiry_.reset();
    return std::exchange(held_, std::nullopt);
  }
  // When the kept evidence goes, for the main loop's wait.
  std::optional<std::chrono::nanoseconds> expiry() const { return expiry_; }
  void expire() {
    if (expiry_ && clock_.now() >= *expiry_) clear();
  }

 private:
  Clock& clock_;
  std::optional<SpeakerEvidence> held_;
  std::optional<std::chrono::nanoseconds> expiry_;
};

}  // namespace speech
