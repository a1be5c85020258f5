// The speaker model on random weights written in the hosted file's layout: the filterbank against
// its definition, the vectors' shape and behaviour, the load errors, and the voice batch checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

#include "campplus_test_model.hpp"
#include "ggml.h"
#include "gguf.h"
#include "speaker/speaker_fbank.hpp"
#include "speaker/speaker_model.hpp"
#include "speaker/voice_embedding.hpp"

namespace speech::speaker {
namespace {

namespace fs = std::filesystem;
using speaker::kFbankBins;

std::vector<float> noise(std::size_t n, std::uint32_t seed, float level = 0.3F) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, level);
  std::vector<float> out(n);
  for (auto& v : out) v = std::clamp(d(random), -1.0F, 1.0F);
  return out;
}

std::vector<float> chirp(std::size_t n, double from_hz, double to_hz) {
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hz = from_hz + (to_hz - from_hz) * double(i) / double(n);
    phase += 2.0 * std::numbers::pi * hz / 16000.0;
    out[i] = float(0.5 * std::sin(phase) + 0.05 * std::sin(7.3 * phase));
  }
  return out;
}

// One frame's log band energies straight from the definition, in double precision with a plain DFT.
std::vector<double> reference_frame(const std::vector<float>& samples, std::size_t frame) {
  constexpr std::size_t n = 400, fft = 512;
  std::vector<double> x(n);
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += (x[i] = samples[frame * 160 + i]);
  mean /= n;
  for (auto& v : x) v -= mean;
  for (std::size_t i = n - 1; i > 0; --i) x[i] -= 0.97 * x[i - 1];
  x[0] *= 1.0 - 0.97;
  for (std::size_t i = 0; i < n; ++i)
    x[i] *= std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1)), 0.85);
  std::vector<double> power(fft / 2);
  for (std::size_t k = 0; k < fft / 2; ++k) {
    std::complex<double> sum;
    for (std::size_t i = 0; i < n; ++i) sum += x[i] * std::polar(1.0, -2.0 * std::numbers::pi * double(k * i) / fft);
    power[k] = std::norm(sum);
  }
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double low = mel(20.0), step = (mel(8000.0) - low) / 81.0;
  std::vector<double> out(80);
  for (std::size_t b = 0; b < 80; ++b) {
    const double left = low + double(b) * step, centre = left + step, right = centre + step;
    double energy = 0.0;
    for (std::size_t k = 0; k < fft / 2; ++k) {
      const double m = mel(double(k) * 16000.0 / fft);
      if (m > left && m < right) energy += power[k] * (m <= centre ? (m - left) / step : (right - m) / step);
    }
    out[b] = std::log(std::max(energy, double(FLT_EPSILON)));
  }
  return out;
}

TEST(SpeakerFbank, MatchesTheDefinitionAndRemovesBandMeans) {
  const auto samples = chirp(400 + 160 * 4, 150.0, 3000.0);
  ASSERT_EQ(speaker::fbank_frame_count(samples.size()), 5U);
  EXPECT_EQ(speaker::fbank_frame_count(399), 0U);
  const auto frames = speaker::log_mel_frames(samples);
  ASSERT_EQ(frames.size(), 5 * kFbankBins);
  for (std::size_t f : {0U, 2U, 4U}) {
    const auto want = reference_frame(samples, f);
    for (std::size_t b = 0; b < kFbankBins; ++b)
      EXPECT_NEAR(frames[f * kFbankBins + b], want[b], 2e-3 * std::max(1.0, std::fabs(want[b])))
          << "frame " << f << " band " << b;
  }
  const auto features = speaker::speaker_fbank(samples);
  for (std::size_t b = 0; b < kFbankBins; ++b) {
    double sum = 0.0;
    for (std::size_t f = 0; f < 5; ++f) sum += features[f * kFbankBins + b];
    EXPECT_NEAR(sum, 0.0, 1e-3);
    EXPECT_NEAR(features[b],
                frames[b] - (frames[b] + frames[kFbankBins + b] + frames[2 * kFbankBins + b] +
                             frames[3 * kFbankBins + b] + frames[4 * kFbankBins + b]) /
                                5.0,
                1e-4);
  }
}

class SpeakerModelFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("talvorin-speaker-" + std::to_string(::getpid())));
    testing::write_campplus_model(good());
    // A download cut short, and a file of the wrong shape.
    const auto cut = *folder_ / "cut" / "campplus.gguf";
    fs::create_directories(cut.parent_path());
    fs::copy_file(good(), cut);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    variant("shape", {.alter = [](auto& t) {
              if (t.name == "head.layer1.0.conv1.weight") t.shape = {32, 32, 3, 5};
            }});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*folder_, ec);
    delete folder_;
  }
  static fs::path good() { return *folder_ / "good" / "campplus.gguf"; }
  static fs::path variant(const std::string& name, const testing::CampplusOptions& options) {
    const auto file = *folder_ / name / "campplus.gguf";
    testing::write_campplus_model(file, options);
    return file;
  }
  static fs::path* folder_;
};
fs::path* SpeakerModelFile::folder_ = nullptr;

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST_F(SpeakerModelFile, IsWrittenInTheHostedLayoutAtTheHostedSize) {
  // Every key, tensor, type and dimension as the hosted file has them: its size is the hosted one.
  EXPECT_EQ(fs::file_size(good()), 27'684'640U);
  ggml_context* meta = nullptr;
  gguf_init_params params{true, &meta};
  gguf_context* file = gguf_init_from_file(good().c_str(), params);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(gguf_get_version(file), 3U);
  EXPECT_EQ(gguf_get_alignment(file), 32U);
  EXPECT_EQ(gguf_get_n_tensors(file), 619);
  EXPECT_LT(gguf_find_key(file, "general.architecture"), 0);
  ASSERT_GE(gguf_find_key(file, "vokra.model.arch"), 0);
  EXPECT_STREQ(gguf_get_val_str(file, gguf_find_key(file, "vokra.model.arch")), "campplus");
  std::size_t norms = 0;
  for (std::int64_t i = 0; i < gguf_get_n_tensors(file); ++i) {
    const std::string name = gguf_get_tensor_name(file, i);
    EXPECT_EQ(gguf_get_tensor_type(file, i), GGML_TYPE_F32) << name;
    if (name.ends_with(".running_var")) ++norms;
  }
  EXPECT_EQ(norms, 56U);
  // Outermost dimension first, as the exporter wrote them.
  const ggml_tensor* stem = ggml_get_tensor(meta, "head.conv1.weight");
  ASSERT_NE(stem, nullptr);
  EXPECT_EQ(std::vector<std::int64_t>(stem->ne, stem->ne + 4), (std::vector<std::int64_t>{32, 1, 3, 3}));
  gguf_free(file);
  ggml_free(meta);
}

TEST_F(SpeakerModelFile, GivesDeterministicUnitVectorsThatDifferWithTheVoice) {
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model) << model.error().message;
  const auto a = noise(32'000, 1), b = chirp(48'000, 120.0, 900.0);
  auto first = (*model)->embed(a);
  auto again = (*model)->embed(a);
  auto other = (*model)->embed(b);
  ASSERT_TRUE(first && again && other);
  ASSERT_EQ(first->size(), speaker::kEmbeddingSize);
  EXPECT_TRUE(bool(validate_voice_vector(*first)));
  EXPECT_TRUE(bool(validate_voice_vector(*other)));
  for (std::size_t i = 0; i < first->size(); ++i) EXPECT_FLOAT_EQ((*first)[i], (*again)[i]);
  EXPECT_LT(cosine(*first, *other), 0.999);
  // A single thread computes the same vector.
  auto single = speaker::SpeakerModel::load(good(), 1);
  ASSERT_TRUE(single);
  auto alone = (*single)->embed(a);
  ASSERT_TRUE(alone);
  for (std::size_t i = 0; i < first->size(); ++i) EXPECT_NEAR((*first)[i], (*alone)[i], 1e-5);
}

TEST_F(SpeakerModelFile, BatchesGiveEachSpanTheVectorItGetsAlone) {
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model);
  // Spans of a batch are distinct voices, so a mix-up between them shows.
  std::vector<std::vector<float>> voices;
  for (std::uint32_t i = 0; i < speaker::kEmbeddingBatch + 3; ++i)
    voices.push_back(i % 2 ? noise(24'000, 100 + i, 0.05F + 0.02F * float(i)) : chirp(24'000, 100.0 + 40.0 * i, 900.0));
  const auto longer = chirp(40'000, 150.0, 2000.0);
  const auto n = speaker::kEmbeddingBatch;
  struct Case {
    const char* name;
    std::vector<std::span<const float>> spans;
  };
  const auto first = [&](std::size_t count) {
    return std::vector<std::span<const float>>(voices.begin(), voices.begin() + std::ptrdiff_t(count));
  };
  const std::vector<Case> cases{
      {"one span", first(1)},
      {"several in one graph", first(3)},
      {"a full batch", first(n)},
      {"a full batch and a ragged last one", first(n + 3)},
      {"lengths changing within the batch", {voices[0], voices[1], longer, voices[2], longer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = (*model)->embed_batch(c.spans);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), c.spans.size());
    for (std::size_t s = 0; s < c.spans.size(); ++s) {
      auto alone = (*model)->embed(c.spans[s]);
      ASSERT_TRUE(alone);
      for (std::size_t i = 0; i < speaker::kEmbeddingSize; ++i) ASSERT_NEAR((*batch)[s][i], (*alone)[i], 1e-5) << s;
    }
  }
  auto none = (*model)->embed_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One span too short fails the batch.
  const std::vector<float> blip(1'000, 0.1F);
  EXPECT_FALSE((*model)->embed_batch(std::vector<std::span<const float>>{voices[0], blip}));
}

TEST_F(SpeakerModelFile, CancellationStopsTheComputation) {
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model);
  std::stop_source stop;
  stop.request_stop();
  auto vector = (*model)->embed(noise(32'000, 3), stop.get_token());
  ASSERT_FALSE(vector);
  EXPECT_EQ(vector.error().kind, frames::FailureKind::Cancelled);
  // Graphs side by side stop too.
  const auto span = noise(24'000, 4);
  const std::vector<std::span<const float>> spans(3 * speaker::kEmbeddingBatch, span);
  auto batch = (*model)->embed_batch(spans, stop.get_token());
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind, frames::FailureKind::Cancelled);
}

TEST_F(SpeakerModelFile, RefusesBrokenModelsNamingTheDefect) {
  struct Case {
    std::string name;
    testing::CampplusOptions options;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"missing",
       {.alter =
            [](auto& t) {
              if (t.name == "xvector.block2.tdnnd7.cam_layer.linear2.bias") t.name.clear();
            }},
       "xvector.block2.tdnnd7.cam_layer.linear2.bias is missing"},
      {"width",
       {.alter =
            [](auto& t) {
              if (t.name == "xvector.dense.linear.weight") t.shape = {191, 1024, 1};
            }},
       "xvector.dense.linear.weight has the wrong shape"},
      {"another architecture", {.architecture = "eres2net"}, "the file holds a eres2net model, not CAM++"},
      {"no architecture", {.architecture = ""}, "the file does not name its architecture"},
  };
  for (const auto& c : cases) {
    auto model = speaker::SpeakerModel::load(variant(c.name, c.options), 1);
    ASSERT_FALSE(model) << c.name;
    EXPECT_NE(model.error().message.find(c.reason), std::string::npos) << model.error().message;
  }
  auto shape = speaker::SpeakerModel::load(*folder_ / "shape" / "campplus.gguf", 1);
  EXPECT_NE(shape.error().message.find("head.layer1.0.conv1.weight has the wrong shape"), std::string::npos);
  auto cut = speaker::SpeakerModel::load(*folder_ / "cut" / "campplus.gguf", 1);
  EXPECT_NE(cut.error().message.find("past the end of the file"), std::string::npos);
  // A file that is not GGUF at all.
  const auto text = *folder_ / "text" / "campplus.gguf";
  fs::create_directories(text.parent_path());
  std::ofstream(text) << "not a model";
  EXPECT_FALSE(speaker::SpeakerModel::load(text, 1));
}

// The network written out from its definition with plain loops over the file's row-major tensors,
// batch norms unfolded: what the graph must compute.
class ReferenceCampplus {
 public:
  explicit ReferenceCampplus(const fs::path& file) {
    gguf_init_params params{false, &ctx_};
    gguf_ = gguf_init_from_file(file.c_str(), params);
    if (gguf_ == nullptr) throw std::runtime_error("unreadable " + file.string());
  }
  ~ReferenceCampplus() {
    ggml_free(ctx_);
    gguf_free(gguf_);
  }

  std::vector<float> embed(const std::vector<float>& features) const {
    const std::size_t frames = features.size() / kFbankBins;
    Map x{1, kFbankBins, frames, {}};
    x.v.resize(kFbankBins * frames);
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t f = 0; f < kFbankBins; ++f) x.at(0, f, t) = features[t * kFbankBins + f];
    x = relu(conv2d(x, "head.conv1", 1, 1));
    for (const char* layer : {"head.layer1", "head.layer2"}) {
      x = residual(x, std::string(layer) + ".0", 2);
      x = residual(x, std::string(layer) + ".1", 1);
    }
    x = relu(conv2d(x, "head.conv2", 2, 1));
    Seq h{x.c * x.f, x.t, x.v};  // channel c * 10 + band
    h = relu(conv1d(h, "xvector.tdnn.linear", 2, 2, 1));
    const int blocks[] = {12, 24, 16}, dilations[] = {1, 2, 2};
    for (int b = 0; b < 3; ++b) {
      for (int l = 0; l < blocks[b]; ++l)
        h = concat(h,
                   dense(h, "xvector.block" + std::to_string(b + 1) + ".tdnnd" + std::to_string(l + 1), dilations[b]));
      const std::string t = "xvector.transit" + std::to_string(b + 1);
      h = conv1d(relu(norm(h, t + ".nonlinear.batchnorm")), t + ".linear", 1, 0, 1);
    }
    h = relu(h);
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

  const float* data(const std::string& name) const {
    ggml_tensor* t = ggml_get_tensor(ctx_, name.c_str());
    if (t == nullptr) throw std::runtime_error("no " + name);
    return static_cast<const float*>(t->data);
  }
  bool has(const std::string& name) const { return ggml_get_tensor(ctx_, name.c_str()) != nullptr; }
  std::size_t rows(const std::string& name) const { return std::size_t(ggml_get_tensor(ctx_, name.c_str())->ne[0]); }

  template <class T>
  static T relu(T x) {
    for (auto& v : x.v) v = std::max(v, 0.0F);
    return x;
  }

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
    const Map skip = stride == 2 ? conv2d(x, name + ".shortcut.0", 2, 0) : x;
    for (std::size_t i = 0; i < y.v.size(); ++i) y.v[i] += skip.v[i];
    return relu(y);
  }

  Seq conv1d(const Seq& x, const std::string& name, std::size_t stride, long pad, long dilation) const {
    const float* w = data(name + ".weight");
    ggml_tensor* wt = ggml_get_tensor(ctx_, (name + ".weight").c_str());
    const std::size_t n_out = std::size_t(wt->ne[0]);
    const long k = long(ggml_nelements(wt) / std::int64_t(n_out * x.c));
    const float* b = has(name + ".bias") ? data(name + ".bias") : nullptr;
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

  Seq norm(Seq x, const std::string& name) const {
    const float *g = data(name + ".weight"), *b = data(name + ".bias"), *m = data(name + ".running_mean"),
                *v = data(name + ".running_var");
    for (std::size_t c = 0; c < x.c; ++c)
      for (std::size_t t = 0; t < x.t; ++t)
        x.at(c, t) = float((x.at(c, t) - m[c]) / std::sqrt(double(v[c]) + 1e-5) * g[c] + b[c]);
    return x;
  }

  static Seq concat(Seq a, const Seq& b) {
    a.v.insert(a.v.end(), b.v.begin(), b.v.end());
    a.c += b.c;
    return a;
  }

  Seq dense(const Seq& x, const std::string& name, long dilation) const {
    Seq h = relu(conv1d(relu(norm(x, name + ".nonlinear1.batchnorm")), name + ".linear1", 1, 0, 1));
    Seq local = conv1d(h, name + ".cam_layer.linear_local", 1, dilation, dilation);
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
    for (std::size_t i = 0; i < local.v.size(); ++i) local.v[i] *= float(1.0 / (1.0 + std::exp(-double(gate.v[i]))));
    return local;
  }

  ggml_context* ctx_ = nullptr;
  gguf_context* gguf_ = nullptr;
};

TEST_F(SpeakerModelFile, ComputesWhatTheNetworkDefines) {
  // 2.5 s: more than one 100-frame context segment, the last one short.
  const auto samples = chirp(40'000, 180.0, 2400.0);
  auto model = speaker::SpeakerModel::load(good(), 2);
  ASSERT_TRUE(model);
  auto vector = (*model)->embed(samples);
  ASSERT_TRUE(vector);
  const auto want = ReferenceCampplus(good()).embed(speaker::speaker_fbank(samples));
  ASSERT_EQ(want.size(), vector->size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*vector)[i], want[i], 2e-4) << i;
}

std::string fingerprint() { return std::string(64, 'a'); }

TEST_F(SpeakerModelFile, EmbedsSpansInOrderAndMapsModelFaults) {
  const std::vector<std::vector<float>> spans{noise(32'000, 5), chirp(160'000, 200.0, 600.0)};
  auto result = embed_voices({(*folder_ / "good").string(), fingerprint()}, spans, 2, {});
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result->model_fingerprint, fingerprint());
  ASSERT_EQ(result->vectors.size(), 2U);
  auto single = speaker::SpeakerModel::load(good(), 2);
  EXPECT_NEAR(cosine(result->vectors[1], *(*single)->embed(spans[1])), 1.0, 1e-6);
  EXPECT_GE(result->load_ms, 0);

  struct Case {
    std::string folder;
    frames::VoiceFailure failure;
  };
  fs::create_directories(*folder_ / "empty");
  fs::create_directories(*folder_ / "folder" / "campplus.gguf");
  for (const auto& [folder, failure] : std::vector<Case>{{"empty", frames::VoiceFailure::ModelUnavailable},
                                                         {"folder", frames::VoiceFailure::ModelUnavailable},
                                                         {"absent", frames::VoiceFailure::ModelUnavailable},
                                                         {"cut", frames::VoiceFailure::EmbeddingFailed},
                                                         {"shape", frames::VoiceFailure::EmbeddingFailed}}) {
    auto failed = embed_voices({(*folder_ / folder).string(), fingerprint()}, spans, 1, {});
    ASSERT_FALSE(failed) << folder;
    EXPECT_EQ(failed.error(), frames::Failure::of(failure)) << folder;
  }
  auto bad_print = embed_voices({(*folder_ / "good").string(), std::string(64, 'A')}, spans, 1, {});
  EXPECT_EQ(bad_print.error(), frames::Failure::of(frames::VoiceFailure::InvalidRequest));
}

std::vector<std::uint8_t> little_endian(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(bits >> (8 * b)));
  }
  return out;
}

TEST(VoiceBatch, ChecksSpansSamplesFingerprintsAndVectors) {
  const auto invalid = frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  struct Spans {
    std::vector<std::uint64_t> counts;
    bool accepted;
  };
  for (const auto& c : std::vector<Spans>{{{}, false},
                                          {std::vector<std::uint64_t>(9, 32'000), false},
                                          {std::vector<std::uint64_t>(8, 32'000), true},
                                          {{31'999}, false},
                                          {{160'001}, false},
                                          {{32'000, 160'000}, true}}) {
    auto bytes = voice_payload_bytes(c.counts);
    EXPECT_EQ(bool(bytes), c.accepted) << c.counts.size();
    if (!bytes) {
      EXPECT_EQ(bytes.error(), invalid);
    }
  }
  std::vector<float> span(32'000, 0.25F);
  span[0] = 1.0F;
  span[1] = -1.0F;
  auto payload = little_endian(span);
  auto decoded = decode_voice_spans(std::vector<std::uint64_t>{32'000}, payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0], span);
  for (float bad : {1.0000001F, std::nanf(""), INFINITY}) {
    auto broken = span;
    broken[31'999] = bad;
    EXPECT_EQ(decode_voice_spans(std::vector<std::uint64_t>{32'000}, little_endian(broken)).error(), invalid);
  }
  auto shorter = payload;
  shorter.pop_back();
  EXPECT_FALSE(decode_voice_spans(std::vector<std::uint64_t>{32'000}, shorter));
  payload.push_back(0);
  EXPECT_FALSE(decode_voice_spans(std::vector<std::uint64_t>{32'000}, payload));

  EXPECT_TRUE(bool(validate_voice_fingerprint(std::string(64, '7'))));
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "F"})
    EXPECT_EQ(validate_voice_fingerprint(bad).error(), invalid);

  const auto wrong = frames::Failure::of(frames::VoiceFailure::InvalidVector);
  std::vector<float> unit(192, float(1.0 / std::sqrt(192.0)));
  EXPECT_TRUE(bool(validate_voice_vector(unit)));
  auto longer = unit;
  for (auto& v : longer) v *= 1.0011F;
  EXPECT_EQ(validate_voice_vector(longer).error(), wrong);
  EXPECT_EQ(validate_voice_vector(std::vector<float>(unit.begin(), unit.end() - 1)).error(), wrong);
  auto nan = unit;
  nan[5] = std::nanf("");
  EXPECT_EQ(validate_voice_vector(nan).error(), wrong);
}

}  // namespace
}  // namespace speech::speaker
