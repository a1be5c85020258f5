// The speaker-embedding network, CAM++, as a ggml graph on the CPU: a 2-D residual front end over
// the filterbank, a strided TDNN layer, three densely connected TDNN blocks with context-aware
// masking and their transitions, statistics pooling (mean and standard deviation over time), a
// 192-value projection with its batch norm, and L2 normalisation, so every vector leaves the
// graph at unit length.
//
// The weights come from a GGUF file that keeps the upstream module names
// ("head.layer1.0.conv1.weight", "xvector.block2.tdnnd7.cam_layer.linear2.bias", ...) with each
// tensor's row-major shape written out as its dimensions; standard ggml dimension order is read
// too. Batch norms are folded into a per-channel scale and shift at load.
//
// A model is immutable after `load`; `embed` runs one span at a time per model (it owns the
// graph's scratch memory), so one thread at a time uses a model.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "result.hpp"

namespace speech::speaker {

inline constexpr std::size_t kEmbeddingSize = 192;

class SpeakerModel {
 public:
  // A runtime failure naming the first defect: unreadable file, missing tensor, wrong shape or type.
  static Result<std::unique_ptr<SpeakerModel>> load(const std::filesystem::path& file, int threads);
  ~SpeakerModel();
  SpeakerModel(const SpeakerModel&) = delete;
  SpeakerModel& operator=(const SpeakerModel&) = delete;

  // The unit-length vector of a span of 16 kHz samples (at least one second); the cancellation
  // failure when `cancel` fires during the computation.
  Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token cancel = {});

  struct Weights;

 private:
  SpeakerModel();
  std::unique_ptr<Weights> weights_;
};

}  // namespace speech::speaker
