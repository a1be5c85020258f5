// The tests' Silero detector: the ONNX weights of the pinned npm package converted into
// whisper.cpp's VAD file (the ggml magic, the model's dimensions, then each tensor as
// dims/name/type/data with the dimensions reversed, convolution weights and the STFT basis in
// half precision). The ONNX file is read with a small protobuf reader: only the graph's
// initializers (name, dims, float data) are needed.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml.h>

namespace speech::testing {

struct OnnxTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> values;
};

class ProtobufReader {
 public:
  ProtobufReader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  bool done() const { return at_ >= end_; }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= end_) throw std::runtime_error("truncated varint");
      const std::uint8_t byte = *at_++;
      value |= std::uint64_t(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
    throw std::runtime_error("varint too long");
  }
  // The next field: its number, wire type and, for length-delimited fields, its bytes.
  struct Field {
    std::uint32_t number;
    std::uint32_t type;
    std::uint64_t value;
    const std::uint8_t* bytes;
    std::size_t size;
  };
  Field next() {
    const std::uint64_t key = varint();
    Field f{std::uint32_t(key >> 3), std::uint32_t(key & 7), 0, nullptr, 0};
    switch (f.type) {
      case 0:
        f.value = varint();
        break;
      case 1:
        skip(8);
        break;
      case 5:
        skip(4);
        break;
      case 2:
        f.size = std::size_t(varint());
        f.bytes = at_;
        skip(f.size);
        break;
      default:
        throw std::runtime_error("unsupported wire type");
    }
    return f;
  }

 private:
  void skip(std::size_t n) {
    if (std::size_t(end_ - at_) < n) throw std::runtime_error("truncated field");
    at_ += n;
  }
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// The float initializers of the ONNX model's main graph, by name.
inline std::map<std::string, OnnxTensor> onnx_initializers(const std::vector<std::uint8_t>& model) {
  std::map<std::string, OnnxTensor> out;
  ProtobufReader file(model.data(), model.size());
  while (!file.done()) {
    const auto graph = file.next();
    if (graph.number != 7 || graph.type != 2) continue;  // ModelProto.graph
    ProtobufReader g(graph.bytes, graph.size);
    while (!g.done()) {
      const auto init = g.next();
      if (init.number != 5 || init.type != 2) continue;  // GraphProto.initializer
      ProtobufReader t(init.bytes, init.size);
      std::string name;
      OnnxTensor tensor;
      std::uint64_t data_type = 0;
      while (!t.done()) {
        const auto f = t.next();
        if (f.number == 1 && f.type == 0) tensor.dims.push_back(std::int64_t(f.value));
        if (f.number == 1 && f.type == 2) {
          ProtobufReader packed(f.bytes, f.size);
          while (!packed.done()) tensor.dims.push_back(std::int64_t(packed.varint()));
        }
        if (f.number == 2 && f.type == 0) data_type = f.value;
        if (f.number == 8 && f.type == 2) name.assign(reinterpret_cast<const char*>(f.bytes), f.size);
        if ((f.number == 9 || f.number == 4) && f.type == 2) {  // raw_data, packed float_data
          tensor.values.resize(f.size / 4);
          std::memcpy(tensor.values.data(), f.bytes, tensor.values.size() * 4);
        }
      }
      if (data_type == 1) out[name] = std::move(tensor);  // FLOAT
    }
  }
  return out;
}

// Writes whisper.cpp's VAD file from the 16 kHz ONNX model; throws on a missing or misshapen tensor.
inline void convert_silero_onnx(const std::filesystem::path& onnx, const std::filesystem::path& output) {
  std::ifstream in(onnx, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + onnx.string());
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto tensors = onnx_initializers(bytes);

  std::ofstream out(output, std::ios::binary);
  const auto i32 = [&](std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  i32(0x67676d6c);
  const std::string type = "silero-16k";
  i32(std::int32_t(type.size()));
  out.write(type.data(), std::streamsize(type.size()));
  for (int part : {0, 0, 0}) i32(part);  // the ONNX file carries no model version
  i32(512);                              // window
  i32(64);                               // context
  i32(4);
  const int in_channels[] = {129, 128, 64, 64}, out_channels[] = {128, 64, 64, 128};
  for (int i = 0; i < 4; ++i) {
    i32(in_channels[i]);
    i32(out_channels[i]);
    i32(3);
  }
  for (int v : {128, 128, 128, 1}) i32(v);  // LSTM input and hidden, final convolution in and out

  const auto write = [&](const std::string& onnx_name, const std::vector<std::int64_t>& shape, bool half) {
    const auto found = tensors.find(onnx_name);
    if (found == tensors.end()) throw std::runtime_error("missing tensor " + onnx_name);
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    if (std::int64_t(found->second.values.size()) != count) throw std::runtime_error("misshapen tensor " + onnx_name);
    const std::string name = "_" + onnx_name;
    i32(std::int32_t(shape.size()));
    i32(std::int32_t(name.size()));
    i32(half ? 1 : 0);
    for (auto d : shape) i32(std::int32_t(d));
    out.write(name.data(), std::streamsize(name.size()));
    for (float v : found->second.values) {
      if (half) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        out.write(reinterpret_cast<const char*>(&h), sizeof h);
      } else {
        out.write(reinterpret_cast<const char*>(&v), 4);
      }
    }
  };
  // ggml order: the fastest-varying dimension first.
  for (int i = 0; i < 4; ++i) {
    const std::string layer = "model.encoder." + std::to_string(i) + ".reparam_conv.";
    write(layer + "weight", {3, in_channels[i], out_channels[i]}, true);
    write(layer + "bias", {out_channels[i]}, false);
  }
  write("model.decoder.rnn.weight_ih", {128, 512}, false);
  write("model.decoder.rnn.weight_hh", {128, 512}, false);
  write("model.decoder.rnn.bias_ih", {512}, false);
  write("model.decoder.rnn.bias_hh", {512}, false);
  write("model.decoder.decoder.2.weight", {128}, true);
  write("model.decoder.decoder.2.bias", {1}, false);
  write("model.stft.forward_basis_buffer", {256, 1, 258}, true);
  if (!out) throw std::runtime_error("cannot write " + output.string());
}

}  // namespace speech::testing
