// Q8_0 and Q4_K matrix products in the weight layout the loaded CPU variant prefers (repacked where
// it has a kernel for them, as the recogniser's and the language model's loaders choose) give the
// products of the plain layout: on the shapes of a layer and on the edges of the kernels' tiles
// (rows not a multiple of the tile, a single row, one block of width), the two agree far closer
// than either agrees with the float product, whose distance is the format's own error. With AMX's
// bf16 tiles, Q8_0 products are instead the products of the weights and the activations rounded to
// bf16, as closely, and no farther from the float product than the plain layout's: rows in the tiles,
// single rows by vectors, so that a row's product does not depend on the rows beside it. The
// activations of a K-quant product are quantised to the format's own bytes. Float products are their
// sums to float rounding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "sidecars/speech/tests/weight_buffer_type.hpp"

namespace speech::compute {
namespace {

namespace fs = std::filesystem;

struct Shape {
  std::int64_t k, n, m;  // a k x n weight matrix times m rows of k values
  int threads = 2;
};

struct Product {
  std::vector<float> values;
  std::string buffer_type;
};

// Changes a matrix's bytes after quantising, for values ggml's own quantiser never writes.
using QuantEdit = std::function<void(ggml_type, std::vector<std::uint8_t>&)>;

// A CPU variant's device; nullptr: the variant the worker loads.
ggml_backend_t start_backend(ggml_backend_dev_t device, int threads) {
  if (device == nullptr) return new_cpu_backend(threads).value();
  ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(device), "ggml_backend_set_n_threads"));
  if (backend != nullptr && set_threads != nullptr) set_threads(backend, threads);
  return backend;
}

// weights (n rows of k) times x (m rows of k), computed on the shape's threads with the weights in
// each of `types` in the preferred buffer or the plain CPU one: one product per type, in that order in
// one graph, so the same threads run them one after another; on `device`'s variant if given.
std::vector<Product> multiply_each(const Shape& shape, const std::vector<ggml_type>& types, bool preferred,
                                   const std::vector<float>& weights, const std::vector<float>& x,
                                   const QuantEdit& edit = {}, ggml_backend_dev_t device = nullptr) {
  ggml_init_params params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  std::vector<ggml_context*> weight_contexts;
  std::vector<ggml_backend_buffer_t> weight_buffers;
  std::vector<Product> products;
  ggml_context* data_context = ggml_init(params);
  ggml_tensor* input = ggml_new_tensor_2d(data_context, GGML_TYPE_F32, shape.k, shape.m);
  ggml_cgraph* graph = ggml_new_graph(data_context);
  std::vector<ggml_tensor*> outs;
  for (const ggml_type type : types) {
    ggml_context* weight_context = weight_contexts.emplace_back(ggml_init(params));
    ggml_tensor* w = ggml_new_tensor_2d(weight_context, type, shape.k, shape.n);
    ggml_backend_buffer_type_t buffer_type = !preferred ? ggml_backend_cpu_buffer_type()
                                             : device   ? testing::weight_buffer_type(device, w, shape.m)
                                                        : testing::weight_buffer_type(w, shape.m);
    weight_buffers.push_back(ggml_backend_alloc_ctx_tensors_from_buft(weight_context, buffer_type));
    std::vector<std::uint8_t> bytes(ggml_nbytes(w));
    if (type == GGML_TYPE_F32)
      std::memcpy(bytes.data(), weights.data(), bytes.size());
    else
      ggml_quantize_chunk(type, weights.data(), bytes.data(), 0, shape.n, shape.k, nullptr);
    if (edit) edit(type, bytes);
    ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
    outs.push_back(ggml_mul_mat(data_context, w, input));
    ggml_build_forward_expand(graph, outs.back());
    products.push_back({std::vector<float>(std::size_t(shape.n * shape.m)), ggml_backend_buft_name(buffer_type)});
  }
  ggml_backend_buffer_t data_buffer =
      ggml_backend_alloc_ctx_tensors_from_buft(data_context, ggml_backend_cpu_buffer_type());
  ggml_backend_tensor_set(input, x.data(), 0, x.size() * sizeof(float));
  ggml_backend_t backend = start_backend(device, shape.threads);
  EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    ggml_backend_tensor_get(outs[i], products[i].values.data(), 0, products[i].values.size() * sizeof(float));
  }
  ggml_backend_free(backend);
  ggml_backend_buffer_free(data_buffer);
  for (ggml_backend_buffer_t buffer : weight_buffers) ggml_backend_buffer_free(buffer);
  ggml_free(data_context);
  for (ggml_context* context : weight_contexts) ggml_free(context);
  return products;
}

Product multiply(const Shape& shape, ggml_type type, bool preferred, const std::vector<float>& weights,
                 const std::vector<float>& x, const QuantEdit& edit = {}, ggml_backend_dev_t device = nullptr) {
  return multiply_each(shape, {type}, preferred, weights, x, edit, device).front();
}

// A float rounded to the nearest bf16 (8 significant bits), ties to even, as the processor rounds.
float bf16(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  bits = (bits + 0x7FFFU + ((bits >> 16) & 1U)) & 0xFFFF0000U;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Q8_0 products in AMX run in bf16 where the processor has AMX-BF16.
bool in_bf16(ggml_type type, const Product& preferred) {
  return type == GGML_TYPE_Q8_0 && preferred.buffer_type == "AMX" && __builtin_cpu_supports("amx-bf16") != 0;
}

// Weights of a layer's scale (0.03) and activations of one, from `seed`.
struct Inputs {
  std::vector<float> weights, x;
};

Inputs layer_inputs(const Shape& shape, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0, 1);
  Inputs in{std::vector<float>(std::size_t(shape.k * shape.n)), std::vector<float>(std::size_t(shape.k * shape.m))};
  for (auto& v : in.weights) v = 0.03F * normal(random);
  for (auto& v : in.x) v = normal(random);
  return in;
}

double max_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, double(std::fabs(a[i] - b[i])));
  return d;
}

// The Q8_0 weights as their quants times their scales, then both sides rounded to bf16, multiplied in
// floats: what a product in bf16 tiles computes, but for the order of its float sums.
Product bf16_product(const Shape& shape, const std::vector<float>& weights, const std::vector<float>& x) {
  std::vector<std::uint8_t> bytes(ggml_row_size(GGML_TYPE_Q8_0, shape.k) * std::size_t(shape.n));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, weights.data(), bytes.data(), 0, shape.n, shape.k, nullptr);
  std::vector<float> w(weights.size()), rounded_x(x.size());
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(bytes.data(), w.data(), std::int64_t(w.size()));
  std::transform(w.begin(), w.end(), w.begin(), bf16);
  std::transform(x.begin(), x.end(), rounded_x.begin(), bf16);
  return multiply(shape, GGML_TYPE_F32, false, w, rounded_x);
}

// Products of `type` in the preferred layout against the plain one, and both against the float
// product; on haswell every shape is repacked.
void expect_preferred_matches_plain(ggml_type type, const std::vector<Shape>& shapes) {
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(ggml_type_name(type)) + " " + std::to_string(shape.k) + "x" + std::to_string(shape.n) +
                 "x" + std::to_string(shape.m) + " on " + std::to_string(shape.threads) + " threads");
    const auto [weights, x] = layer_inputs(shape, std::uint32_t(shape.k * 7 + shape.n + shape.m));

    const Product exact = multiply(shape, GGML_TYPE_F32, false, weights, x);
    const Product plain = multiply(shape, type, false, weights, x);
    const Product preferred = multiply(shape, type, true, weights, x);
    const double format_error = max_distance(plain.values, exact.values);
    EXPECT_GT(format_error, 0.0);
    if (in_bf16(type, preferred)) {
      EXPECT_LT(max_distance(preferred.values, bf16_product(shape, weights, x).values), format_error / 50)
          << "in bf16, the format's own error " << format_error;
      EXPECT_LE(max_distance(preferred.values, exact.values), format_error);
    } else {
      // The kernels differ only in the order their exact integer block sums are added in floats.
      EXPECT_LT(max_distance(preferred.values, plain.values), format_error / 50)
          << "in " << preferred.buffer_type << ", the format's own error " << format_error;
    }
    // AVX2 without AVX-512 runs them repacked; the product is then that layout's kernel.
    if (cpu_variant() == "haswell") {
      EXPECT_EQ(preferred.buffer_type, "CPU_REPACK");
    }
  }
}

TEST(CpuProducts, Q8_0InThePreferredLayoutMatchesThePlainLayout) {
  ASSERT_TRUE(load_cpu_backend());
  expect_preferred_matches_plain(GGML_TYPE_Q8_0,
                                 {
                                     {1024, 4096, 375},  // the encoder's feed-forward matrix over a window
                                     {4096, 1024, 375},  // and back
                                     {1024, 1024, 749},  // the positional projection
                                     {32, 8, 4},         // one block of width, one tile
                                     {2080, 8, 12},      // eight rows and four, over a run of 64 blocks and one more
                                     {2080, 16, 47},     // sixteen rows twice, then twelve and three left over
                                     {64, 8, 24},        // sixteen rows, then eight
                                     {64, 12, 5},        // four rows in the tile, one left over
                                     {256, 16, 3},       // rows for the single-row kernel only, three at once
                                     {256, 16, 2},       // and two
                                     {96, 20, 1},        // one row
                                     // the edges of AMX's 32 x 32 blocks
                                     {32, 32, 40},   // one block of width, then eight rows in the first tile
                                     {64, 64, 17},   // two blocks of width, one row in the second tile
                                     {1024, 64, 5},  // five rows, one tile only
                                     {96, 32, 2},    // two rows, the fewest its tiles take
                                     // more blocks than threads, handed out a chunk at a time
                                     {1024, 1024, 100, 6},
                                     {1024, 512, 1, 5},
                                     // sixteen chunks a thread, rounded to whole column groups
                                     {1024, 1000, 30, 7},
                                     // on several threads, rows in slabs that fit in L2: the
                                     // feed-forward's way back above in seven, the last ending in the
                                     // three rows of the single-row kernel; here two, the last one row
                                     {28672, 8, 9, 2},
                                     // in bf16 tiles, rows in groups that stay in L2: three groups, the
                                     // last short; and one block of columns, whose weights the groups share
                                     {4096, 64, 300, 3},
                                     {4096, 32, 200},
                                     // or split by their values into parts over all the rows, summed
                                     // in C: the feed-forward's way back above takes four; two here, the
                                     // last a block shorter, over a part tile of rows
                                     {2144, 512, 250, 1},
                                 });
}

// The language model's layers: the sixteen-row tile, the four-row one and the single-row kernel;
// with AMX, super-blocks summed in the tiles, for up to sixteen tiles of rows at a time.
TEST(CpuProducts, Q4_KInThePreferredLayoutMatchesThePlainLayout) {
  ASSERT_TRUE(load_cpu_backend());
  expect_preferred_matches_plain(GGML_TYPE_Q4_K,
                                 {
                                     {1024, 3072, 64},  // a feed-forward matrix over part of a prompt step
                                     {2560, 64, 20},    // the shipped width: sixteen rows and four
                                     {256, 8, 16},      // one super-block, one column group
                                     {512, 16, 7},      // four rows, three left over
                                     {256, 24, 1},      // one row
                                     // more blocks than threads, handed out a chunk at a time
                                     {2560, 1024, 70, 5},
                                     {2560, 1024, 1, 5},
                                     {2560, 1000, 12, 7},  // sixteen chunks a thread, rounded to column groups
                                     // AMX's edges: one super-block of two rows, fewer units than
                                     // the two its sums wait behind
                                     {256, 32, 2},
                                     {768, 32, 17},       // three super-blocks, one row in the second tile
                                     {1024, 64, 258, 3},  // sixteen tiles of rows and one of two more
                                     {2560, 96, 512, 6},  // a prompt step at the shipped width
                                 });
}

// Weights at the top of each block's range and activations at the largest quant, one sign a row.
// Q4_K's sub-blocks each hold one smaller weight, their minimum; Q8_0's weights are 127 or -127 (two
// blocks in three negative, from column to column a block later), so every column's sums carry their
// negative weights' correction.
Inputs largest_inputs(ggml_type type, const Shape& shape) {
  Inputs in{std::vector<float>(std::size_t(shape.k * shape.n), 1.0F),
            std::vector<float>(std::size_t(shape.k * shape.m))};
  for (std::int64_t column = 0; column < shape.n; ++column) {
    for (std::int64_t i = 0; i < shape.k; ++i) {
      float& w = in.weights[std::size_t(column * shape.k + i)];
      if (type == GGML_TYPE_Q4_K && i % 32 == 0) w = 0.25F;
      if (type == GGML_TYPE_Q8_0 && (i / 32 + column) % 3 != 0) w = -1.0F;
    }
  }
  for (std::int64_t row = 0; row < shape.m; ++row)
    std::fill_n(in.x.begin() + row * shape.k, shape.k, row % 2 == 0 ? 1.0F : -1.0F);
  return in;
}

// Q8_0's -127 quants written as -128 in every other block, which other quantisers can write.
void quants_of_minus_128(ggml_type type, std::vector<std::uint8_t>& bytes) {
  if (type != GGML_TYPE_Q8_0) return;
  // A block is its f16 scale, then its quants.
  const std::size_t block_bytes = ggml_type_size(type);
  for (std::size_t at = 0; at < bytes.size(); at += 2 * block_bytes) {
    auto* quants = reinterpret_cast<std::int8_t*>(bytes.data() + at + sizeof(ggml_fp16_t));
    std::replace(quants, quants + ggml_blck_size(type), std::int8_t{-127}, std::int8_t{-128});
  }
}

// At the formats' largest values the sums a kernel adds in 16 bits are near their largest, and a lane
// that overflowed would be far off the plain layout's product.
TEST(CpuProducts, ProductsAtTheFormatsLargestValuesMatchThePlainLayout) {
  ASSERT_TRUE(load_cpu_backend());
  struct Case {
    ggml_type type;
    Shape shape;
    bool minus_128 = false;
  };
  const Case cases[] = {
      {GGML_TYPE_Q4_K, {2560, 64, 20, 2}},
      {GGML_TYPE_Q8_0, {2080, 64, 20, 2}},  // 65 blocks: a run of 64 and one more
      {GGML_TYPE_Q8_0, {1024, 64, 20, 1}},
      {GGML_TYPE_Q8_0, {1024, 64, 20, 1}, true},
  };
  for (const Case& c : cases) {
    const Shape& shape = c.shape;
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " on " + std::to_string(shape.threads) + " threads" +
                 (c.minus_128 ? ", quants of -128" : ""));
    const auto [weights, x] = largest_inputs(c.type, shape);
    const QuantEdit edit = c.minus_128 ? QuantEdit(quants_of_minus_128) : QuantEdit{};
    const Product plain = multiply(shape, c.type, false, weights, x, edit);
    const Product preferred = multiply(shape, c.type, true, weights, x, edit);
    if (in_bf16(c.type, preferred)) continue;  // bf16 tiles add no sums in 16 bits
    const double largest = std::fabs(*std::max_element(plain.values.begin(), plain.values.end(),
                                                       [](float a, float b) { return std::fabs(a) < std::fabs(b); }));
    // Q4_K's outputs come to nearly k; Q8_0's to about k / 3, two weights in three being negative.
    EXPECT_GT(largest, c.type == GGML_TYPE_Q4_K ? 2000.0 : double(shape.k) / 4);
    EXPECT_LT(max_distance(preferred.values, plain.values), largest * 1e-5) << "in " << preferred.buffer_type;
  }
}

// The CPU variants this processor runs, each loaded once for the program (the loaded one from the
// registry), and whether each was built with VNNI (AVX-512 VNNI or AVX-VNNI), by its own features.
struct Variant {
  std::string name;
  ggml_backend_dev_t device;
  bool vnni;    // AVX-512 VNNI or AVX-VNNI
  bool avx512;  // whose Q4_K products are the bundled AVX-512 kernel's
  bool amx;     // whose products go to the AMX tiles' buffer instead of the repacked layouts
};

bool built_with(ggml_backend_reg_t reg, std::initializer_list<const char*> names) {
  auto features = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
  for (const ggml_backend_feature* f = features ? features(reg) : nullptr; f && f->name; ++f)
    for (const char* name : names)
      if (std::strcmp(f->name, name) == 0 && std::strcmp(f->value, "1") == 0) return true;
  return false;
}

Variant variant_of(std::string name, ggml_backend_reg_t reg) {
  return {std::move(name), ggml_backend_reg_dev_get(reg, 0), built_with(reg, {"AVX512_VNNI", "AVX_VNNI"}),
          built_with(reg, {"AVX512"}), built_with(reg, {"AMX_INT8"})};
}

bool runs_here(const fs::path& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  auto score = reinterpret_cast<int (*)()>(dlsym(handle, "ggml_backend_score"));
  const bool runs = score != nullptr && score() > 0;
  dlclose(handle);
  return runs;
}

const std::vector<Variant>& runnable_variants() {
  static const std::vector<Variant> all = [] {
    std::vector<Variant> found;
    if (!load_cpu_backend()) return found;
    found.push_back(variant_of(cpu_variant(),
                               ggml_backend_dev_backend_reg(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))));
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || info.dli_fname == nullptr) return found;
    const std::string prefix = "libggml-cpu-", suffix = ".so";
    for (const auto& entry : fs::directory_iterator(fs::canonical(info.dli_fname).parent_path())) {
      const std::string file = entry.path().filename().string();
      if (!file.starts_with(prefix) || !file.ends_with(suffix)) continue;
      const std::string name = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
      if (name == found.front().name || !runs_here(entry.path())) continue;
      if (ggml_backend_reg_t reg = ggml_backend_load(entry.path().c_str())) found.push_back(variant_of(name, reg));
    }
    return found;
  }();
  return all;
}

// With VNNI the Q8_0 kernels, and with AVX-VNNI alone the Q4_K matrix product, take vpdpbusd for the
// AVX2 kernels' multiplies and additions: the same exact integer sums and the same float steps, so
// every such variant this processor runs gives the AVX2 variant's products bit for bit. On a layer's
// shapes on one and eight threads, the tiles' edges (column groups not a multiple of the passes', a
// run of 64 blocks and one more, rows left to the one-row kernel, one group of four), threads that
// split the columns unevenly, and the formats' largest values, Q8_0's with quants of -128, whose sums
// of weights are the correction's extremes.
TEST(CpuProducts, VnniVariantsGiveTheAvx2VariantsProductsBitForBit) {
  ASSERT_TRUE(load_cpu_backend());
  const auto& variants = runnable_variants();
  const auto avx2 =
      std::find_if(variants.begin(), variants.end(), [](const Variant& v) { return v.name == "haswell"; });
  if (avx2 == variants.end()) GTEST_SKIP() << "this processor does not run the AVX2 variant";
  std::vector<const Variant*> vnni;
  // A variant with AMX multiplies in its tiles, not in these kernels: the preferred layout's tests
  // check its products against the plain layout wherever the worker loads it.
  for (const Variant& v : variants)
    if (v.vnni && !v.amx) vnni.push_back(&v);
  if (vnni.empty()) GTEST_SKIP() << "this processor has neither AVX-512 VNNI nor AVX-VNNI";
  struct Case {
    ggml_type type;
    Shape shape;
    bool largest = false;
  };
  const Case cases[] = {
      // an encoder layer: the feed-forward matrix and back, the attention and positional projections,
      // the convolution's first pointwise layer and the decoder's recurrent step
      {GGML_TYPE_Q8_0, {1024, 4096, 375, 8}},
      {GGML_TYPE_Q8_0, {4096, 1024, 375, 1}},
      {GGML_TYPE_Q8_0, {4096, 1024, 375, 8}},
      {GGML_TYPE_Q8_0, {1024, 1024, 375, 1}},
      {GGML_TYPE_Q8_0, {1024, 1024, 749, 8}},
      {GGML_TYPE_Q8_0, {1024, 2048, 375, 3}},
      {GGML_TYPE_Q8_0, {640, 2560, 1, 1}},
      {GGML_TYPE_Q8_0, {640, 2560, 1, 8}},
      // five column groups over 65 blocks, rows 16 + 16 + 12 and three left over
      {GGML_TYPE_Q8_0, {2080, 20, 47, 1}},
      {GGML_TYPE_Q8_0, {2080, 12, 5, 2}},  // three groups, one row left over
      {GGML_TYPE_Q8_0, {64, 4, 24, 1}},    // one group
      {GGML_TYPE_Q8_0, {32, 8, 4, 1}},     // one block of width
      {GGML_TYPE_Q8_0, {256, 16, 2, 1}},   // two rows, the one-row kernel only
      {GGML_TYPE_Q8_0, {1024, 1000, 30, 7}},
      {GGML_TYPE_Q8_0, {28672, 8, 9, 2}},  // rows in slabs
      {GGML_TYPE_Q8_0, {2080, 68, 21, 2}, true},
      {GGML_TYPE_Q8_0, {1024, 20, 19, 1}, true},
      // the language model's layers: sixteen rows and four, rows left over, one super-block
      {GGML_TYPE_Q4_K, {1024, 3072, 64, 8}},
      {GGML_TYPE_Q4_K, {2560, 1024, 70, 5}},
      {GGML_TYPE_Q4_K, {2560, 64, 20, 1}},
      {GGML_TYPE_Q4_K, {512, 16, 7, 2}},
      {GGML_TYPE_Q4_K, {256, 8, 16, 1}},
      {GGML_TYPE_Q4_K, {2560, 64, 20, 2}, true},
  };
  for (const Case& c : cases) {
    const Shape& shape = c.shape;
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " " + std::to_string(shape.k) + "x" + std::to_string(shape.n) +
                 "x" + std::to_string(shape.m) + " on " + std::to_string(shape.threads) + " threads" +
                 (c.largest ? " at the largest values" : ""));
    const auto [weights, x] =
        c.largest ? largest_inputs(c.type, shape) : layer_inputs(shape, std::uint32_t(shape.k + shape.n));
    const QuantEdit edit = c.largest ? QuantEdit(quants_of_minus_128) : QuantEdit{};
    const Product want = multiply(shape, c.type, true, weights, x, edit, avx2->device);
    ASSERT_EQ(want.buffer_type, "CPU_REPACK");
    for (const Variant* v : vnni) {
      if (c.type == GGML_TYPE_Q4_K && v->avx512) continue;
      const Product got = multiply(shape, c.type, true, weights, x, edit, v->device);
      EXPECT_EQ(got.buffer_type, "CPU_REPACK") << "on " << v->name;
      ASSERT_EQ(got.values.size(), want.values.size());
      const auto differ = std::mismatch(want.values.begin(), want.values.end(), got.values.begin(),
                                        [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; });
      EXPECT_TRUE(differ.first == want.values.end())
          << "on " << v->name << ", output " << (differ.first - want.values.begin()) << ": " << *differ.second
          << " where the AVX2 kernel gives " << *differ.first;
    }
  }
}

// A row's Q8_0 product alone is its product among others, to float rounding: in bf16, rows in the
// tiles and a single row by vectors take the same products of pairs.
TEST(CpuProducts, AQ8_0RowsProductIsTheSameAloneAndAmongOthers) {
  ASSERT_TRUE(load_cpu_backend());
  const Shape among{1024, 512, 40, 3}, alone{1024, 512, 1, 3};
  const auto [weights, x] = layer_inputs(among, 9);
  const auto all = multiply(among, GGML_TYPE_Q8_0, true, weights, x);
  const auto first = multiply(alone, GGML_TYPE_Q8_0, true, weights, {x.begin(), x.begin() + among.k});
  const std::vector<float> first_of_all(all.values.begin(), all.values.begin() + among.n);
  EXPECT_LT(max_distance(first.values, first_of_all), 1e-5) << "in " << all.buffer_type;
}

// With AMX the Q4_K product loads tile shapes of its own; the Q8_0 product the same threads run next
// gives what it gives alone.
TEST(CpuProducts, AProductAfterAQ4_KProductIsItsOwn) {
  ASSERT_TRUE(load_cpu_backend());
  const Shape shape{512, 64, 40, 3};
  const auto [weights, x] = layer_inputs(shape, 5);
  const auto alone = multiply(shape, GGML_TYPE_Q8_0, true, weights, x);
  const auto after = multiply_each(shape, {GGML_TYPE_Q4_K, GGML_TYPE_Q8_0}, true, weights, x);
  EXPECT_EQ(after[1].buffer_type, alone.buffer_type);
  EXPECT_EQ(after[1].values, alone.values) << "in " << alone.buffer_type;
}

// Float products of every width the models use, against sums in double: a convolution's 9 taps and
// 16, attention's 128 per head and a window's frames, one chunk of the columns kernel's packing, one
// value past it and two chunks more; rows short of a tile of 16, a lone tile, two rows of
// activations, more threads than tiles (the columns are then split between them), and activations
// too many to stay in L2.
TEST(CpuProducts, FloatProductsAreTheirSumsOnEveryWidth) {
  const std::vector<Shape> shapes = {{9, 256, 96, 1},
                                     {16, 256, 100, 2},
                                     {128, 376, 375, 1},
                                     {128, 376, 375, 5},
                                     {368, 128, 375, 5},
                                     {512, 17, 3, 2},
                                     {1'100, 24, 5, 2},
                                     {513, 32, 6, 2},
                                     {128, 15, 2, 1},
                                     {128, 20, 50, 6},
                                     // activations that do not stay in L2
                                     {16, 40, 20'000, 3},
                                     {128, 32, 2'100, 3}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.k) + "x" + std::to_string(shape.n) + "x" + std::to_string(shape.m) + " on " +
                 std::to_string(shape.threads) + " threads");
    std::mt19937 random(std::uint32_t(shape.k * 7 + shape.n + shape.m));
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> weights(std::size_t(shape.k * shape.n)), x(std::size_t(shape.k * shape.m));
    for (auto& v : weights) v = normal(random);
    for (auto& v : x) v = normal(random);
    const auto product = multiply(shape, GGML_TYPE_F32, false, weights, x).values;
    double worst = 0;
    for (std::int64_t row = 0; row < shape.m; ++row) {
      for (std::int64_t column = 0; column < shape.n; ++column) {
        double sum = 0, magnitude = 0;
        for (std::int64_t l = 0; l < shape.k; ++l) {
          const double term = double(weights[std::size_t(column * shape.k + l)]) * x[std::size_t(row * shape.k + l)];
          sum += term;
          magnitude += std::fabs(term);
        }
        worst = std::max(worst, std::fabs(product[std::size_t(row * shape.n + column)] - sum) / magnitude);
      }
    }
    EXPECT_LT(worst, 1e-6);
  }
}

// A block of Q8_K, the activations of the K-quant products.
struct BlockQ8K {
  float d;
  std::int8_t qs[256];
  std::int16_t bsums[16];
};

// The format's definition: the scale from the first value of the largest magnitude, rounding to
// nearest with ties to even, and the sums of each run of 16.
BlockQ8K quantised(const float* x) {
  BlockQ8K block{};
  float max = 0, amax = 0;
  for (int j = 0; j < 256; ++j)
    if (std::fabs(x[j]) > amax) {
      amax = std::fabs(x[j]);
      max = x[j];
    }
  if (amax == 0) return block;
  const float iscale = -127.F / max;
  for (int j = 0; j < 256; ++j)
    block.qs[j] = static_cast<std::int8_t>(std::min(127, static_cast<int>(std::nearbyint(iscale * x[j]))));
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) block.bsums[j] += block.qs[j * 16 + i];
  block.d = 1 / iscale;
  return block;
}

TEST(CpuProducts, KQuantActivationsAreTheFormatsOwnBytes) {
  ASSERT_TRUE(load_cpu_backend());
  ASSERT_EQ(ggml_type_size(GGML_TYPE_Q8_K), sizeof(BlockQ8K));
  constexpr int blocks = 5;
  std::vector<float> x(256 * blocks);
  std::mt19937 random(17);
  std::normal_distribution<float> normal(0, 1);
  for (int j = 0; j < 256; ++j) x[j] = normal(random);  // an ordinary block
  // block 1 is zeros
  for (int j = 0; j < 256; ++j) x[512 + j] = 0.01F * normal(random);  // equal magnitudes, the negative first
  x[512 + 5] = -3;
  x[512 + 100] = 3;
  const float halves[] = {2.5F, 3.5F, -2.5F, 0.5F, 1.5F, -0.5F};  // scaled by exactly 1: ties to even
  for (int j = 0; j < 256; ++j) x[768 + j] = halves[j % 6];
  x[768 + 255] = -127;
  for (int j = 0; j < 256; ++j) x[1024 + j] = 1e-30F * normal(random);  // tiny values

  ggml_init_params params{4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* context = ggml_init(params);
  ggml_tensor* input = ggml_new_tensor_1d(context, GGML_TYPE_F32, 256 * blocks);
  ggml_tensor* out = ggml_cpy(context, input, ggml_new_tensor_1d(context, GGML_TYPE_Q8_K, 256 * blocks));
  ggml_cgraph* graph = ggml_new_graph(context);
  ggml_build_forward_expand(graph, out);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(context, ggml_backend_cpu_buffer_type());
  ggml_backend_tensor_set(input, x.data(), 0, ggml_nbytes(input));
  ggml_backend_t backend = new_cpu_backend(1).value();
  ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  std::vector<BlockQ8K> got(blocks);
  ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
  ggml_backend_free(backend);
  ggml_backend_buffer_free(buffer);
  ggml_free(context);

  for (int b = 0; b < blocks; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    const BlockQ8K expected = quantised(&x[std::size_t(256 * b)]);
    EXPECT_EQ(got[b].d, expected.d);
    EXPECT_EQ(std::memcmp(got[b].qs, expected.qs, sizeof(expected.qs)), 0);
    if (expected.d != 0) {
      EXPECT_EQ(std::memcmp(got[b].bsums, expected.bsums, sizeof(expected.bsums)), 0);
    }
  }
  EXPECT_EQ(got[3].qs[0], 2);  // 2.5
  EXPECT_EQ(got[3].qs[1], 4);  // 3.5
  EXPECT_GT(got[2].d, 0);      // the scale's sign is the first largest value's
}

}  // namespace
}  // namespace speech::compute
