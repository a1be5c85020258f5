/*
 * Loads the network's weights from a GGUF file and runs them over a span of samples to give one
 * voice vector. Loading has two steps: Weights::read fetches tensors through FileReader, which
 * checks them, and queues their values; Weights::place then allocates the backend buffer and
 * copies the queue in. The shapes fixed in read must agree with the graph that network builds,
 * since both follow the same channel arithmetic. embed builds a fresh graph for the length of its
 * span and computes it with the backend, weights and allocator held in Weights.
 */
#include "speaker_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "speaker_fbank.hpp"

namespace speech::speaker {
namespace {

constexpr int kFrontChannels = 32;
constexpr int kTdnnChannels = 128;
constexpr int kBottleneck = 128;
constexpr int kCamContext = 64;
// Room for the largest graph read_hyper accepts. One dense layer and the concat after it create 32
// graph tensors, so 256 layers take 8192 and the rest is left for the front end, transitions and
// pooling. Adding operations to dense_layer eats into this margin.
constexpr int kMaxNodes = 16384;

Failure defect(const std::string& what) { return Failure::runtime("speaker model: " + what); }

struct Conv2d {
  ggml_tensor* weight = nullptr;  // [kw, kh, in, out]
  ggml_tensor* bias = nullptr;    // [1, 1, out]
};
struct ResBlock {
  Conv2d conv1, conv2, shortcut;  // shortcut.weight null: identity
};
struct Linear {
  ggml_tensor* weight = nullptr;  // [in, out] or, for wider kernels, [in, out, k]
  ggml_tensor* bias = nullptr;    // [out] or null
};
struct Norm {
  ggml_tensor* scale = nullptr;
  ggml_tensor* shift = nullptr;
};
// local looks at neighbouring frames, while context1 and context2 turn pooled averages into the
// gate that local's output is multiplied by.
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

// The values used when the file does not name a setting; read_hyper overwrites them one by one and
// then checks the result as a whole.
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
  static Result<FileReader> open(const std::filesystem::path& path) {
    FileReader reader;
    // The first field is no_alloc: meta_ receives names, types and shapes but no tensor data,
    // which is why read fetches the bytes itself through in_.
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
  // The raw handles are nulled in the source, so the destructor of the moved-from reader that open
  // leaves behind frees nothing twice.
  FileReader(FileReader&& other) noexcept
      : gguf_(std::exchange(other.gguf_, nullptr)),
        meta_(std::exchange(other.meta_, nullptr)),
        in_(std::move(other.in_)),
        size_(other.size_) {}
  ~FileReader() {
    if (meta_) ggml_free(meta_);
    if (gguf_) gguf_free(gguf_);
  }

  // A missing key and a key of a non-integer or narrower type both give nothing, so the caller
  // falls back to its default in either case.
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
    // Unsigned arrays are read through the same signed pointer. An entry above the int range comes
    // out negative, such as 4294967295 as -1, and the range check in read_hyper refuses it.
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
  Result<std::vector<float>> read(const std::string& name, std::vector<std::int64_t> shape) {
    const auto id = gguf_find_tensor(gguf_, name.c_str());
    ggml_tensor* t = id < 0 ? nullptr : ggml_get_tensor(meta_, name.c_str());
    if (t == nullptr) return defect("tensor " + name + " is missing");
    // Unused dimensions stay 1, as ggml reports them. A kernel with 32 outputs, 128 inputs and 3
    // taps matches as {32, 128, 3, 1} or {3, 128, 32, 1}; the bytes are taken as row-major in both
    // cases, so nothing is reordered here.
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
    // Written as a subtraction after the first test, so that a huge offset or size cannot wrap
    // around and pass as the sum of the two could.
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
    // One NaN or infinity among the weights could spread through the matrix products into the
    // whole vector, so it is refused at load, where the tensor can still be named.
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

// Values waiting for their tensor to get memory: the weight context is created without data, so
// nothing can be written until place has allocated the buffer.
struct Upload {
  ggml_tensor* tensor;
  std::vector<float> values;
};

}  // namespace

struct SpeakerModel::Weights {
  Hyper hyper;
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_gallocr_t allocator = nullptr;
  std::vector<Upload> uploads;

  Conv2d stem, tail;
  std::array<ResBlock, 4> res;
  Linear tdnn;
  std::vector<Block> blocks;
  Linear dense;
  Norm dense_norm;

  // Each handle is tested because a load that fails partway destroys a half-filled object. The
  // buffer goes before the backend it was allocated from.
  ~Weights() {
    if (allocator) ggml_gallocr_free(allocator);
    if (buffer) ggml_backend_buffer_free(buffer);
    if (backend) ggml_backend_free(backend);
    if (ctx) ggml_free(ctx);
  }

  // Creates the descriptor and queues its values. `values` must hold exactly the product of `ne`
  // floats, since place copies by the length of the vector and not by the shape.
  ggml_tensor* tensor(std::vector<float> values, std::array<std::int64_t, 4> ne) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    uploads.push_back({t, std::move(values)});
    return t;
  }

  // Row-major [out][in][k][k] and ggml's [k, k, in, out] describe the same bytes, so the values
  // pass through unchanged. The bias shape lets one value per channel broadcast over time and
  // frequency.
  Result<Conv2d> conv2d(FileReader& file, const std::string& name, int in, int out, int k) {
    Conv2d c;
    c.weight = tensor(TRY(file.read(name + ".weight", {out, in, k, k})), {k, k, in, out});
    c.bias = tensor(TRY(file.read(name + ".bias", {out})), {1, 1, out, 1});
    return c;
  }

  // Kernel-1 layers keep the row-major [out][in] bytes as ggml's [in, out]; wider kernels are
  // regrouped so each tap is its own [in, out] matrix.
  Result<Linear> linear(FileReader& file, const std::string& name, int in, int out, int k, bool bias) {
    auto w = TRY(file.read(name + ".weight", {out, in, k}));
    Linear l;
    if (k == 1) {
      l.weight = tensor(std::move(w), {in, out, 1, 1});
    } else {
      std::vector<float> taps(w.size());
      // The file varies the tap fastest, while temporal needs the inputs fastest. With in 128, out
      // 32 and k 3, the weight for output 1, input 2, tap 1 moves from (128 + 2) * 3 + 1 = 391 to
      // (32 + 1) * 128 + 2 = 4226.
      for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
          for (int t = 0; t < k; ++t) taps[(std::size_t(t) * out + o) * in + i] = w[(std::size_t(o) * in + i) * k + t];
      l.weight = tensor(std::move(taps), {in, out, k, 1});
    }
    if (bias) l.bias = tensor(TRY(file.read(name + ".bias", {out})), {out, 1, 1, 1});
    return l;
  }

  // Folds (x - mean) / sqrt(var + eps) * gamma + beta into x * scale + shift. With gamma 2,
  // variance 4, mean 3, beta 1 and eps ignored, scale is 1 and shift is -2, so 5 becomes 3 either
  // way. hyper.eps must have been read by then.
  Result<Norm> norm(FileReader& file, const std::string& name, int channels) {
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

  // A file without an architecture name is accepted; only a different name is refused. The input
  // and output sizes are compile-time constants here, so the file may state them but not change
  // them.
  Status read_hyper(const FileReader& file) {
    if (auto arch = file.text("general.architecture"); arch && *arch != "campplus")
      return defect("the file holds a " + *arch + " model, not CAM++");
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
    // The two lists must have equal length because the loop below indexes both with the same b; a
    // false `sane` stops that loop before the first access.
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
    return ok();
  }

  Status read(FileReader& file) {
    TRY(read_hyper(file));
    // Descriptor budget of the weight context. A dense layer creates 9 tensors, within the 12
    // allowed; the fixed layers create 29 and each block's transition at most 4, so 8 blocks need
    // 61 of the 64. New weights must fit these margins.
    const std::size_t layers = std::accumulate(hyper.blocks.begin(), hyper.blocks.end(), std::size_t{0}) * 12 + 64;
    ggml_init_params params{ggml_tensor_overhead() * layers, nullptr, true};
    ctx = ggml_init(params);
    if (ctx == nullptr) return defect("no memory for the model");

    stem = TRY(conv2d(file, "head.conv1", 1, kFrontChannels, 3));
    const std::array<std::string, 4> res_names{"head.layer1.0", "head.layer1.1", "head.layer2.0", "head.layer2.1"};
    for (std::size_t i = 0; i < res.size(); ++i) {
      res[i].conv1 = TRY(conv2d(file, res_names[i] + ".conv1", kFrontChannels, kFrontChannels, 3));
      res[i].conv2 = TRY(conv2d(file, res_names[i] + ".conv2", kFrontChannels, kFrontChannels, 3));
      // The even blocks are the ones network runs with a frequency stride of 2. Their output has
      // fewer bands than their input, so the skip path needs its own convolution; the odd blocks
      // add their input as it is.
      if (i % 2 == 0)
        res[i].shortcut = TRY(conv2d(file, res_names[i] + ".shortcut.0", kFrontChannels, kFrontChannels, 1));
    }
    tail = TRY(conv2d(file, "head.conv2", kFrontChannels, kFrontChannels, 3));
    // Three stages halve the frequency axis (res[0], res[2] and tail), so 80 bands become 10, and
    // 32 channels of 10 bands give 320 inputs per frame.
    const int front = kFrontChannels * int(kFbankBins / 8);
    tdnn = TRY(linear(file, "xvector.tdnn.linear", front, kTdnnChannels, 5, true));

    // Channels entering the next layer. Each dense layer appends `growth` channels and each
    // transition halves the total: with the defaults 128 + 12 * 32 = 512 goes to 256, then 1024 to
    // 512, then 1024 to 512.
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
        layer.local = TRY(linear(file, p + ".cam_layer.linear_local", kBottleneck, hyper.growth, 3, false));
        layer.context1 = TRY(linear(file, p + ".cam_layer.linear1", kBottleneck, kCamContext, 1, true));
        layer.context2 = TRY(linear(file, p + ".cam_layer.linear2", kCamContext, hyper.growth, 1, true));
        block.layers.push_back(std::move(layer));
      }
      channels += hyper.blocks[b] * hyper.growth;
      const std::string t = "xvector.transit" + std::to_string(b + 1);
      block.transit_norm = TRY(norm(file, t + ".nonlinear.batchnorm", channels));
      const int out = channels / 2;
      // The transition's bias is optional in the file; without it l.bias stays null and pointwise
      // skips the addition.
      block.transit = TRY(linear(file, t + ".linear", channels, out, 1, file.has(t + ".linear.bias")));
      channels = out;
      blocks.push_back(std::move(block));
    }
    // Twice the channels, because the pooling hands over a mean and a standard deviation for each:
    // 1024 inputs with the default settings.
    dense = TRY(linear(file, "xvector.dense.linear", 2 * channels, int(kEmbeddingSize), 1, false));
    dense_norm = TRY(norm(file, "xvector.dense.nonlinear.batchnorm", int(kEmbeddingSize)));
    return ok();
  }

  // Runs after read, because it allocates whatever tensors ctx holds at this point; a tensor
  // created later would have no memory.
  Status place(int threads) {
    backend = ggml_backend_cpu_init();
    if (backend == nullptr) return defect("the CPU backend cannot start");
    ggml_backend_cpu_set_n_threads(backend, std::max(1, threads));
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) return defect("no memory for the model's weights");
    for (auto& u : uploads) ggml_backend_tensor_set(u.tensor, u.values.data(), 0, u.values.size() * sizeof(float));
    // The backend now holds its own copy, so the queued vectors are released instead of doubling
    // the model's memory.
    uploads.clear();
    uploads.shrink_to_fit();
    allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (allocator == nullptr) return defect("no memory for the model's work");
    return ok();
  }
};

namespace {

using W = SpeakerModel::Weights;

ggml_tensor* apply_conv2d(ggml_context* g, const Conv2d& c, ggml_tensor* x, int freq_stride, int pad) {
  // Time runs along ggml's first axis, frequency along the second.
  ggml_tensor* y = ggml_conv_2d(g, c.weight, x, 1, freq_stride, pad, pad, 1, 1);
  return ggml_add(g, y, c.bias);
}

// Only conv1 and the shortcut take the stride. The shortcut has no padding and conv1 pads by 1 for
// its kernel of 3, so both turn F bands into (F - 1) / stride + 1 and the sum lines up; 80 bands
// give 40 on either path.
ggml_tensor* apply_res(ggml_context* g, const ResBlock& r, ggml_tensor* x, int stride) {
  ggml_tensor* y = ggml_relu(g, apply_conv2d(g, r.conv1, x, stride, 1));
  y = apply_conv2d(g, r.conv2, y, 1, 1);
  ggml_tensor* skip = r.shortcut.weight ? apply_conv2d(g, r.shortcut, x, stride, 0) : x;
  return ggml_relu(g, ggml_add(g, y, skip));
}

// ggml_mul_mat sums over the first axis of both operands, so [in, out] times [in, frames] gives
// [out, frames], and the bias broadcasts over the frames.
ggml_tensor* pointwise(ggml_context* g, const Linear& l, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(g, l.weight, x);
  return l.bias ? ggml_add(g, y, l.bias) : y;
}

// Channels along the first axis, time along the second: a kernel-k convolution is the sum of
// one matrix product per tap over the padded input, shifted by the dilation and strided.
ggml_tensor* temporal(ggml_context* g, const Linear& l, ggml_tensor* x, int stride, int dilation) {
  const std::int64_t k = l.weight->ne[2], in = l.weight->ne[0], out = l.weight->ne[1];
  // Keeps the output centred. With k 3 and dilation 2 the padding is 2 rows on each side, and
  // output frame f combines input frames f - 2, f and f + 2; at stride 1 the frame count is
  // unchanged.
  const int pad = int(k - 1) / 2 * dilation;
  const std::int64_t frames = (x->ne[1] + 2 * pad - dilation * (k - 1) - 1) / stride + 1;
  ggml_tensor* padded = ggml_pad_ext(g, x, 0, 0, pad, pad, 0, 0, 0, 0);
  ggml_tensor* sum = nullptr;
  for (std::int64_t t = 0; t < k; ++t) {
    ggml_tensor* tap = ggml_view_2d(g, l.weight, in, out, l.weight->nb[1], std::size_t(t) * l.weight->nb[2]);
    // Starts t * dilation rows into the padded input and steps `stride` rows at a time, without
    // copying.
    ggml_tensor* shifted =
        ggml_view_2d(g, padded, in, frames, padded->nb[1] * stride, std::size_t(t * dilation) * padded->nb[1]);
    // With a stride the view skips rows and is no longer contiguous, so it is packed before the
    // product.
    if (stride != 1) shifted = ggml_cont(g, shifted);
    ggml_tensor* part = ggml_mul_mat(g, tap, shifted);
    sum = sum ? ggml_add(g, sum, part) : part;
  }
  return l.bias ? ggml_add(g, sum, l.bias) : sum;
}

ggml_tensor* normed(ggml_context* g, const Norm& n, ggml_tensor* x) {
  return ggml_add(g, ggml_mul(g, x, n.scale), n.shift);
}

struct Inputs {
  ggml_tensor* features;  // [frames, 80]
  ggml_tensor* pool;      // [frames', segments + 1]: the utterance mean, then each segment's mean
  ggml_tensor* spread;    // [segments + 1, frames']: back to every frame of the segment
};

// A dense layer's new channels: the dilated local view gated by the utterance and segment context.
ggml_tensor* dense_layer(ggml_context* g, const DenseLayer& d, ggml_tensor* x, int dilation, const Inputs& in) {
  ggml_tensor* h = ggml_relu(g, normed(g, d.norm, x));
  h = ggml_relu(g, pointwise(g, d.linear1, h));
  ggml_tensor* local = temporal(g, d.local, h, 1, dilation);
  // h is turned to [frames', 128] because the product sums over the first axis, which here must be
  // time, matching the columns of the pool matrix.
  ggml_tensor* means = ggml_mul_mat(g, ggml_cont(g, ggml_transpose(g, h)), in.pool);  // [128, segments + 1]
  // The context is linear up to its bias, so it is projected before it is spread over time.
  ggml_tensor* projected = ggml_mul_mat(g, d.context1.weight, means);  // [64, segments + 1]
  // Each spread column picks the utterance mean and one segment mean and adds them. The bias is
  // left for the next line so that it counts once per frame; projecting with pointwise above would
  // have added it to both means.
  ggml_tensor* context = ggml_mul_mat(g, ggml_cont(g, ggml_transpose(g, projected)), in.spread);
  context = ggml_relu(g, ggml_add(g, context, d.context1.bias));
  ggml_tensor* gate = ggml_sigmoid(g, pointwise(g, d.context2, context));
  return ggml_mul(g, local, gate);
}

ggml_tensor* network(ggml_context* g, const W& w, const Inputs& in) {
  ggml_tensor* x = ggml_relu(g, apply_conv2d(g, w.stem, in.features, 1, 1));
  // The stride pattern must match the shortcuts loaded in Weights::read: a block with stride 2 and
  // no shortcut would add tensors of different sizes.
  for (std::size_t i = 0; i < w.res.size(); ++i) x = apply_res(g, w.res[i], x, i % 2 == 0 ? 2 : 1);
  x = ggml_relu(g, apply_conv2d(g, w.tail, x, 2, 1));  // [frames, 10, 32]
  // Stacks the bands of channel 0, then those of channel 1, and so on. This order decides which
  // column of the tdnn weight meets which band.
  x = ggml_reshape_2d(g, x, x->ne[0], x->ne[1] * x->ne[2]);
  x = ggml_cont(g, ggml_transpose(g, x));  // [320, frames]
  x = ggml_relu(g, temporal(g, w.tdnn, x, 2, 1));
  for (const auto& block : w.blocks) {
    // The layer's new channels go behind the existing ones, which keeps the order that the next
    // layer's norm and linear1 weights were read for.
    for (const auto& layer : block.layers) x = ggml_concat(g, x, dense_layer(g, layer, x, block.dilation, in), 0);
    x = ggml_relu(g, normed(g, block.transit_norm, x));
    x = pointwise(g, block.transit, x);
  }
  x = ggml_relu(g, x);
  ggml_tensor* by_time = ggml_cont(g, ggml_transpose(g, x));  // [frames, channels]
  ggml_tensor* mean = ggml_mean(g, by_time);                  // [1, channels]
  ggml_tensor* deviation = ggml_sub(g, by_time, mean);
  // Divides by n - 1 for the sample deviation. The lower bound of 1 keeps a single frame from
  // dividing by zero; embed's minimum of 8 input frames leaves at least 4 here.
  const float bessel = 1.0F / float(std::max<std::int64_t>(1, by_time->ne[0] - 1));
  ggml_tensor* spread = ggml_sqrt(g, ggml_scale(g, ggml_sum_rows(g, ggml_sqr(g, deviation)), bessel));
  ggml_tensor* stats = ggml_concat(g, mean, spread, 1);
  // The concat gives [1, 2 * channels], all means before all deviations; the reshape makes it one
  // column, as pointwise expects its inputs on the first axis.
  stats = ggml_reshape_2d(g, stats, stats->ne[1], 1);
  ggml_tensor* embedding = normed(g, w.dense_norm, pointwise(g, w.dense, stats));
  return ggml_l2_norm(g, embedding, 1e-12F);
}

// Segment pooling matrices for `frames` frames: average-pooled segments (the last one shorter)
// plus the utterance mean, and the map that hands each frame its segment's value and the mean.
std::pair<std::vector<float>, std::vector<float>> pooling(std::int64_t frames, int segment) {
  // Rounded up, so a partial segment at the end gets its own column: 250 frames with segments of
  // 100 give 3 segments and 4 columns, column 0 being the utterance.
  const std::int64_t segments = (frames + segment - 1) / segment;
  const std::int64_t columns = segments + 1;
  std::vector<float> pool(std::size_t(frames * columns), 0.0F), spread(std::size_t(columns * frames), 0.0F);
  // Continuing that example, frame 230 lies in segment 2, which has 50 frames. It gets 1/250 at
  // pool[230] and 1/50 at pool[980], and ones at spread[920] and spread[923]. Dividing by the real
  // length keeps the short segment a true mean.
  for (std::int64_t t = 0; t < frames; ++t) {
    const std::int64_t s = t / segment;
    const std::int64_t length = std::min<std::int64_t>(segment, frames - s * segment);
    pool[std::size_t(t)] = 1.0F / float(frames);
    pool[std::size_t((s + 1) * frames + t)] = 1.0F / float(length);
    spread[std::size_t(t * columns)] = 1.0F;
    spread[std::size_t(t * columns + s + 1)] = 1.0F;
  }
  return {std::move(pool), std::move(spread)};
}

// Polled by the CPU backend while it computes; returning true makes it abandon the graph.
bool stop_requested(void* data) { return static_cast<std::stop_token*>(data)->stop_requested(); }

}  // namespace

SpeakerModel::SpeakerModel() : weights_(std::make_unique<Weights>()) {}
// Defined here, where Weights is complete, because unique_ptr needs the full type to delete it.
SpeakerModel::~SpeakerModel() = default;

// The queue filled by read is what place uploads, so the order is fixed. If either fails, the
// unique_ptr frees what was built so far; on success the reader closes, as the model no longer
// needs the file.
Result<std::unique_ptr<SpeakerModel>> SpeakerModel::load(const std::filesystem::path& file, int threads) {
  auto reader = TRY(FileReader::open(file));
  std::unique_ptr<SpeakerModel> model(new SpeakerModel());
  TRY(model->weights_->read(reader));
  TRY(model->weights_->place(threads));
  return model;
}

Result<std::vector<float>> SpeakerModel::embed(std::span<const float> samples, std::stop_token cancel) {
  const auto features = speaker_fbank(samples);
  const auto frames = std::int64_t(features.size() / kFbankBins);
  if (frames < 8) return defect("the span is too short for a voice vector");
  // Must equal the frame count temporal computes for kernel 5, stride 2 and padding 2, since the
  // pooling matrices are sized by it: 100 frames give 50 and 101 give 51. Otherwise the products
  // in dense_layer would not fit.
  const std::int64_t reduced = (frames - 1) / 2 + 1;  // after the strided TDNN layer
  const auto [pool, spread] = pooling(reduced, weights_->hyper.segment);
  const std::int64_t columns = std::int64_t(pool.size()) / reduced;

  // Memory for descriptors and the graph only; no_alloc is set below, and the tensor data comes
  // from the allocator.
  const std::size_t bytes = ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false);
  ggml_init_params params{bytes, nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> g(ggml_init(params), ggml_free);
  if (!g) return defect("no memory for the graph");
  Inputs in{ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, frames, std::int64_t(kFbankBins)),
            ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, reduced, columns),
            ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, columns, reduced)};
  // The allocator treats marked inputs as data supplied from outside, and the output mark below
  // keeps the result's memory from being reused before it is read.
  for (auto* t : {in.features, in.pool, in.spread}) ggml_set_input(t);
  ggml_tensor* out = network(g.get(), *weights_, in);
  ggml_set_output(out);
  ggml_cgraph* graph = ggml_new_graph_custom(g.get(), kMaxNodes, false);
  ggml_build_forward_expand(graph, out);
  if (!ggml_gallocr_alloc_graph(weights_->allocator, graph)) return defect("no memory for the graph");

  // The filterbank is frame-major; the graph wants time along its first axis.
  std::vector<float> by_band(features.size());
  for (std::int64_t t = 0; t < frames; ++t)
    for (std::size_t b = 0; b < kFbankBins; ++b) by_band[b * frames + t] = features[t * kFbankBins + b];
  // The inputs are written only now because they have no memory until the allocator has placed the
  // graph.
  ggml_backend_tensor_set(in.features, by_band.data(), 0, by_band.size() * sizeof(float));
  ggml_backend_tensor_set(in.pool, pool.data(), 0, pool.size() * sizeof(float));
  ggml_backend_tensor_set(in.spread, spread.data(), 0, spread.size() * sizeof(float));

  // The callback holds the address of the local `cancel`, so it is removed right after the
  // computation; left in place it would point at a dead object in the next call.
  ggml_backend_cpu_set_abort_callback(weights_->backend, stop_requested, &cancel);
  const auto status = ggml_backend_graph_compute(weights_->backend, graph);
  ggml_backend_cpu_set_abort_callback(weights_->backend, nullptr, nullptr);
  // Tested before the status, because an aborted graph also reports a status other than success
  // and would otherwise look like a defect. A stop that arrives just after the last operation
  // counts as cancelled too.
  if (cancel.stop_requested()) return Failure::cancellation();
  if (status != GGML_STATUS_SUCCESS) return defect("the computation failed");
  std::vector<float> vector(kEmbeddingSize);
  ggml_backend_tensor_get(out, vector.data(), 0, vector.size() * sizeof(float));
  return vector;
}

}  // namespace speech::speaker
