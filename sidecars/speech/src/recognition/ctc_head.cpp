/*
 * Builds a small ggml graph on every call, runs it on a CPU backend created for that call, and
 * finishes the rows on the host. The context allocates tensor data itself, so the encoder rows are
 * copied in before the graph runs and the scores are copied out before the context goes. The stop
 * token is checked ahead of the work, polled while the graph computes, and checked again
 * afterwards.
 */
#include "recognition/ctc_head.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "compute/cpu_backend.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace speech::recognition::ctc {
namespace {

// `data` is the address of the caller's own token, which must outlive the compute; returning true
// makes the backend give up.
bool head_stopped(void* data) { return static_cast<std::stop_token*>(data)->stop_requested(); }

// Rows of scores to log-probabilities, in place.
void normalise(std::vector<float>& rows, std::int64_t width) {
  for (std::size_t start = 0; start < rows.size(); start += static_cast<std::size_t>(width)) {
    const auto row = std::span(rows).subspan(start, static_cast<std::size_t>(width));
    // Taking out the largest score first makes its term exp(0) = 1, so the sum is at least 1 and
    // cannot overflow. For scores 1000 and 1000 the sum is 2, the shift 1000.693, and both become
    // -0.693.
    const double top = *std::ranges::max_element(row);
    double sum = 0;
    for (float v : row) sum += std::exp(static_cast<double>(v) - top);
    const double shift = top + std::log(sum);
    for (float& v : row) v = static_cast<float>(static_cast<double>(v) - shift);
  }
}

}  // namespace

CtcHead::CtcHead(std::shared_ptr<const ModelFile> model, int threads)
    : model_(std::move(model)), threads_(std::max(1, threads)) {}

frames::Result<std::vector<float>> CtcHead::log_probs(std::span<const float> encoder, std::int64_t frames,
                                                      std::stop_token cancel) const {
  const std::int64_t width = model_->settings().width;
  const std::int64_t classes = model_->classes();
  // The copy into the input tensor relies on this exact size.
  if (frames < 0 || static_cast<std::int64_t>(encoder.size()) != frames * width)
    return frames::Failure::runtime("vocabulary model: the encoder output is not " + std::to_string(frames) +
                                    " rows of " + std::to_string(width));
  if (frames == 0) return std::vector<float>{};
  if (cancel.stop_requested()) return frames::Failure::cancellation();

  // Input, scores and the bias sum, plus the graph's bookkeeping.
  const std::size_t values = static_cast<std::size_t>(frames * (width + 2 * classes));
  ggml_init_params params{values * sizeof(float) + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + 1024, nullptr,
                          false};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
  if (!ctx) return frames::Failure::runtime("vocabulary model: no memory for the output layer");
  ggml_tensor* weight = model_->tensor("ctc_decoder.decoder_layers.0.weight");
  ggml_tensor* bias = model_->tensor("ctc_decoder.decoder_layers.0.bias");
  ggml_tensor* input = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, frames);
  std::ranges::copy(encoder, static_cast<float*>(input->data));
  // Drops the kernel dimension: [1, width, classes] becomes [width, classes]. Multiplied with
  // [width, frames] it gives [classes, frames], and the bias repeats over the frames. The reshape
  // is a view, so the size estimate counts no values for it.
  ggml_tensor* matrix = ggml_reshape_2d(ctx.get(), weight, width, classes);
  ggml_tensor* scores = ggml_add(ctx.get(), ggml_mul_mat(ctx.get(), matrix, input), bias);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, scores);

  // The tensors live in this context's memory, which the CPU backend computes on in place.
  std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)> backend(TRY(compute::new_cpu_backend(threads_)),
                                                                      ggml_backend_free);
  compute::set_abort_callback(backend.get(), head_stopped, &cancel);
  const auto status = ggml_backend_graph_compute(backend.get(), graph);
  // Comes before the status check because an aborted compute does not report success and would
  // otherwise read as a failed layer.
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  if (status != GGML_STATUS_SUCCESS) return frames::Failure::runtime("vocabulary model: the output layer failed");

  const auto* out = static_cast<const float*>(scores->data);
  std::vector<float> rows(out, out + frames * classes);
  normalise(rows, classes);
  return rows;
}

}  // namespace speech::recognition::ctc
