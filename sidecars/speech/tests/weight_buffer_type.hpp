// The buffer type the worker's loaders would put a weight in: the first of the CPU device's extra
// types (the repacked layouts) that supports its product with `rows` rows, else the plain CPU
// buffer. The loaders leave this choice to ggml, so tests and benches that build one product by
// hand ask ggml the same question here.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace speech::testing {

// The same on a given CPU variant's device.
inline ggml_backend_buffer_type_t weight_buffer_type(ggml_backend_dev_t device, ggml_tensor* w, std::int64_t rows) {
  auto* extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(device), "ggml_backend_dev_get_extra_bufts"));
  for (ggml_backend_buffer_type_t* it = extra ? extra(device) : nullptr; it && *it; ++it) {
    ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* scratch = ggml_init(params);
    ggml_tensor* product = ggml_mul_mat(scratch, w, ggml_new_tensor_2d(scratch, GGML_TYPE_F32, w->ne[0], rows));
    w->buffer = ggml_backend_buft_alloc_buffer(*it, 0);
    const bool supported = ggml_backend_dev_supports_op(device, product);
    ggml_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    ggml_free(scratch);
    if (supported) return *it;
  }
  return ggml_backend_cpu_buffer_type();
}

inline ggml_backend_buffer_type_t weight_buffer_type(ggml_tensor* w, std::int64_t rows) {
  return weight_buffer_type(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), w, rows);
}

}  // namespace speech::testing
