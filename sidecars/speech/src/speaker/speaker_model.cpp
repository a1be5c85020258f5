#include "speaker/speaker_model.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speaker/packed_product.hpp"
#include "speaker/speaker_fbank.hpp"

namespace speech::speaker {
namespace {

constexpr int kFrontChannels = 32;
constexpr int kTdnnChannels = 128;
constexpr int kBottleneck = 128;
constexpr int kCamContext = 64;
constexpr int kMaxNodes = 16384;

frames::Failure defect(const std::string& what) { return frames::Failure::runtime("speaker model: " + what); }

// How a convolution reads its input [channels, time, bands, spans]: its taps along time and
// bands (centred, zero past the edges), the dilation along time and the strides. Each output
// position gathers its taps' channel vectors into one row, tap = band tap × time taps + time tap,
// so the convolution is then one matrix product.
struct Unfold {
  int time_taps = 1, band_taps = 1, dilation = 1, time_stride = 1, band_stride = 1;
};

// A product's weights: ggml's [depth, rows], or their panels for the packed kernels
// ([kPanelRows * depth, rows / kPanelRows]) where this processor runs them and the rows allow.
struct Matrix {
  ggml_tensor* tensor = nullptr;
  std::int64_t rows = 0;
  bool packed = false;
  explicit operator bool() const { return tensor != nullptr; }
};

struct Conv2d {
  Matrix weight;                // [k * k * in, out]: row o holds tap by tap the in weights
  ggml_tensor* bias = nullptr;  // [out]
  Unfold unfold;
};
struct ResBlock {
  Conv2d conv1, conv2, shortcut;  // shortcut.weight null: identity
};
struct Linear {
  Matrix weight;                // [k * in, out]: row o holds tap by tap the in weights
  ggml_tensor* bias = nullptr;  // [out] or null
  Unfold unfold;                // along time only
};
struct Norm {
  ggml_tensor* scale = nullptr;
  ggml_tensor* shift = nullptr;
};
struct DenseLayer {
  Norm norm;
  Linear linear1, local, context1, context2;
};
struct Block {
  std::vector<DenseLayer> layers;
  int dilation = 1;
  Norm transit_norm;
  Linear transit;
};

struct Hyper {
  std::vector<int> blocks{12, 24, 16};
  std::vector<int> dilations{1, 2, 2};
  int growth = 32;
  int segment = 100;
  float eps = 1e-5F;
};

// Reads the file's descriptors and copies tensors out as float rows, checking each shape.
class FileReader {
 public:
  static frames::Result<FileReader> open(const std::filesystem::path& path) {
    FileReader reader;
    gguf_init_params params{true, &reader.meta_};
    reader.gguf_ = gguf_init_from_file(path.c_str(), params);
    if (reader.gguf_ == nullptr) return defect("the file is not a readable GGUF file");
    reader.in_.open(path, std::ios::binary);
    std::error_code ec;
    reader.size_ = std::filesystem::file_size(path, ec);
    if (!reader.in_ || ec) return defect("the file cannot be read");
    return reader;
  }
  FileReader() = default;
  FileReader(FileReader&& other) noexcept
      : gguf_(std::exchange(other.gguf_, nullptr)),
        meta_(std::exchange(other.meta_, nullptr)),
        in_(std::move(other.in_)),
        size_(other.size_) {}
  ~FileReader() {
    if (meta_) ggml_free(meta_);
    if (gguf_) gguf_free(gguf_);
  }

  std::optional<std::int64_t> integer(const char* key) const {
    const auto id = gguf_find_key(gguf_, key);
    if (id < 0) return std::nullopt;
    switch (gguf_get_kv_type(gguf_, id)) {
      case GGUF_TYPE_UINT32:
        return gguf_get_val_u32(gguf_, id);
      case GGUF_TYPE_INT32:
        return gguf_get_val_i32(gguf_, id);
      case GGUF_TYPE_UINT64:
        return static_cast<std::int64_t>(gguf_get_val_u64(gguf_, id));
      case GGUF_TYPE_INT64:
        return gguf_get_val_i64(gguf_, id);
      default:
        return std::nullopt;
    }
  }
  std::optional<std::vector<int>> integers(const char* key) const {
    const auto id = gguf_find_key(gguf_, key);
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_ARRAY) return std::nullopt;
    const auto type = gguf_get_arr_type(gguf_, id);
    if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32) return std::nullopt;
    const auto n = gguf_get_arr_n(gguf_, id);
    std::vector<int> out(n);
    const auto* data = static_cast<const std::int32_t*>(gguf_get_arr_data(gguf_, id));
    for (std::size_t i = 0; i < n; ++i) out[i] = data[i];
    return out;
  }
  std::optional<float> real(const char* key) const {
    const auto id = gguf_find_key(gguf_, key);
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_FLOAT32) return std::nullopt;
    return gguf_get_val_f32(gguf_, id);
  }
  std::optional<std::string> text(const char* key) const {
    const auto id = gguf_find_key(gguf_, key);
    if (id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_STRING) return std::nullopt;
    return std::string(gguf_get_val_str(gguf_, id));
  }
  bool has(const std::string& name) const { return gguf_find_tensor(gguf_, name.c_str()) >= 0; }

  // `shape` in row-major (outermost first) order.
  frames::Result<std::vector<float>> read(const std::string& name, std::vector<std::int64_t> shape) {
    const auto id = gguf_find_tensor(gguf_, name.c_str());
    ggml_tensor* t = id < 0 ? nullptr : ggml_get_tensor(meta_, name.c_str());
    if (t == nullptr) return defect("tensor " + name + " is missing");
    std::array<std::int64_t, 4> forward{1, 1, 1, 1}, reversed{1, 1, 1, 1};
    for (std::size_t i = 0; i < shape.size(); ++i) {
      forward[i] = shape[i];
      reversed[i] = shape[shape.size() - 1 - i];
    }
    const std::array<std::int64_t, 4> got{t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
    if (got != forward && got != reversed) return defect("tensor " + name + " has the wrong shape");
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)
      return defect("tensor " + name + " is neither 32- nor 16-bit float");
    const std::size_t offset = gguf_get_data_offset(gguf_) + gguf_get_tensor_offset(gguf_, id);
    const std::size_t bytes = ggml_nbytes(t);
    if (offset > size_ || bytes > size_ - offset) return defect("tensor " + name + " lies past the end of the file");
    std::vector<std::uint8_t> raw(bytes);
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(bytes));
    if (!in_) return defect("tensor " + name + " cannot be read");
    const auto count = static_cast<std::size_t>(ggml_nelements(t));
    std::vector<float> values(count);
    if (t->type == GGML_TYPE_F32)
      std::memcpy(values.data(), raw.data(), bytes);
    else
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), values.data(),
                            static_cast<std::int64_t>(count));
    for (float v : values)
      if (!std::isfinite(v)) return defect("tensor " + name + " holds a value that is not finite");
    return values;
  }

 private:
  gguf_context* gguf_ = nullptr;
  ggml_context* meta_ = nullptr;
  std::ifstream in_;
  std::uintmax_t size_ = 0;
};

struct Upload {
  ggml_tensor* tensor;
  std::vector<float> values;
};

}  // namespace

// A CPU backend with work memory of its own: the model's threads together on one graph, or one
// thread on a graph of its own beside the others.
struct SpeakerModel::Lane {
  ggml_backend_t backend = nullptr;
  ggml_gallocr_t allocator = nullptr;
  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (allocator) ggml_gallocr_free(allocator);
    if (backend) ggml_backend_free(backend);
  }
  frames::Status start(int threads) {
    auto started = compute::new_cpu_backend(threads);
    if (!started) return defect("the CPU backend cannot start");
    backend = *started;
    allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (allocator == nullptr) return defect("no memory for the model's work");
    return frames::ok();
  }
};

// What stops a computation: the caller's cancellation, or a failure in a graph beside it.
struct SpeakerModel::Abort {
  std::stop_token cancel;
  const std::atomic<bool>* failed;
};

struct SpeakerModel::Weights {
  Hyper hyper;
  int threads = 1;
  int parallel = 1;  // graphs side by side, a thread each
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  Lane together;                             // every thread on one graph
  std::vector<std::unique_ptr<Lane>> alone;  // one thread each, made when first needed
  std::vector<Upload> uploads;

  Conv2d stem, tail;
  std::array<ResBlock, 4> res;
  Linear tdnn;
  std::vector<Block> blocks;
  Linear dense;
  Norm dense_norm;

  ~Weights() {
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
  }

  ggml_tensor* tensor(std::vector<float> values, std::array<std::int64_t, 4> ne) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    uploads.push_back({t, std::move(values)});
    return t;
  }

  // Row-major [rows][depth] weights, packed when the kernels run here.
  Matrix matrix(std::vector<float> values, std::int64_t depth, std::int64_t rows) {
    if (packed_products_available() && rows % kPanelRows == 0)
      return {tensor(pack_rows(values, rows, depth), {kPanelRows * depth, rows / kPanelRows, 1, 1}), rows, true};
    return {tensor(std::move(values), {depth, rows, 1, 1}), rows, false};
  }

  // The file's [out][in][band][time] kernel regrouped as [out][tap][in], the unfolded rows' order.
  frames::Result<Conv2d> conv2d(FileReader& file, const std::string& name, int in, int out, int k, int band_stride) {
    const auto w = TRY(file.read(name + ".weight", {out, in, k, k}));
    Conv2d c;
    c.unfold = {.time_taps = k, .band_taps = k, .band_stride = band_stride};
    c.weight = matrix(by_tap(w, in, out, k * k), k * k * in, out);
    c.bias = tensor(TRY(file.read(name + ".bias", {out})), {out, 1, 1, 1});
    return c;
  }

  static std::vector<float> by_tap(const std::vector<float>& w, int in, int out, int taps) {
    std::vector<float> out_rows(w.size());
    for (int o = 0; o < out; ++o)
      for (int i = 0; i < in; ++i)
        for (int t = 0; t < taps; ++t)
          out_rows[(std::size_t(o) * taps + t) * in + i] = w[(std::size_t(o) * in + i) * taps + t];
    return out_rows;
  }

  // Kernel-1 layers keep the row-major [out][in] bytes as ggml's [in, out]; wider kernels are
  // regrouped as [out][tap][in], the unfolded rows' order.
  frames::Result<Linear> linear(FileReader& file, const std::string& name, int in, int out, int k, bool bias,
                                int stride = 1, int dilation = 1) {
    auto w = TRY(file.read(name + ".weight", {out, in, k}));
    Linear l;
    l.unfold = {.time_taps = k, .dilation = dilation, .time_stride = stride};
    l.weight = matrix(k == 1 ? std::move(w) : by_tap(w, in, out, k), k * in, out);
    if (bias) l.bias = tensor(TRY(file.read(name + ".bias", {out})), {out, 1, 1, 1});
    return l;
  }

  frames::Result<Norm> norm(FileReader& file, const std::string& name, int channels) {
    const auto gamma = TRY(file.read(name + ".weight", {channels}));
    const auto beta = TRY(file.read(name + ".bias", {channels}));
    const auto mean = TRY(file.read(name + ".running_mean", {channels}));
    const auto var = TRY(file.read(name + ".running_var", {channels}));
    std::vector<float> scale(channels), shift(channels);
    for (int c = 0; c < channels; ++c) {
      if (!(var[c] + hyper.eps > 0.0F)) return defect(name + " has a negative variance");
      scale[c] = gamma[c] / std::sqrt(var[c] + hyper.eps);
      shift[c] = beta[c] - mean[c] * scale[c];
    }
    return Norm{tensor(std::move(scale), {channels, 1, 1, 1}), tensor(std::move(shift), {channels, 1, 1, 1})};
  }

  frames::Status read_hyper(const FileReader& file) {
    // The hosted file names its architecture only under its converter's own key.
    const auto arch = file.text("vokra.model.arch");
    if (!arch) return defect("the file does not name its architecture, so it is not a CAM++ model");
    if (*arch != "campplus") return defect("the file holds a " + *arch + " model, not CAM++");
    if (auto v = file.integers("vokra.campplus.block_config")) hyper.blocks = *v;
    if (auto v = file.integers("vokra.campplus.dilations")) hyper.dilations = *v;
    if (auto v = file.integer("vokra.campplus.growth")) hyper.growth = static_cast<int>(*v);
    if (auto v = file.integer("vokra.campplus.cam_seg_len")) hyper.segment = static_cast<int>(*v);
    if (auto v = file.real("vokra.campplus.bn_eps")) hyper.eps = *v;
    const auto embed = file.integer("vokra.campplus.embed_dim").value_or(kEmbeddingSize);
    const auto feat = file.integer("vokra.campplus.feat_dim").value_or(kFbankBins);
    if (embed != std::int64_t(kEmbeddingSize) || feat != std::int64_t(kFbankBins))
      return defect("the model is not one of 80 filterbank bands in and 192 values out");
    const auto in_range = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    bool sane = hyper.blocks.size() == hyper.dilations.size() && !hyper.blocks.empty() && hyper.blocks.size() <= 8 &&
                in_range(hyper.growth, 1, 1024) && in_range(hyper.segment, 1, 100000) && hyper.eps > 0.0F;
    // Bounded so the graph of any accepted file fits its node budget.
    int layers = 0;
    for (std::size_t b = 0; sane && b < hyper.blocks.size(); ++b) {
      sane = in_range(hyper.blocks[b], 1, 256) && in_range(hyper.dilations[b], 1, 64);
      layers += hyper.blocks[b];
    }
    sane = sane && layers <= 256;
    if (!sane) return defect("the model's block settings are out of range");
    return frames::ok();
  }

  frames::Status read(FileReader& file) {
    TRY(read_hyper(file));
    const std::size_t layers = std::accumulate(hyper.blocks.begin(), hyper.blocks.end(), std::size_t{0}) * 12 + 64;
    ggml_init_params params{ggml_tensor_overhead() * layers, nullptr, true};
    ctx = ggml_init(params);
    if (ctx == nullptr) return defect("no memory for the model");

    stem.weight = matrix(TRY(file.read("head.conv1.weight", {kFrontChannels, 1, 3, 3})), 9, kFrontChannels);
    stem.bias = tensor(TRY(file.read("head.conv1.bias", {kFrontChannels})), {kFrontChannels, 1, 1, 1});
    const std::array<std::string, 4> res_names{"head.layer1.0", "head.layer1.1", "head.layer2.0", "head.layer2.1"};
    for (std::size_t i = 0; i < res.size(); ++i) {
      // The first block of each pair halves the bands.
      const int stride = i % 2 == 0 ? 2 : 1;
      res[i].conv1 = TRY(conv2d(file, res_names[i] + ".conv1", kFrontChannels, kFrontChannels, 3, stride));
      res[i].conv2 = TRY(conv2d(file, res_names[i] + ".conv2", kFrontChannels, kFrontChannels, 3, 1));
      if (i % 2 == 0)
        res[i].shortcut = TRY(conv2d(file, res_names[i] + ".shortcut.0", kFrontChannels, kFrontChannels, 1, stride));
    }
    tail = TRY(conv2d(file, "head.conv2", kFrontChannels, kFrontChannels, 3, 2));
    const int front = kFrontChannels * int(kFbankBins / 8);
    tdnn = TRY(linear(file, "xvector.tdnn.linear", front, kTdnnChannels, 5, true, 2));

    int channels = kTdnnChannels;
    for (std::size_t b = 0; b < hyper.blocks.size(); ++b) {
      Block block;
      block.dilation = hyper.dilations[b];
      for (int l = 0; l < hyper.blocks[b]; ++l) {
        const std::string p = "xvector.block" + std::to_string(b + 1) + ".tdnnd" + std::to_string(l + 1);
        const int in = channels + l * hyper.growth;
        DenseLayer layer;
        layer.norm = TRY(norm(file, p + ".nonlinear1.batchnorm", in));
        layer.linear1 = TRY(linear(file, p + ".linear1", in, kBottleneck, 1, true));
        layer.local =
            TRY(linear(file, p + ".cam_layer.linear_local", kBottleneck, hyper.growth, 3, false, 1, block.dilation));
        layer.context1 = TRY(linear(file, p + ".cam_layer.linear1", kBottleneck, kCamContext, 1, true));
        layer.context2 = TRY(linear(file, p + ".cam_layer.linear2", kCamContext, hyper.growth, 1, true));
        block.layers.push_back(std::move(layer));
      }
      channels += hyper.blocks[b] * hyper.growth;
      const std::string t = "xvector.transit" + std::to_string(b + 1);
      block.transit_norm = TRY(norm(file, t + ".nonlinear.batchnorm", channels));
      const int out = channels / 2;
      block.transit = TRY(linear(file, t + ".linear", channels, out, 1, file.has(t + ".linear.bias")));
      channels = out;
      blocks.push_back(std::move(block));
    }
    dense = TRY(linear(file, "xvector.dense.linear", 2 * channels, int(kEmbeddingSize), 1, false));
    dense_norm = TRY(norm(file, "xvector.dense.nonlinear.batchnorm", int(kEmbeddingSize)));
    return frames::ok();
  }

  frames::Status place(int count) {
    threads = std::max(1, count);
    TRY(together.start(threads));
    buffer = ggml_backend_alloc_ctx_tensors(ctx, together.backend);
    if (buffer == nullptr) return defect("no memory for the model's weights");
    for (auto& u : uploads) ggml_backend_tensor_set(u.tensor, u.values.data(), 0, u.values.size() * sizeof(float));
    uploads.clear();
    uploads.shrink_to_fit();
    return frames::ok();
  }

  // At least `count` single-thread lanes (they read the same weights).
  frames::Status lanes(std::size_t count) {
    while (alone.size() < count) {
      auto lane = std::make_unique<Lane>();
      TRY(lane->start(1));
      alone.push_back(std::move(lane));
    }
    return frames::ok();
  }
};

namespace {

using W = SpeakerModel::Weights;

// The packed product as a graph operation over [depth, columns]: each thread its own tiles of
// columns, the bias (a third argument) and the rectifier applied as each tile is stored.
template <bool Rectify>
void packed_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *w = dst->src[0], *x = dst->src[1], *bias = dst->src[2];
  const std::int64_t tiles = (dst->ne[1] + 5) / 6;
  const std::int64_t first = std::min(dst->ne[1], tiles * ith / nth * 6);
  const std::int64_t last = std::min(dst->ne[1], tiles * (ith + 1) / nth * 6);
  packed_product(static_cast<const float*>(w->data), dst->ne[0], x->ne[0], static_cast<const float*>(x->data),
                 std::int64_t(x->nb[1] / sizeof(float)), static_cast<float*>(dst->data),
                 std::int64_t(dst->nb[1] / sizeof(float)), first, last,
                 bias ? static_cast<const float*>(bias->data) : nullptr, Rectify);
}

// w x over the columns of the 2-D x, plus `bias` when given, then rectified when `rectify`.
ggml_tensor* product(ggml_context* g, const Matrix& w, ggml_tensor* x, ggml_tensor* bias, bool rectify) {
  if (!w.packed) {
    ggml_tensor* y = ggml_mul_mat(g, w.tensor, x);
    if (bias) y = ggml_add(g, y, bias);
    return rectify ? ggml_relu(g, y) : y;
  }
  ggml_tensor* args[] = {w.tensor, x, bias};
  return ggml_custom_4d(g, GGML_TYPE_F32, w.rows, x->ne[1], 1, 1, args, bias ? 3 : 2,
                        rectify ? packed_rows<true> : packed_rows<false>, GGML_N_TASKS_MAX, nullptr);
}

// A product over every column of `x` at once (one matrix call, not one per span), shaped back.
ggml_tensor* flat_product(ggml_context* g, const Matrix& weight, ggml_tensor* x, ggml_tensor* bias = nullptr,
                          bool rectify = false) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(g, x);
  ggml_tensor* y = product(g, weight, ggml_reshape_2d(g, x, x->ne[0], ggml_nelements(x) / x->ne[0]), bias, rectify);
  return ggml_reshape_4d(g, y, weight.rows, x->ne[1], x->ne[2], x->ne[3]);
}

// max(0, x · scale + shift) per channel over x [channels, time, spans] (a view of the growing
// features, rows apart), in one pass: the roundings of a multiplication and an addition.
void rectified_norm(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *x = dst->src[0], *scale = dst->src[1], *shift = dst->src[2];
  const std::int64_t channels = dst->ne[0], rows = dst->ne[1] * dst->ne[2];
  const auto* s = static_cast<const float*>(scale->data);
  const auto* b = static_cast<const float*>(shift->data);
  for (std::int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const std::int64_t t = r % dst->ne[1], n = r / dst->ne[1];
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[1] + n * x->nb[2]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + n * dst->nb[2]);
    rectified_affine(in, s, b, out, channels);
  }
}

// The unfolding as a graph operation: whole channel vectors copied, each thread its own rows.
void unfold_rows(ggml_tensor* dst, int ith, int nth, void* data) {
  const auto& u = *static_cast<const Unfold*>(data);
  const ggml_tensor* src = dst->src[0];
  const std::int64_t frames = src->ne[1], bands = src->ne[2];
  const std::int64_t time_pad = std::int64_t(u.time_taps - 1) / 2 * u.dilation, band_pad = (u.band_taps - 1) / 2;
  const std::size_t chunk = std::size_t(src->ne[0]) * sizeof(float);
  const std::int64_t rows = dst->ne[1] * dst->ne[2] * dst->ne[3];
  const std::int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
  for (std::int64_t r = first; r < last; ++r) {
    const std::int64_t t = r % dst->ne[1], b = r / dst->ne[1] % dst->ne[2], n = r / (dst->ne[1] * dst->ne[2]);
    char* row = static_cast<char*>(dst->data) + std::size_t(r) * dst->nb[1];
    for (int kb = 0; kb < u.band_taps; ++kb)
      for (int kt = 0; kt < u.time_taps; ++kt) {
        const std::int64_t sb = b * u.band_stride + kb - band_pad, st = t * u.time_stride + kt * u.dilation - time_pad;
        char* to = row + std::size_t(kb * u.time_taps + kt) * chunk;
        if (sb < 0 || sb >= bands || st < 0 || st >= frames)
          std::memset(to, 0, chunk);
        else
          std::memcpy(to, static_cast<const char*>(src->data) + st * src->nb[1] + sb * src->nb[2] + n * src->nb[3],
                      chunk);
      }
  }
}

// The packed convolution as a graph operation: each thread its own output positions, every tap
// read where it lies in x.
template <bool Rectify>
void packed_taps(ggml_tensor* dst, int ith, int nth, void* data) {
  const auto& u = *static_cast<const Unfold*>(data);
  const ggml_tensor *w = dst->src[0], *x = dst->src[1], *bias = dst->src[2], *residual = dst->src[3];
  const ConvolutionInput in{.x = static_cast<const float*>(x->data),
                            .channels = x->ne[0],
                            .frames = x->ne[1],
                            .bands = x->ne[2],
                            .time_taps = u.time_taps,
                            .band_taps = u.band_taps,
                            .dilation = u.dilation,
                            .time_stride = u.time_stride,
                            .band_stride = u.band_stride,
                            .out_frames = dst->ne[1],
                            .out_bands = dst->ne[2]};
  const std::int64_t columns = dst->ne[1] * dst->ne[2] * dst->ne[3], tiles = (columns + 5) / 6;
  const std::int64_t first = std::min(columns, tiles * ith / nth * 6);
  const std::int64_t last = std::min(columns, tiles * (ith + 1) / nth * 6);
  packed_convolution(static_cast<const float*>(w->data), dst->ne[0], in, static_cast<float*>(dst->data),
                     std::int64_t(dst->nb[1] / sizeof(float)), first, last,
                     bias ? static_cast<const float*>(bias->data) : nullptr, Rectify,
                     residual ? static_cast<const float*>(residual->data) : nullptr);
}

// A convolution over x [channels, time, bands, spans]: one matrix product over each output
// position's taps, read in place by the packed kernels or gathered into rows for ggml's.
// `residual` (or none), shaped as the output, is added after the bias and before the rectifier;
// only a convolution with a bias takes one.
ggml_tensor* convolve(ggml_context* g, const Matrix& weight, const Unfold& u, ggml_tensor* x, ggml_tensor* bias,
                      bool rectify, ggml_tensor* residual = nullptr) {
  assert(!residual || (bias && ggml_is_contiguous(residual)));
  if (u.time_taps == 1 && u.band_taps == 1 && u.time_stride == 1 && u.band_stride == 1) {
    if (!residual) return flat_product(g, weight, x, bias, rectify);
    ggml_tensor* y = ggml_add(g, flat_product(g, weight, x, bias, false), residual);
    return rectify ? ggml_relu(g, y) : y;
  }
  if (!ggml_is_contiguous(x)) x = ggml_cont(g, x);
  const std::int64_t time_pad = std::int64_t(u.time_taps - 1) / 2 * u.dilation, band_pad = (u.band_taps - 1) / 2;
  const std::int64_t frames =
      (x->ne[1] + 2 * time_pad - std::int64_t(u.dilation) * (u.time_taps - 1) - 1) / u.time_stride + 1;
  const std::int64_t bands = (x->ne[2] + 2 * band_pad - u.band_taps) / u.band_stride + 1;
  if (weight.packed) {
    ggml_tensor* args[] = {weight.tensor, x, bias, residual};
    return ggml_custom_4d(g, GGML_TYPE_F32, weight.rows, frames, bands, x->ne[3], args,
                          residual ? 4
                          : bias   ? 3
                                   : 2,
                          rectify ? packed_taps<true> : packed_taps<false>, GGML_N_TASKS_MAX, const_cast<Unfold*>(&u));
  }
  ggml_tensor* args[] = {x};
  ggml_tensor* rows = ggml_custom_4d(g, GGML_TYPE_F32, x->ne[0] * u.time_taps * u.band_taps, frames, bands, x->ne[3],
                                     args, 1, unfold_rows, GGML_N_TASKS_MAX, const_cast<Unfold*>(&u));
  if (!residual) return flat_product(g, weight, rows, bias, rectify);
  ggml_tensor* y = ggml_add(g, flat_product(g, weight, rows, bias, false), residual);
  return rectify ? ggml_relu(g, y) : y;
}

// The 2-D front end holds channels along the first axis, then time, bands and spans.
ggml_tensor* apply_conv2d(ggml_context* g, const Conv2d& c, ggml_tensor* x, bool rectify = false) {
  return convolve(g, c.weight, c.unfold, x, c.bias, rectify);
}

ggml_tensor* apply_res(ggml_context* g, const ResBlock& r, ggml_tensor* x) {
  ggml_tensor* y = apply_conv2d(g, r.conv1, x, true);
  ggml_tensor* skip = r.shortcut.weight ? apply_conv2d(g, r.shortcut, x) : x;
  if (!ggml_is_contiguous(skip)) skip = ggml_cont(g, skip);
  // The second convolution adds the shortcut and rectifies as it stores each tile.
  return convolve(g, r.conv2.weight, r.conv2.unfold, y, r.conv2.bias, true, skip);
}

// From here on: channels along the first axis, time along the second, spans along the third.
ggml_tensor* pointwise(ggml_context* g, const Linear& l, ggml_tensor* x, bool rectify = false) {
  return convolve(g, l.weight, l.unfold, x, l.bias, rectify);
}

ggml_tensor* normed(ggml_context* g, const Norm& n, ggml_tensor* x) {
  return ggml_add(g, ggml_mul(g, x, n.scale), n.shift);
}

ggml_tensor* rectified_normed(ggml_context* g, const Norm& n, ggml_tensor* x) {
  ggml_tensor* args[] = {x, n.scale, n.shift};
  return ggml_custom_4d(g, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3, rectified_norm, GGML_N_TASKS_MAX,
                        nullptr);
}

struct Inputs {
  ggml_tensor* patches;  // [9, frames, 80, spans]: each position's 3×3 neighbourhood, zero outside
};

// Per span, the mean of h [channels, frames, spans] over all its frames, then over each segment
// of `segment` frames (the last one shorter): dst [channels, (segments + 1) × spans], each
// frame weighted by one over the count before it is added.
void segment_means(ggml_tensor* dst, int ith, int nth, void* data) {
  const int segment = *static_cast<const int*>(data);
  const ggml_tensor* h = dst->src[0];
  const std::int64_t channels = h->ne[0], frames = h->ne[1], columns = dst->ne[1] / h->ne[2];
  for (std::int64_t k = ith; k < dst->ne[1]; k += nth) {
    const std::int64_t n = k / columns, s = k % columns;
    const std::int64_t from = s == 0 ? 0 : (s - 1) * segment;
    const std::int64_t to = s == 0 ? frames : std::min<std::int64_t>(frames, from + segment);
    const float weight = 1.0F / float(to - from);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + k * dst->nb[1]);
    std::fill(out, out + channels, 0.0F);
    for (std::int64_t t = from; t < to; ++t) {
      const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(h->data) + t * h->nb[1] + n * h->nb[2]);
      add_scaled(row, weight, out, channels);
    }
  }
}

// Each frame's context: its span's mean and its segment's value (columns of src [channels,
// (segments + 1) × spans]) added, then the bias, then the rectifier: dst [channels, frames, spans].
void segment_context(ggml_tensor* dst, int ith, int nth, void* data) {
  const int segment = *static_cast<const int*>(data);
  const ggml_tensor *projected = dst->src[0], *bias = dst->src[1];
  const std::int64_t channels = dst->ne[0], frames = dst->ne[1], rows = dst->ne[1] * dst->ne[2];
  const std::int64_t columns = projected->ne[1] / dst->ne[2];
  const auto* b = static_cast<const float*>(bias->data);
  const auto column = [&](std::int64_t k) {
    return reinterpret_cast<const float*>(static_cast<const char*>(projected->data) + k * projected->nb[1]);
  };
  for (std::int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const std::int64_t t = r % frames, n = r / frames;
    const float* mean = column(n * columns);
    const float* own = column(n * columns + t / segment + 1);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + n * dst->nb[2]);
    rectified_sum(mean, own, b, out, channels);
  }
}

// A dense layer's new channels: the dilated local view gated by the utterance and segment context.
ggml_tensor* dense_layer(ggml_context* g, const DenseLayer& d, ggml_tensor* x, const int& segment) {
  ggml_tensor* h = pointwise(g, d.linear1, rectified_normed(g, d.norm, x), true);
  ggml_tensor* local = pointwise(g, d.local, h);
  const std::int64_t columns = (h->ne[1] + segment - 1) / segment + 1;
  ggml_tensor* means_of[] = {h};
  ggml_tensor* means = ggml_custom_4d(g, GGML_TYPE_F32, h->ne[0], columns * h->ne[2], 1, 1, means_of, 1, segment_means,
                                      GGML_N_TASKS_MAX, const_cast<int*>(&segment));
  // The context is linear up to its bias, so it is projected before it is spread over time.
  ggml_tensor* projected = product(g, d.context1.weight, means, nullptr, false);  // [64, (segments + 1) × spans]
  ggml_tensor* spread_of[] = {projected, d.context1.bias};
  ggml_tensor* context = ggml_custom_4d(g, GGML_TYPE_F32, projected->ne[0], h->ne[1], h->ne[2], 1, spread_of, 2,
                                        segment_context, GGML_N_TASKS_MAX, const_cast<int*>(&segment));
  ggml_tensor* gate = ggml_sigmoid(g, pointwise(g, d.context2, context));
  return ggml_mul(g, local, gate);
}

ggml_tensor* network(ggml_context* g, const W& w, const Inputs& in) {
  ggml_tensor* x = flat_product(g, w.stem.weight, in.patches, w.stem.bias, true);
  for (const auto& r : w.res) x = apply_res(g, r, x);
  x = apply_conv2d(g, w.tail, x, true);  // [32, frames, 10, spans]
  // Each frame's 320 features, channel by channel and band by band within a channel.
  x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [10, 32, frames, spans]
  x = ggml_reshape_3d(g, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
  x = pointwise(g, w.tdnn, x, true);
  for (const auto& block : w.blocks) {
    // The block's features grow in one buffer: each layer reads the channels so far as a view and
    // its new ones are written after them, so nothing is copied twice.
    std::int64_t channels = x->ne[0];
    for (const auto& layer : block.layers) channels += layer.local.weight.rows;
    ggml_tensor* grown = ggml_new_tensor_3d(g, GGML_TYPE_F32, channels, x->ne[1], x->ne[2]);
    grown = ggml_set_inplace(g, grown, x, grown->nb[1], grown->nb[2], grown->nb[3], 0);
    channels = x->ne[0];
    for (const auto& layer : block.layers) {
      ggml_tensor* so_far = ggml_view_3d(g, grown, channels, grown->ne[1], grown->ne[2], grown->nb[1], grown->nb[2], 0);
      ggml_tensor* added = dense_layer(g, layer, so_far, w.hyper.segment);
      grown = ggml_set_inplace(g, grown, added, grown->nb[1], grown->nb[2], grown->nb[3],
                               std::size_t(channels) * sizeof(float));
      channels += added->ne[0];
    }
    x = pointwise(g, block.transit, rectified_normed(g, block.transit_norm, grown));
  }
  x = ggml_relu(g, x);
  ggml_tensor* by_time = ggml_cont(g, ggml_transpose(g, x));  // [frames, channels, spans]
  ggml_tensor* mean = ggml_mean(g, by_time);                  // [1, channels, spans]
  ggml_tensor* deviation = ggml_sub(g, by_time, mean);
  const float bessel = 1.0F / float(std::max<std::int64_t>(1, by_time->ne[0] - 1));
  ggml_tensor* spread = ggml_sqrt(g, ggml_scale(g, ggml_sum_rows(g, ggml_sqr(g, deviation)), bessel));
  ggml_tensor* stats = ggml_concat(g, mean, spread, 1);
  stats = ggml_reshape_2d(g, stats, stats->ne[1], stats->ne[2]);  // [2 * channels, spans]
  ggml_tensor* embedding = normed(g, w.dense_norm, pointwise(g, w.dense, stats));
  return ggml_l2_norm(g, embedding, 1e-12F);  // each span's row on its own
}

// Each filterbank position's 3×3 neighbourhood (time fastest within a band row), zero past the
// edges: the first convolution's input, [9, frames, 80, spans].
std::vector<float> patches(std::span<const float> features, std::int64_t frames) {
  const auto bands = std::int64_t(kFbankBins), spans = std::int64_t(features.size()) / (frames * bands);
  std::vector<float> out(std::size_t(9 * frames * bands * spans), 0.0F);
  for (std::int64_t n = 0; n < spans; ++n)
    for (std::int64_t b = 0; b < bands; ++b)
      for (std::int64_t t = 0; t < frames; ++t) {
        float* at = &out[std::size_t(((n * bands + b) * frames + t) * 9)];
        for (std::int64_t kb = 0; kb < 3; ++kb)
          for (std::int64_t kt = 0; kt < 3; ++kt) {
            const std::int64_t sb = b + kb - 1, st = t + kt - 1;
            if (sb >= 0 && sb < bands && st >= 0 && st < frames)
              at[kb * 3 + kt] = features[std::size_t((n * frames + st) * bands + sb)];
          }
      }
  return out;
}

// The graph of `count` spans of `frames` filterbank frames each, its tensors not yet placed.
struct BuiltGraph {
  std::unique_ptr<ggml_context, decltype(&ggml_free)> context{nullptr, ggml_free};
  Inputs in{};
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
};
frames::Result<BuiltGraph> graph_of(const W& w, std::int64_t frames, std::int64_t count) {
  const std::size_t bytes = ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false);
  ggml_init_params params{bytes, nullptr, true};
  BuiltGraph built;
  built.context.reset(ggml_init(params));
  if (!built.context) return defect("no memory for the graph");
  ggml_context* g = built.context.get();
  built.in.patches = ggml_new_tensor_4d(g, GGML_TYPE_F32, 9, frames, std::int64_t(kFbankBins), count);
  ggml_set_input(built.in.patches);
  built.out = network(g, w, built.in);
  ggml_set_output(built.out);
  built.graph = ggml_new_graph_custom(g, kMaxNodes, false);
  ggml_build_forward_expand(built.graph, built.out);
  return built;
}

bool stop_requested(void* data) {
  const auto& abort = *static_cast<const SpeakerModel::Abort*>(data);
  return abort.cancel.stop_requested() || abort.failed->load();
}

}  // namespace

SpeakerModel::SpeakerModel() : weights_(std::make_unique<Weights>()) {}
SpeakerModel::~SpeakerModel() = default;

frames::Result<std::unique_ptr<SpeakerModel>> SpeakerModel::load(const std::filesystem::path& file, int threads,
                                                                 int lanes) {
  auto reader = TRY(FileReader::open(file));
  std::unique_ptr<SpeakerModel> model(new SpeakerModel());
  TRY(model->weights_->read(reader));
  TRY(model->weights_->place(threads));
  model->weights_->parallel = lanes > 0 ? lanes : model->weights_->threads;
  return model;
}

int SpeakerModel::threads() const { return weights_->threads; }
int SpeakerModel::lanes() const { return weights_->parallel; }

frames::Result<std::vector<float>> SpeakerModel::embed(std::span<const float> samples, std::stop_token cancel) {
  const std::span<const float> one[] = {samples};
  auto vectors = TRY(embed_batch(one, std::move(cancel)));
  return std::move(vectors.front());
}

frames::Result<std::vector<std::vector<float>>> SpeakerModel::embed_batch(std::span<const std::span<const float>> spans,
                                                                          std::stop_token cancel) {
  // Runs of spans of one length, at most a batch each: a graph apiece.
  struct Graph {
    std::size_t first, end;
  };
  std::vector<Graph> graphs;
  for (std::size_t first = 0, end; first < spans.size(); first = end) {
    if (fbank_frame_count(spans[first].size()) < 8) return defect("the span is too short for a voice vector");
    for (end = first + 1; end < spans.size() && end - first < kEmbeddingBatch; ++end)
      if (spans[end].size() != spans[first].size()) break;
    graphs.push_back({first, end});
  }
  std::vector<std::vector<float>> vectors(spans.size());
  std::atomic<bool> failed = false;
  const Abort abort{cancel, &failed};
  const auto run = [&](const Graph& graph, Lane& lane) -> frames::Status {
    std::vector<float> stacked;
    for (std::size_t i = graph.first; i < graph.end; ++i) {
      const auto features = speaker_fbank(spans[i]);
      stacked.insert(stacked.end(), features.begin(), features.end());
    }
    auto out = TRY(compute(stacked, std::int64_t(fbank_frame_count(spans[graph.first].size())), abort, lane));
    std::ranges::move(out, vectors.begin() + std::ptrdiff_t(graph.first));
    return frames::ok();
  };
  // One graph takes every thread; several run side by side a thread each, which keeps the threads
  // from waiting on one another at every operation.
  const std::size_t parallel = std::min<std::size_t>(std::size_t(weights_->parallel), graphs.size());
  if (parallel <= 1) {
    for (const auto& graph : graphs) TRY(run(graph, weights_->together));
    return vectors;
  }
  TRY(weights_->lanes(parallel));
  std::atomic<std::size_t> next = 0;
  std::mutex guard;
  std::optional<frames::Failure> first_failure;
  {
    std::vector<std::jthread> workers;
    for (std::size_t l = 0; l < parallel; ++l)
      workers.emplace_back([&, lane = weights_->alone[l].get()] {
        for (std::size_t g; !failed && (g = next++) < graphs.size();)
          if (auto status = run(graphs[g], *lane); !status) {
            const std::scoped_lock lock(guard);
            if (!first_failure) first_failure = status.error();
            failed = true;
          }
      });
  }
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  if (first_failure) return *first_failure;
  return vectors;
}

frames::Result<compute::GraphOperations> SpeakerModel::operations(std::size_t samples) const {
  const auto frames = std::int64_t(fbank_frame_count(samples));
  if (frames < 8) return defect("the span is too short for a voice vector");
  constexpr auto count = std::int64_t(kEmbeddingBatch);
  const auto built = TRY(graph_of(*weights_, frames, count));
  // The packed kernels' nodes are the custom ones that read the model's weights: a product of the
  // weights' rows over every column, each column the depth of the packed panels.
  const compute::CustomCount packed = [&](const ggml_tensor& node) -> std::optional<compute::GraphOperations> {
    const ggml_tensor* w = node.src[0];
    if (w == nullptr || w->buffer == nullptr || w->buffer != weights_->buffer) return std::nullopt;
    const double rows = double(node.ne[0]), columns = double(ggml_nelements(&node)) / rows;
    compute::GraphOperations ops;
    ops.fp32 = 2 * rows * columns * double(w->ne[0] / kPanelRows);
    return ops;
  };
  return compute::graph_operations(built.graph, packed) * (1.0 / double(count));
}

frames::Result<std::vector<std::vector<float>>> SpeakerModel::compute(std::span<const float> features,
                                                                      std::int64_t frames, const Abort& abort,
                                                                      Lane& lane) {
  const auto count = std::int64_t(features.size() / (std::size_t(frames) * kFbankBins));
  const auto neighbourhoods = patches(features, frames);

  auto built = TRY(graph_of(*weights_, frames, count));
  auto& [g, in, out, graph] = built;
  if (!ggml_gallocr_alloc_graph(lane.allocator, graph)) return defect("no memory for the graph");
  ggml_backend_tensor_set(in.patches, neighbourhoods.data(), 0, neighbourhoods.size() * sizeof(float));

  compute::set_abort_callback(lane.backend, stop_requested, const_cast<Abort*>(&abort));
  const auto status = ggml_backend_graph_compute(lane.backend, graph);
  compute::set_abort_callback(lane.backend, nullptr, nullptr);
  if (abort.cancel.stop_requested()) return frames::Failure::cancellation();
  if (abort.failed->load()) return defect("stopped by a failure beside it");
  if (status != GGML_STATUS_SUCCESS) return defect("the computation failed");
  std::vector<float> flat(kEmbeddingSize * std::size_t(count));
  ggml_backend_tensor_get(out, flat.data(), 0, flat.size() * sizeof(float));
  std::vector<std::vector<float>> vectors;
  for (std::size_t s = 0; s < std::size_t(count); ++s)
    vectors.emplace_back(flat.begin() + std::ptrdiff_t(s * kEmbeddingSize),
                         flat.begin() + std::ptrdiff_t((s + 1) * kEmbeddingSize));
  return vectors;
}

}  // namespace speech::speaker
