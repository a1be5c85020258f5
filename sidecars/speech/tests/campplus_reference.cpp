/*
 * Computes a unit-length speaker embedding from filterbank features with plain loops, taking the
 * weights from a GGUF file by tensor name. The features pass through two-dimensional convolutions,
 * are flattened to one channel axis, run through three blocks of densely connected layers and are
 * pooled over time into means and deviations. A last projection and normalisation give the vector.
 * Map and Seq carry the activations between steps, both with frames as the innermost axis.
 */
#include "campplus_reference.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "speaker/speaker_fbank.hpp"

namespace speech::testing {
namespace {

namespace fs = std::filesystem;
using speaker::kFbankBins;

// Owns both contexts for its lifetime. The weight pointers returned by data point into ctx_ and
// are valid only as long as the object.
class ReferenceCampplus {
 public:
  explicit ReferenceCampplus(const fs::path& file) {
    // With no_alloc false, the loader creates ctx_ and reads the tensor data into it, so weights
    // can be read straight from memory.
    gguf_init_params params{false, &ctx_};
    gguf_ = gguf_init_from_file(file.c_str(), params);
    if (gguf_ == nullptr) throw std::runtime_error("unreadable " + file.string());
  }
  ~ReferenceCampplus() {
    ggml_free(ctx_);
    gguf_free(gguf_);
  }

  std::vector<float> embed(const std::vector<float>& features) const {
    // Whole frames only; leftover values at the end are ignored.
    const std::size_t frames = features.size() / kFbankBins;
    Map x{1, kFbankBins, frames, {}};
    x.v.resize(kFbankBins * frames);
    // The input holds all bands of one frame together, while Map keeps the frames of one band
    // together, hence the transposition.
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t f = 0; f < kFbankBins; ++f) x.at(0, f, t) = features[t * kFbankBins + f];
    x = relu(conv2d(x, "head.conv1", 1, 1));
    // The first unit of each layer halves the bands, and head.conv2 does so once more: 80 bands
    // would become 40, 20 and 10. The frame count stays the same.
    for (const char* layer : {"head.layer1", "head.layer2"}) {
      x = residual(x, std::string(layer) + ".0", 2);
      x = residual(x, std::string(layer) + ".1", 1);
    }
    x = relu(conv2d(x, "head.conv2", 2, 1));
    // No values move: Map already stores each channel and band as one run of frames, which is the
    // layout of Seq.
    Seq h{x.c * x.f, x.t, x.v};  // channel c * 10 + band
    // This stride of 2 is the only one along time.
    h = relu(conv1d(h, "xvector.tdnn.linear", 2, 2, 1));
    const int blocks[] = {12, 24, 16}, dilations[] = {1, 2, 2};
    for (int b = 0; b < 3; ++b) {
      // Each layer's output is appended to its input, so a later layer sees the block's input and
      // all earlier outputs. Tensor names count from 1, the loops from 0.
      for (int l = 0; l < blocks[b]; ++l)
        h = concat(h,
                   dense(h, "xvector.block" + std::to_string(b + 1) + ".tdnnd" + std::to_string(l + 1), dilations[b]));
      const std::string t = "xvector.transit" + std::to_string(b + 1);
      h = conv1d(relu(norm(h, t + ".nonlinear.batchnorm")), t + ".linear", 1, 0, 1);
    }
    h = relu(h);
    // The first half holds the channel means, the second the deviations. Dividing by frames minus
    // one means at least two frames must be left after the stride.
    Seq stats{2 * h.c, 1, std::vector<float>(2 * h.c)};
    for (std::size_t c = 0; c < h.c; ++c) {
      double sum = 0, squares = 0;
      for (std::size_t t = 0; t < h.t; ++t) sum += h.at(c, t);
      const double mean = sum / double(h.t);
      for (std::size_t t = 0; t < h.t; ++t) squares += (h.at(c, t) - mean) * (h.at(c, t) - mean);
      stats.v[c] = float(mean);
      stats.v[h.c + c] = float(std::sqrt(squares / double(h.t - 1)));
    }
    auto out = norm(conv1d(stats, "xvector.dense.linear", 1, 0, 1), "xvector.dense.nonlinear.batchnorm");
    double length = 0;
    for (float v : out.v) length += double(v) * v;
    for (auto& v : out.v) v = float(v / std::sqrt(length));
    return out.v;
  }

 private:
  struct Map {  // [channel][band][frame]
    std::size_t c, f, t;
    std::vector<float> v;
    float& at(std::size_t ci, std::size_t fi, std::size_t ti) { return v[(ci * f + fi) * t + ti]; }
    // Signed indexes let a kernel reach beyond the edges, where it reads zero; this is how the
    // convolutions pad.
    float get(std::size_t ci, long fi, long ti) const {
      if (fi < 0 || ti < 0 || std::size_t(fi) >= f || std::size_t(ti) >= t) return 0.0F;
      return v[(ci * f + std::size_t(fi)) * t + std::size_t(ti)];
    }
  };
  struct Seq {  // [channel][frame]
    std::size_t c, t;
    std::vector<float> v;
    float& at(std::size_t ci, std::size_t ti) { return v[ci * t + ti]; }
    float get(std::size_t ci, long ti) const {
      return ti < 0 || std::size_t(ti) >= t ? 0.0F : v[ci * t + std::size_t(ti)];
    }
  };

  // The cast expects the tensor to be stored as 32-bit floats.
  const float* data(const std::string& name) const {
    ggml_tensor* t = ggml_get_tensor(ctx_, name.c_str());
    if (t == nullptr) throw std::runtime_error("no " + name);
    return static_cast<const float*>(t->data);
  }
  bool has(const std::string& name) const { return ggml_get_tensor(ctx_, name.c_str()) != nullptr; }
  // The first dimension is read as the output channel count, although the weights are indexed with
  // the output as the slowest axis.
  std::size_t rows(const std::string& name) const { return std::size_t(ggml_get_tensor(ctx_, name.c_str())->ne[0]); }

  template <class T>
  static T relu(T x) {
    for (auto& v : x.v) v = std::max(v, 0.0F);
    return x;
  }

  // The kernel size follows from the padding: 1 means 3 by 3, 0 means 1 by 1. The stride applies
  // to bands only, so with stride 2 and padding 1, 80 bands give (80 + 2 - 3) / 2 + 1 = 40.
  Map conv2d(const Map& x, const std::string& name, std::size_t freq_stride, long pad) const {
    const float* w = data(name + ".weight");
    const float* b = data(name + ".bias");
    const std::size_t out = rows(name + ".weight");
    const long k = 2 * pad + 1;
    Map y{out, (x.f + 2 * std::size_t(pad) - std::size_t(k)) / freq_stride + 1, x.t, {}};
    y.v.assign(y.c * y.f * y.t, 0.0F);
    for (std::size_t o = 0; o < out; ++o)
      for (std::size_t fo = 0; fo < y.f; ++fo)
        for (std::size_t t = 0; t < x.t; ++t) {
          double sum = b[o];
          for (std::size_t i = 0; i < x.c; ++i)
            for (long kf = 0; kf < k; ++kf)
              for (long kt = 0; kt < k; ++kt)
                sum += double(w[((o * x.c + i) * k + kf) * k + kt]) *
                       x.get(i, long(fo * freq_stride) + kf - pad, long(t) + kt - pad);
          y.at(o, fo, t) = float(sum);
        }
    return y;
  }

  Map residual(const Map& x, const std::string& name, std::size_t stride) const {
    Map y = conv2d(relu(conv2d(x, name + ".conv1", stride, 1)), name + ".conv2", 1, 1);
    // The skip path must match y in shape for the addition. At stride 2 a 1 by 1 convolution
    // halves its bands too; otherwise x is added as it is, which needs equal channel counts.
    const Map skip = stride == 2 ? conv2d(x, name + ".shortcut.0", 2, 0) : x;
    for (std::size_t i = 0; i < y.v.size(); ++i) y.v[i] += skip.v[i];
    return relu(y);
  }

  Seq conv1d(const Seq& x, const std::string& name, std::size_t stride, long pad, long dilation) const {
    const float* w = data(name + ".weight");
    ggml_tensor* wt = ggml_get_tensor(ctx_, (name + ".weight").c_str());
    const std::size_t n_out = std::size_t(wt->ne[0]);
    // The kernel width is worked out from the weight size: 6144 values for 32 inputs and 64
    // outputs give 3.
    const long k = long(ggml_nelements(wt) / std::int64_t(n_out * x.c));
    const float* b = has(name + ".bias") ? data(name + ".bias") : nullptr;
    // Width 3 with equal padding and dilation keeps the length: 50 frames at dilation 2 give (50 +
    // 4 - 4 - 1) / 1 + 1 = 50.
    Seq y{n_out, (x.t + 2 * std::size_t(pad) - std::size_t(dilation * (k - 1)) - 1) / stride + 1, {}};
    y.v.assign(y.c * y.t, 0.0F);
    for (std::size_t o = 0; o < n_out; ++o)
      for (std::size_t t = 0; t < y.t; ++t) {
        double sum = b ? b[o] : 0.0;
        for (std::size_t i = 0; i < x.c; ++i)
          for (long kk = 0; kk < k; ++kk)
            sum += double(w[(o * x.c + i) * std::size_t(k) + std::size_t(kk)]) *
                   x.get(i, long(t * stride) + kk * dilation - pad);
        y.at(o, t) = float(sum);
      }
    return y;
  }

  // Uses the stored running mean and variance, so a frame's result does not depend on the other
  // frames.
  Seq norm(Seq x, const std::string& name) const {
    const float *g = data(name + ".weight"), *b = data(name + ".bias"), *m = data(name + ".running_mean"),
                *v = data(name + ".running_var");
    for (std::size_t c = 0; c < x.c; ++c)
      for (std::size_t t = 0; t < x.t; ++t)
        x.at(c, t) = float((x.at(c, t) - m[c]) / std::sqrt(double(v[c]) + 1e-5) * g[c] + b[c]);
    return x;
  }

  // With channels outermost, appending the values adds channels; both inputs need the same frame
  // count.
  static Seq concat(Seq a, const Seq& b) {
    a.v.insert(a.v.end(), b.v.begin(), b.v.end());
    a.c += b.c;
    return a;
  }

  Seq dense(const Seq& x, const std::string& name, long dilation) const {
    Seq h = relu(conv1d(relu(norm(x, name + ".nonlinear1.batchnorm")), name + ".linear1", 1, 0, 1));
    Seq local = conv1d(h, name + ".cam_layer.linear_local", 1, dilation, dilation);
    // Each frame gets the channel's overall mean plus the mean of its 100-frame segment. The last
    // segment is divided by its own length: with 250 frames, the third covers 200 to 249 and
    // divides by 50.
    Seq context{h.c, h.t, std::vector<float>(h.v.size())};
    for (std::size_t c = 0; c < h.c; ++c) {
      double all = 0;
      for (std::size_t t = 0; t < h.t; ++t) all += h.at(c, t);
      for (std::size_t start = 0; start < h.t; start += 100) {
        const std::size_t end = std::min(h.t, start + 100);
        double part = 0;
        for (std::size_t t = start; t < end; ++t) part += h.at(c, t);
        for (std::size_t t = start; t < end; ++t)
          context.at(c, t) = float(all / double(h.t) + part / double(end - start));
      }
    }
    Seq gate =
        conv1d(relu(conv1d(context, name + ".cam_layer.linear1", 1, 0, 1)), name + ".cam_layer.linear2", 1, 0, 1);
    // A sigmoid turns the gate into a factor between 0 and 1, and a gate of 0 halves the value.
    // Both sequences must have the same shape, as they are paired by flat index.
    for (std::size_t i = 0; i < local.v.size(); ++i) local.v[i] *= float(1.0 / (1.0 + std::exp(-double(gate.v[i]))));
    return local;
  }

  ggml_context* ctx_ = nullptr;
  gguf_context* gguf_ = nullptr;
};

}  // namespace

// Loads the file on each call; the temporary frees it once embed has returned its own vector.
std::vector<float> reference_campplus_embedding(const fs::path& file, const std::vector<float>& features) {
  return ReferenceCampplus(file).embed(features);
}

}  // namespace speech::testing
