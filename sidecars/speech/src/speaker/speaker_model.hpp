// The speaker-embedding network, CAM++, as a ggml graph on the CPU: a 2-D residual front end over
// the filterbank, a strided TDNN layer, three densely connected TDNN blocks with context-aware
// masking and their transitions, statistics pooling (mean and standard deviation over time), a
// 192-value projection with its batch norm, and L2 normalisation, so every vector leaves the
// graph at unit length. The reference network ends before that normalisation; it is ours because
// the voice requests accept only unit vectors from the model, and it leaves cosine comparisons as
// they were.
//
// The weights come from the hosted GGUF file, which names its architecture under
// `vokra.model.arch` ("campplus"; a file naming another, or none, is refused) and keeps the
// upstream module names ("head.layer1.0.conv1.weight", "xvector.block2.tdnnd7.cam_layer.linear2.bias",
// ...) with each tensor's row-major shape written out as its dimensions; standard ggml dimension
// order is read too. Batch norms are folded into a per-channel scale and shift at load.
//
// Spans of equal length are embedded together, up to `kEmbeddingBatch` in one graph: their
// filterbanks stacked along a batch axis, every layer, pooling and normalisation per span, so a
// span's vector is the one it gets alone (within float rounding). A lone graph runs on all the
// model's threads; several graphs run side by side on the model's lanes, one thread each, so under a loaded machine
// no thread spins at every operation waiting for the others. Convolutions gather each output
// position's taps into a row and make one matrix product; the products run on weights packed at
// load (`packed_product.hpp`) where the processor allows. A dense block's features grow in one
// buffer that each layer reads as a view and appends to, instead of a concatenation per layer.
//
// A model is immutable after `load`; its calls own the graphs' scratch memory, so one thread at a
// time uses a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "compute/graph_operations.hpp"
#include "frames/result.hpp"

namespace speech::speaker {

inline constexpr std::size_t kEmbeddingSize = 192;
// Spans per graph: the small products of the later layers run wider; about 40 MB of work memory
// per thread for 1.5 s spans.
inline constexpr std::size_t kEmbeddingBatch = 4;

class SpeakerModel {
 public:
  // A runtime failure naming the first defect: unreadable file, missing tensor, wrong shape or type.
  // `threads` run a lone graph together; `lanes` (0: as many as `threads`) graphs run side by side.
  static frames::Result<std::unique_ptr<SpeakerModel>> load(const std::filesystem::path& file, int threads,
                                                            int lanes = 0);
  ~SpeakerModel();
  SpeakerModel(const SpeakerModel&) = delete;
  SpeakerModel& operator=(const SpeakerModel&) = delete;

  // The unit-length vector of a span of 16 kHz samples (at least one second); the cancellation
  // failure when `cancel` fires during the computation.
  frames::Result<std::vector<float>> embed(std::span<const float> samples, std::stop_token cancel = {});

  // The vectors of several spans in order, each as `embed` gives it; runs of equal length share a
  // graph. The first failure, or the cancellation failure.
  frames::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::span<const float>> spans,
                                                              std::stop_token cancel = {});

  // What the network computes for one span of `samples` 16 kHz samples, counted from the graph it
  // builds for a batch of such spans (`compute/graph_operations.hpp`), per span. Nothing is computed.
  frames::Result<compute::GraphOperations> operations(std::size_t samples) const;

  int threads() const;
  int lanes() const;

  // Internal: the weights, a graph's thread lane, and what stops a graph.
  struct Weights;
  struct Lane;
  struct Abort;

 private:
  SpeakerModel();
  // One graph over spans of `frames` filterbank frames each, stacked in `features`, on `lane`.
  frames::Result<std::vector<std::vector<float>>> compute(std::span<const float> features, std::int64_t frames,
                                                          const Abort& abort, Lane& lane);
  std::unique_ptr<Weights> weights_;
};

}  // namespace speech::speaker
