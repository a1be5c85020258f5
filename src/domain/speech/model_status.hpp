// The on-device models as the page sees them: which capabilities are ready, the state of the
// model set, and each model's description. Also the reply of choosing an audio file.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/speech/engine_work.hpp"

namespace talvorin::domain::speech {

// Independent flags, all false until set. A new ModelCapability needs a flag here, a case in has()
// and a key in to_json().
struct ModelCapabilities {
  bool transcription = false;
  bool mood_analysis = false;
  bool summary = false;
  bool search_and_learning = false;
  bool voice_recognition = false;

  bool has(ModelCapability capability) const;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
  nlohmann::ordered_json to_json() const;
};

// Holds no data, so two values are always equal and comparing states comes down to which
// alternative is held.
struct ModelChecking {
  friend bool operator==(const ModelChecking&, const ModelChecking&) = default;
};
struct ModelUnsupported {
  std::string reason;
  friend bool operator==(const ModelUnsupported&, const ModelUnsupported&) = default;
};
// Has the same fields as ModelPaused, and the encoder relies on that to handle both in one branch.
// The separate types are what tell the two states apart.
struct ModelDownloading {
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const ModelDownloading&, const ModelDownloading&) = default;
};
struct ModelPaused {
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const ModelPaused&, const ModelPaused&) = default;
};
struct ModelPreparing {
  friend bool operator==(const ModelPreparing&, const ModelPreparing&) = default;
};
struct ModelReady {
  friend bool operator==(const ModelReady&, const ModelReady&) = default;
};
// `retryable` starts false, so whoever reports a failure must opt in to a retry.
struct ModelFailed {
  std::string message;
  bool retryable = false;
  friend bool operator==(const ModelFailed&, const ModelFailed&) = default;
};

// Tagged by `kind`, in this declaration order.
using ModelState = std::variant<ModelChecking, ModelUnsupported, ModelDownloading, ModelPaused, ModelPreparing,
                                ModelReady, ModelFailed>;
// A free function because ModelState is an alias of std::variant and cannot have members of its
// own.
nlohmann::ordered_json to_json(const ModelState& state);

struct ModelInfo {
  std::string id;
  std::string name;
  std::string repo_id;
  std::string revision;
  std::string license;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
  nlohmann::ordered_json to_json() const;
};

// Equality covers every field, including the order of `models`, so the same models listed in
// another order make a different status.
struct ModelStatus {
  ModelCapabilities capabilities;
  ModelState state = ModelChecking{};
  // Stored on its own; the encoder does not add it up from the models or take it from the state.
  std::uint64_t total_bytes = 0;
  std::vector<ModelInfo> models;
  friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
  nlohmann::ordered_json to_json() const;
};

struct PickedAudioInfo {
  std::string token;
  std::string name;
  std::uint64_t size_bytes = 0;
  // Whole seconds only; a fraction cannot be represented.
  std::uint32_t duration_seconds = 0;
  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::speech
