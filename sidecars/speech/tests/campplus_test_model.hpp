// Writes a CAM++ speaker model with random weights as a GGUF file laid out as the hosted model
// is: upstream module names, each tensor's row-major shape written out as its dimensions, 32-bit
// floats, the architecture and block settings in the metadata. Full size (about 7 million
// values). What the vectors mean is noise; their shape, length and determinism are real.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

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
  norm("xvector.dense.nonlinear.batchnorm", 192);
  return out;
}

struct CampplusOptions {
  std::uint32_t seed = 11;
  // Lets a test break one tensor: rename it, reshape it, or drop it (empty name).
  std::function<void(CampplusTensor&)> alter = {};
};

inline void write_campplus_model(const std::filesystem::path& file, const CampplusOptions& options = {}) {
  std::filesystem::create_directories(file.parent_path());
  auto tensors = campplus_tensors();
  std::size_t values = 0;
  for (auto& t : tensors) {
    if (options.alter) options.alter(t);
    std::int64_t n = 1;
    for (auto d : t.shape) n *= d;
    values += std::size_t(n);
  }
  ggml_init_params params{values * sizeof(float) + tensors.size() * (ggml_tensor_overhead() + 64), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  gguf_context* out = gguf_init_empty();
  gguf_set_val_str(out, "general.architecture", "campplus");
  const std::uint32_t blocks[] = {12, 24, 16}, dilations[] = {1, 2, 2};
  gguf_set_arr_data(out, "vokra.campplus.block_config", GGUF_TYPE_UINT32, blocks, 3);
  gguf_set_arr_data(out, "vokra.campplus.dilations", GGUF_TYPE_UINT32, dilations, 3);
  gguf_set_val_u32(out, "vokra.campplus.growth", 32);
  gguf_set_val_u32(out, "vokra.campplus.cam_seg_len", 100);
  gguf_set_val_u32(out, "vokra.campplus.embed_dim", 192);
  gguf_set_val_u32(out, "vokra.campplus.feat_dim", 80);
  gguf_set_val_f32(out, "vokra.campplus.bn_eps", 1e-5F);

  std::mt19937 random(options.seed);
  for (const auto& t : tensors) {
    if (t.name.empty()) continue;
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t i = 0; i < t.shape.size(); ++i) ne[i] = t.shape[i];  // row-major shape as written
    ggml_tensor* tensor = ggml_new_tensor(ctx, GGML_TYPE_F32, int(t.shape.size()), ne);
    ggml_set_name(tensor, t.name.c_str());
    auto* data = static_cast<float*>(tensor->data);
    const auto n = ggml_nelements(tensor);
    // Weights scaled by their fan-in so activations neither vanish nor explode; batch norms near identity.
    const bool is_norm = t.name.find("batchnorm") != std::string::npos;
    const std::int64_t fan_in = t.shape.size() > 1 ? n / t.shape[0] : 1;
    std::uniform_real_distribution<float> spread(-1.0F, 1.0F);
    for (std::int64_t i = 0; i < n; ++i) {
      float v = spread(random);
      if (t.name.ends_with("running_var"))
        v = 1.0F + 0.5F * v;
      else if (is_norm && t.name.ends_with(".weight"))
        v = 1.0F + 0.1F * v;
      else if (t.name.ends_with(".weight"))
        v *= std::sqrt(3.0F / float(fan_in)) * 1.4F;
      else
        v *= 0.1F;
      data[i] = v;
    }
    gguf_add_tensor(out, tensor);
  }
  if (!gguf_write_to_file(out, file.c_str(), false)) throw std::runtime_error("cannot write " + file.string());
  gguf_free(out);
  ggml_free(ctx);
}

}  // namespace speech::testing
