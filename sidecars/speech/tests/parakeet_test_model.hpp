// Writes a Parakeet TDT recogniser with random weights in the legacy ggml layout whisper.cpp's
// parakeet engine loads, the hosted model's (parakeet_layout.hpp; the engine loading these files is
// what checks that table). Two sizes: tiny (8 wide, one layer) for fast tests, and the real
// widths (1,024 wide, 128 mels, 8,192 pieces, a two-layer 640 LSTM) with few layers for shapes and
// memory. What it recognises is noise; the shapes, timings and determinism are real.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "recognition/parakeet_layout.hpp"

namespace speech::testing {

struct ParakeetShape {
  std::int32_t vocabulary = 10;
  std::int32_t audio_context = 3200;  // mel frames one encoder graph is sized for
  std::int32_t width = 8;
  std::int32_t heads = 2;
  std::int32_t layers = 1;
  std::int32_t mels = 16;
  std::int32_t fft = 64;
  std::int32_t window = 64;
  std::int32_t subsampling = 8;
  std::int32_t subsampling_channels = 4;
  std::int32_t conv_kernel = 3;
  std::int32_t predictor_width = 8;
  std::int32_t predictor_layers = 1;
  std::vector<std::uint32_t> durations = {0, 1, 2};
  std::int32_t max_symbols = 5;
  bool half_precision = false;  // matrices in f16 (file type 1), as the hosted f16 model
  // A ggml file type that overrides `half_precision` when not negative: GGML_FTYPE_MOSTLY_Q8_0 is
  // the shipped file's layout (its matrices in 8-bit blocks).
  std::int32_t file_type = -1;
  std::uint32_t seed = 42;
  float spread = 1.0F;  // scale of the random matrices, relative to 1/sqrt(fan-in)
  // Added to the blank's joint output: a few units make tokens as rare as in speech (a random model
  // otherwise emits its maximum on every frame, which makes the decoder all of the cost).
  float blank_bias = 0.0F;
};

inline ParakeetShape tiny_parakeet_shape() { return {}; }

// The hosted model's widths; its 24 layers cut to `layers`.
inline ParakeetShape real_width_parakeet_shape(std::int32_t layers = 2) {
  ParakeetShape s;
  s.vocabulary = 8192;
  s.audio_context = 5000;
  s.width = 1024;
  s.heads = 8;
  s.layers = layers;
  s.mels = 128;
  s.fft = 512;
  s.window = 400;
  s.subsampling_channels = 256;
  s.conv_kernel = 9;
  s.predictor_width = 640;
  s.predictor_layers = 2;
  s.durations = {0, 1, 2, 3, 4};
  s.max_symbols = 10;
  s.half_precision = true;
  return s;
}

// The settings a shape writes.
inline recognition::parakeet::Settings parakeet_settings(const ParakeetShape& s) {
  return {s.vocabulary,
          s.audio_context,
          s.width,
          s.heads,
          s.layers,
          s.mels,
          s.file_type >= 0 ? s.file_type : (s.half_precision ? 1 : 0),
          s.fft,
          s.subsampling,
          s.subsampling_channels,
          s.conv_kernel,
          s.predictor_width,
          s.predictor_layers,
          std::int32_t(s.durations.size()),
          s.max_symbols};
}

// Pieces as the hosted vocabulary spells them: control pieces first, then word starts ("▁" + text)
// and continuations in turn, and a full stop.
inline std::vector<std::string> parakeet_test_vocabulary(std::int32_t size) {
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  for (std::int32_t i = 3; std::int32_t(pieces.size()) < size; ++i) {
    if (i == 8) {
      pieces.push_back(".");
      continue;
    }
    const std::string text(1, char('a' + i % 26));
    pieces.push_back(i % 2 == 1 ? "\u2581" + text + std::to_string(i / 26) : text);
  }
  pieces.resize(std::size_t(size));
  return pieces;
}

struct ParakeetWriteOptions {
  // Lets a test break one tensor: rename it, resize it, or drop it (empty name).
  std::function<void(recognition::parakeet::TensorLayout&)> alter = {};
  std::uint32_t magic = 0x67676d6c;  // "ggml"
};

inline void write_parakeet_model(const std::filesystem::path& file, const ParakeetShape& s,
                                 const ParakeetWriteOptions& options = {}) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  auto put = [&](auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
  auto put_floats = [&](const std::vector<float>& v) {
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  };
  std::mt19937 random(s.seed);
  std::uniform_real_distribution<float> unit(-1.0F, 1.0F);

  const auto settings = parakeet_settings(s);
  put(options.magic);
  for (std::int32_t v :
       {settings.vocabulary, settings.audio_context, settings.width, settings.heads, settings.layers, settings.mels,
        settings.file_type, settings.fft, settings.subsampling, settings.subsampling_channels, settings.conv_kernel,
        settings.predictor_width, settings.predictor_layers, settings.durations, settings.max_symbols})
    put(v);

  // Non-negative filters keep the log-mel finite; a Hann window as the hosted model's.
  const std::int32_t bins = s.fft / 2 + 1;
  std::vector<float> filters(std::size_t(s.mels * bins));
  for (auto& f : filters) f = 0.5F * (unit(random) + 1.0F) / float(bins);
  put(s.mels);
  put(bins);
  put_floats(filters);
  std::vector<float> window(std::size_t(s.window));
  for (std::size_t i = 0; i < window.size(); ++i)
    window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(window.size())));
  put(s.window);
  put_floats(window);
  for (auto d : s.durations) put(d);

  const auto pieces = parakeet_test_vocabulary(s.vocabulary);
  put(std::int32_t(pieces.size()));
  for (const auto& piece : pieces) {
    put(std::uint32_t(piece.size()));
    out.write(piece.data(), std::streamsize(piece.size()));
  }

  std::vector<float> values;
  std::vector<ggml_fp16_t> halves;
  for (auto t : recognition::parakeet::parakeet_tensors(settings)) {
    if (options.alter) options.alter(t);
    if (t.name.empty()) continue;
    std::int64_t n = 1;
    for (auto size : t.sizes) n *= size;
    put(std::int32_t(t.sizes.size()));
    put(std::int32_t(t.name.size()));
    put(std::int32_t(t.type));
    for (auto size : t.sizes) put(std::int32_t(size));
    out.write(t.name.data(), std::streamsize(t.name.size()));
    if (t.type == GGML_TYPE_I32) {
      for (std::int64_t i = 0; i < n; ++i) put(std::int32_t(0));
      continue;
    }
    // Matrices scaled by their fan-in, so activations stay finite at any width; norms near identity.
    const bool norm_weight =
        t.sizes.size() == 1 && t.name.find("norm") != std::string::npos && t.name.ends_with(".weight");
    const float scale = s.spread / std::sqrt(float(t.sizes.empty() ? 1 : t.sizes[0]));
    // The tensor's kind is read once, not per value: the writer runs unoptimised in test builds.
    const bool running_var = t.name.ends_with("running_var");
    const bool small = t.sizes.size() == 1 || t.name.ends_with(".bias");
    const float root3 = std::sqrt(3.0F);
    values.resize(std::size_t(n));
    for (auto& v : values) {
      const float r = unit(random);
      if (running_var)
        v = 1.0F + 0.5F * r;
      else if (norm_weight)
        v = 1.0F + 0.1F * r;
      else if (small)
        v = 0.1F * r;
      else
        v = r * root3 * scale;
    }
    if (t.name == "joint.joint_net.2.bias") values[std::size_t(s.vocabulary)] += s.blank_bias;
    if (ggml_is_quantized(t.type)) {
      std::vector<std::uint8_t> blocks(ggml_row_size(t.type, t.sizes[0]) * std::size_t(n / t.sizes[0]));
      ggml_quantize_chunk(t.type, values.data(), blocks.data(), 0, n / t.sizes[0], t.sizes[0], nullptr);
      out.write(reinterpret_cast<const char*>(blocks.data()), std::streamsize(blocks.size()));
    } else if (t.type == GGML_TYPE_F16) {
      halves.resize(values.size());
      ggml_fp32_to_fp16_row(values.data(), halves.data(), n);
      out.write(reinterpret_cast<const char*>(halves.data()), std::streamsize(halves.size() * sizeof(ggml_fp16_t)));
    } else {
      put_floats(values);
    }
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace speech::testing
