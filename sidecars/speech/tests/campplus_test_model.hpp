// Writes a CAM++ speaker model with random weights as a GGUF file laid out exactly as the hosted
// one: GGUF v3, alignment 32, every tensor a 32-bit float under its upstream module name, each
// shape written outermost first with every dimension kept (a kernel-1 convolution keeps its
// trailing 1), the final batch norm's fixed scale and shift last, and the hosted file's keys: the
// architecture under `vokra.model.arch` (no `general.architecture`), provenance, block settings
// and the schema stamp. At the real widths the file has the hosted size, 27,684,640 bytes. What
// the vectors mean is noise; their shape, length and determinism are real.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace speech::testing {

struct CampplusTensor {
  std::string name;
  std::vector<std::int64_t> shape;  // row-major, outermost first
};

// Every tensor of the model, in the upstream order.
inline std::vector<CampplusTensor> campplus_tensors() {
  std::vector<CampplusTensor> out;
  auto conv2d = [&](const std::string& n, std::int64_t in, std::int64_t k) {
    out.push_back({n + ".weight", {32, in, k, k}});
    out.push_back({n + ".bias", {32}});
  };
  auto norm = [&](const std::string& n, std::int64_t c) {
    for (const char* part : {".weight", ".bias", ".running_mean", ".running_var"}) out.push_back({n + part, {c}});
  };
  conv2d("head.conv1", 1, 3);
  for (const char* layer : {"head.layer1", "head.layer2"}) {
    for (int b = 0; b < 2; ++b) {
      const std::string p = std::string(layer) + "." + std::to_string(b);
      conv2d(p + ".conv1", 32, 3);
      conv2d(p + ".conv2", 32, 3);
      if (b == 0) conv2d(p + ".shortcut.0", 32, 1);
    }
  }
  conv2d("head.conv2", 32, 3);
  out.push_back({"xvector.tdnn.linear.weight", {128, 320, 5}});
  out.push_back({"xvector.tdnn.linear.bias", {128}});
  const int blocks[] = {12, 24, 16};
  std::int64_t channels = 128;
  for (int b = 0; b < 3; ++b) {
    for (int l = 0; l < blocks[b]; ++l) {
      const std::string p = "xvector.block" + std::to_string(b + 1) + ".tdnnd" + std::to_string(l + 1);
      const std::int64_t in = channels + 32 * l;
      norm(p + ".nonlinear1.batchnorm", in);
      out.push_back({p + ".linear1.weight", {128, in, 1}});
      out.push_back({p + ".linear1.bias", {128}});
      out.push_back({p + ".cam_layer.linear_local.weight", {32, 128, 3}});
      out.push_back({p + ".cam_layer.linear1.weight", {64, 128, 1}});
      out.push_back({p + ".cam_layer.linear1.bias", {64}});
      out.push_back({p + ".cam_layer.linear2.weight", {32, 64, 1}});
      out.push_back({p + ".cam_layer.linear2.bias", {32}});
    }
    channels += 32 * blocks[b];
    const std::string t = "xvector.transit" + std::to_string(b + 1);
    norm(t + ".nonlinear.batchnorm", channels);
    out.push_back({t + ".linear.weight", {channels / 2, channels, 1}});
    if (b == 2) out.push_back({t + ".linear.bias", {channels / 2}});
    channels /= 2;
  }
  out.push_back({"xvector.dense.linear.weight", {192, 2 * channels, 1}});
  // The final batch norm has no learned scale or shift: its exporter stores ones and zeros after
  // every other tensor.
  out.push_back({"xvector.dense.nonlinear.batchnorm.running_mean", {192}});
  out.push_back({"xvector.dense.nonlinear.batchnorm.running_var", {192}});
  out.push_back({"xvector.dense.nonlinear.batchnorm.weight", {192}});
  out.push_back({"xvector.dense.nonlinear.batchnorm.bias", {192}});
  return out;
}

struct CampplusOptions {
  std::uint32_t seed = 11;
  // `vokra.model.arch`; empty leaves the key out.
  std::string architecture = "campplus";
  // Lets a test break one tensor: rename it, reshape it, or drop it (empty name).
  std::function<void(CampplusTensor&)> alter = {};
};

// The little-endian GGUF pieces the hosted file is made of.
class GgufBytes {
 public:
  std::string bytes;
  template <class T>
  void put(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.append(raw, sizeof(T));
  }
  void text(const std::string& value) {
    put<std::uint64_t>(value.size());
    bytes += value;
  }
  void key_text(const std::string& key, const std::string& value) {
    text(key);
    put<std::uint32_t>(8);  // string
    text(value);
  }
  void key_u32(const std::string& key, std::uint32_t value) {
    text(key);
    put<std::uint32_t>(4);  // uint32
    put(value);
  }
  void key_f32(const std::string& key, float value) {
    text(key);
    put<std::uint32_t>(6);  // float32
    put(value);
  }
  void key_u32s(const std::string& key, const std::vector<std::uint32_t>& values) {
    text(key);
    put<std::uint32_t>(9);  // array
    put<std::uint32_t>(4);  // of uint32
    put<std::uint64_t>(values.size());
    for (auto v : values) put(v);
  }
  void pad(std::size_t alignment) { bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0'); }
};

// Weights scaled by their fan-in so activations neither vanish nor explode; batch norms near
// identity, the final one exactly so.
inline std::vector<float> campplus_values(const CampplusTensor& t, std::mt19937& random) {
  std::int64_t n = 1;
  for (auto d : t.shape) n *= d;
  std::vector<float> out(static_cast<std::size_t>(n));
  const bool is_norm = t.name.find("batchnorm") != std::string::npos;
  const bool fixed = t.name.starts_with("xvector.dense.nonlinear.batchnorm.");
  const std::int64_t fan_in = t.shape.size() > 1 ? n / t.shape[0] : 1;
  std::uniform_real_distribution<float> spread(-1.0F, 1.0F);
  // The tensor's kind is read once, not per value: the writer runs unoptimised in test builds.
  const bool weight = t.name.ends_with(".weight");
  const bool bias = t.name.ends_with(".bias");
  const bool running_var = t.name.ends_with("running_var");
  const float weight_scale = std::sqrt(3.0F / float(fan_in)) * 1.4F;
  for (auto& v : out) {
    v = spread(random);
    if (fixed && weight)
      v = 1.0F;
    else if (fixed && bias)
      v = 0.0F;
    else if (running_var)
      v = 1.0F + 0.5F * v;
    else if (is_norm && weight)
      v = 1.0F + 0.1F * v;
    else if (weight)
      v *= weight_scale;
    else
      v *= 0.1F;
  }
  return out;
}

inline void write_campplus_model(const std::filesystem::path& file, const CampplusOptions& options = {}) {
  std::filesystem::create_directories(file.parent_path());
  auto tensors = campplus_tensors();
  for (auto& t : tensors)
    if (options.alter) options.alter(t);
  std::erase_if(tensors, [](const CampplusTensor& t) { return t.name.empty(); });

  GgufBytes out;
  out.bytes = "GGUF";
  out.put<std::uint32_t>(3);
  out.put<std::uint64_t>(tensors.size());
  const bool named = !options.architecture.empty();
  out.put<std::uint64_t>(named ? 15 : 14);
  if (named) out.key_text("vokra.model.arch", options.architecture);
  out.key_text("vokra.provenance.weight_license", "permissive");
  out.key_text("vokra.provenance.license", "Apache-2.0");
  out.key_text("vokra.provenance.model_id", "campplus");
  out.key_text("vokra.provenance.source", "iic/speech_campplus via ayousanz/campplus-onnx (Apache-2.0)");
  out.key_text("vokra.model.name", "campplus");
  out.key_u32s("vokra.campplus.block_config", {12, 24, 16});
  out.key_u32("vokra.campplus.growth", 32);
  out.key_u32s("vokra.campplus.dilations", {1, 2, 2});
  out.key_u32("vokra.campplus.cam_seg_len", 100);
  out.key_f32("vokra.campplus.bn_eps", 1e-5F);
  out.key_u32("vokra.campplus.feat_dim", 80);
  out.key_u32("vokra.campplus.embed_dim", 192);
  out.key_u32("vokra.schema.version", 1);
  out.key_text("vokra.schema.producer", "vokra-core 0.1.0-alpha.0");

  constexpr std::size_t kAlignment = 32;
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    out.text(t.name);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(t.shape.size()));
    std::uint64_t n = 1;
    for (auto d : t.shape) {
      out.put<std::uint64_t>(static_cast<std::uint64_t>(d));  // outermost first, as the exporter wrote
      n *= static_cast<std::uint64_t>(d);
    }
    out.put<std::uint32_t>(0);  // 32-bit float
    out.put<std::uint64_t>(offset);
    offset += (n * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
  }
  out.pad(kAlignment);
  std::mt19937 random(options.seed);
  for (const auto& t : tensors) {
    const auto values = campplus_values(t, random);
    out.bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    out.pad(kAlignment);
  }
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size()));
  if (!stream) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace speech::testing
