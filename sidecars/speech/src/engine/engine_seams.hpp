// The engines the worker keeps in memory, seen only as far as residency needs them. Each model
// family provides these when it arrives; until then the worker holds none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "frames/clock.hpp"
#include "frames/knowledge_types.hpp"
#include "frames/request_records.hpp"
#include "frames/result.hpp"
#include "language/emotion_seams.hpp"
#include "language/knowledge_seams.hpp"
#include "language/language_model.hpp"
#include "speaker/speaker_evidence.hpp"
#include "streaming/dictation_session.hpp"

namespace speech::engine {

class SpeechEngines {
 public:
  virtual ~SpeechEngines() = default;
  virtual const frames::ModelPaths& paths() const = 0;
  // Loaded or prepared for transcription (not only for a dictation).
  virtual bool speech_resident() const = 0;
  virtual bool speaker_preparation_in_flight() const = 0;
  virtual void clear_vocabulary(bool keep_clinician_cache) = 0;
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
  virtual std::shared_ptr<SpeechEngines> create(const frames::ModelPaths&) = 0;
};

// Speaker evidence kept from the last live session for the next final transcription, for 60 s
// on the worker's clock (which counts suspend, so a machine asleep meanwhile lets it go).
class LiveEvidenceCache {
 public:
  static constexpr std::chrono::seconds kIdleTimeout{60};

  explicit LiveEvidenceCache(frames::Clock& clock) : clock_(clock) {}
  bool empty() {
    expire();
    return !held_;
  }
  void store(std::optional<speaker::SpeakerEvidence> evidence = speaker::SpeakerEvidence{}) {
    clear();
    held_ = std::move(evidence);
    if (held_) expiry_ = clock_.now() + kIdleTimeout;
  }
  void clear() {
    held_.reset();
    expiry_.reset();
  }
  // The evidence, leaving the cache empty.
  std::optional<speaker::SpeakerEvidence> take() {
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
  frames::Clock& clock_;
  std::optional<speaker::SpeakerEvidence> held_;
  std::optional<std::chrono::nanoseconds> expiry_;
};

}  // namespace speech::engine
