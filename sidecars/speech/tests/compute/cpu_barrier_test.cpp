// ggml's threads meet at a barrier after every step of a graph, spinning a moment and then
// sleeping until the last one arrives. A long chain of dependent steps on more threads than the
// process may run on (so threads are held off their cores and the waits run long enough to sleep)
// must still give every step's result: a step started before the one it reads would lose an
// addition, a sleeper never woken would hang the test. On a kept pool, on fewer of its threads
// than it has (as a busy machine's decode calls run), and on the threads ggml starts per graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "frames/allowed_processors.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace speech::compute {
namespace {

constexpr int kSteps = 400;

struct Chain {
  Chain() {
    ggml_init_params params{(kSteps + 8) * ggml_tensor_overhead() + ggml_graph_overhead_custom(kSteps + 8, false),
                            nullptr, true};
    context = ggml_init(params);
    start = ggml_new_tensor_1d(context, GGML_TYPE_F32, 4096);
    one = ggml_new_tensor_1d(context, GGML_TYPE_F32, 4096);
    ggml_tensor* x = start;
    for (int i = 0; i < kSteps; ++i) x = ggml_add(context, x, one);
    result = x;
    graph = ggml_new_graph_custom(context, kSteps + 8, false);
    ggml_build_forward_expand(graph, result);
    buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());
    const std::vector<float> zeros(4096, 0.0F), ones(4096, 1.0F);
    ggml_backend_tensor_set(start, zeros.data(), 0, ggml_nbytes(start));
    ggml_backend_tensor_set(one, ones.data(), 0, ggml_nbytes(one));
  }
  ~Chain() {
    ggml_backend_buffer_free(buffer);
    ggml_free(context);
  }
  // Every value of the last step, which is kSteps when no step was skipped or raced.
  std::vector<float> values() const {
    std::vector<float> out(4096);
    ggml_backend_tensor_get(result, out.data(), 0, ggml_nbytes(result));
    return out;
  }
  ggml_context* context = nullptr;
  ggml_tensor *start = nullptr, *one = nullptr, *result = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

void expect_every_step(const Chain& chain, const char* where) {
  const auto got = chain.values();
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], float(kSteps)) << where << ", value " << i;
  }
}

TEST(CpuBarrier, EveryStepSeesTheOneBeforeOnMoreThreadsThanCores) {
  ASSERT_TRUE(load_cpu_backend());
  const int threads = std::max(4, 4 * frames::allowed_processors());
  Chain chain;
  ggml_backend_t backend = new_cpu_backend(threads).value();
  ggml_threadpool* pool = new_threadpool(threads);
  ASSERT_NE(pool, nullptr);
  using SetPool = void (*)(ggml_backend_t, ggml_threadpool*);
  using SetThreads = void (*)(ggml_backend_t, int);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
  auto set_pool = reinterpret_cast<SetPool>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
  auto set_threads = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  ASSERT_NE(set_pool, nullptr);
  ASSERT_NE(set_threads, nullptr);

  // The threads ggml starts and joins for each graph.
  ASSERT_EQ(ggml_backend_graph_compute(backend, chain.graph), GGML_STATUS_SUCCESS);
  expect_every_step(chain, "threads per graph");

  // A kept pool, graph after graph (its threads poll, then sleep between them), on all of its
  // threads and then on fewer, as a decode call on a busy machine asks.
  set_pool(backend, pool);
  for (const int used : {threads, threads, 3, threads - 1, 1, threads}) {
    set_threads(backend, used);
    ASSERT_EQ(ggml_backend_graph_compute(backend, chain.graph), GGML_STATUS_SUCCESS);
    expect_every_step(chain, "kept pool");
  }
  ggml_backend_free(backend);
  free_threadpool(pool);
}

}  // namespace
}  // namespace speech::compute
