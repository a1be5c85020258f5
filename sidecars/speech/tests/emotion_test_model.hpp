// Writes a random-weight RoBERTa sequence classifier in the layout the emotion model is published
// in ("model.safetensors", "tokenizer.json", "config.json"): 2 layers 64 wide, but the real
// vocabulary size (50,265, synthetic BPE tokens, no merges) and the 28 labels. The weights stay in
// memory for `reference_scores`, a plain forward pass as the upstream library computes it (position
// ids from the non-padding ids, offset by 2; the head on the first token), to check the converted
// model against. Changing a field of the shape produces the schema faults the loader refuses.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml.h"

#include "language/emotion_classifier.hpp"

namespace speech::testing {

// The defaults give a model that fits the published layout. `vocabulary`, `labels` and `positions`
// set both the tensor sizes and the numbers in config.json, so the two change together.
struct EmotionShape {
  std::int64_t vocabulary = 50'265;
  std::int64_t labels = 28;
  std::int64_t positions = 514;  // RoBERTa's 512 plus its two unused rows
  std::uint32_t seed = 7;
  bool half = false;                          // store the weights as F16
  std::vector<std::string> label_names = {};  // "label0", "label1", ... when empty
};

// The constructor draws the tensors once into `weights_`; `write` stores them and
// `reference_scores` computes with them, so file and reference describe the same model.
class EmotionTestModel {
 public:
  // The width must divide by the heads: 64 / 4 gives 16 columns to a head.
  static constexpr std::int64_t kWidth = 64, kHeads = 4, kFeedForward = 128, kLayers = 2;

  // The generator would stay at zero if it began there, so seed 0 is moved up to 1 before the
  // multiplication. Tensors take their values from one running sequence: adding, resizing or
  // reordering one changes those drawn after it, while `half` changes the rounding but not the
  // sequence.
  explicit EmotionTestModel(EmotionShape shape = {}) : shape_(shape), state_(0x9E3779B97F4A7C15ULL * (shape.seed + 1)) {
    add("embeddings.word_embeddings.weight", {shape.vocabulary, kWidth}, 0.5F);
    add("embeddings.position_embeddings.weight", {shape.positions, kWidth}, 0.5F);
    add("embeddings.token_type_embeddings.weight", {1, kWidth}, 0.1F);
    add_norm("embeddings.LayerNorm");
    for (std::int64_t l = 0; l < kLayers; ++l) {
      const std::string b = "encoder.layer." + std::to_string(l) + ".";
      for (const char* p :
           {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"})
        add_linear(b + p, kWidth, kWidth);
      add_norm(b + "attention.output.LayerNorm");
      add_linear(b + "intermediate.dense", kFeedForward, kWidth);
      add_linear(b + "output.dense", kWidth, kFeedForward);
      add_norm(b + "output.LayerNorm");
    }
    add_linear("classifier.dense", kWidth, kWidth);
    add_linear("classifier.out_proj", shape.labels, kWidth);
  }

  void write(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next one is written.
    std::ofstream(folder / "config.json") << config().dump(2);
    write_tokenizer(folder / "tokenizer.json");
    write_weights(folder / "model.safetensors");
  }

  // The upstream library's scores for one window (the weights rounded as stored).
  std::vector<float> reference_scores(const language::EmotionWindow& window) const {
    // Tokens the mask leaves out are dropped here instead of being masked in the attention, which
    // gives the same result for the remaining ones. At least one token must remain, since the head
    // reads the first row.
    std::vector<std::int64_t> fed, positions;
    std::int64_t counted = 0;
    for (std::size_t i = 0; i < language::kEmotionPositions; ++i) {
      // Counts over the whole window, also where the mask is off. Ids 0, 5, 2, 1 get positions 2,
      // 3, 4 and 1 if all four are fed: the first counted token lands on row 2, and padding stays
      // on row 1.
      if (window.ids[i] != 1) ++counted;
      if (window.mask[i] == 1) {
        fed.push_back(window.ids[i]);
        positions.push_back(window.ids[i] != 1 ? counted + 1 : 1);
      }
    }
    const auto n = static_cast<std::int64_t>(fed.size());
    std::vector<float> x(static_cast<std::size_t>(n * kWidth));
    for (std::int64_t t = 0; t < n; ++t)
      for (std::int64_t c = 0; c < kWidth; ++c)
        x[t * kWidth + c] = at("embeddings.word_embeddings.weight", fed[t], c) +
                            at("embeddings.position_embeddings.weight", positions[t], c) +
                            at("embeddings.token_type_embeddings.weight", 0, c);
    norm(x, "embeddings.LayerNorm");
    for (std::int64_t l = 0; l < kLayers; ++l) {
      const std::string b = "encoder.layer." + std::to_string(l) + ".";
      // Rows of 64 values, one row per token. Head h works on columns 16h to 16h + 15 of these, so
      // head 2 reads columns 32 to 47.
      const auto q = linear(x, b + "attention.self.query"), k = linear(x, b + "attention.self.key"),
                 v = linear(x, b + "attention.self.value");
      std::vector<float> context(x.size(), 0.0F);
      constexpr std::int64_t d = kWidth / kHeads;
      for (std::int64_t h = 0; h < kHeads; ++h) {
        for (std::int64_t i = 0; i < n; ++i) {
          std::vector<double> weights(static_cast<std::size_t>(n));
          double top = -1e300, sum = 0;
          for (std::int64_t j = 0; j < n; ++j) {
            double dot = 0;
            for (std::int64_t c = 0; c < d; ++c) dot += q[i * kWidth + h * d + c] * k[j * kWidth + h * d + c];
            weights[j] = dot / std::sqrt(static_cast<double>(d));
            top = std::max(top, weights[j]);
          }
          // Taking away the largest score makes the largest exponent 0, so `exp` cannot overflow
          // and the sum is at least about 1.
          for (auto& w : weights) sum += (w = std::exp(w - top));
          for (std::int64_t j = 0; j < n; ++j)
            for (std::int64_t c = 0; c < d; ++c)
              context[i * kWidth + h * d + c] += static_cast<float>(weights[j] / sum) * v[j * kWidth + h * d + c];
        }
      }
      auto attended = linear(context, b + "attention.output.dense");
      // The input is added back before the normalisation, not after it; the feed-forward half
      // below keeps the same order.
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += attended[i];
      norm(x, b + "attention.output.LayerNorm");
      auto hidden = linear(x, b + "intermediate.dense");
      // The exact GELU with the error function, which is what "gelu" in the config stands for. The
      // tanh approximation would give slightly different scores.
      for (auto& h : hidden) h = 0.5F * h * (1.0F + std::erf(h / std::sqrt(2.0F)));
      auto out = linear(hidden, b + "output.dense");
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
      norm(x, b + "output.LayerNorm");
    }
    // The classifier works on the first token's row: a dense layer, tanh, then one raw score per
    // label, with no softmax or sigmoid applied.
    std::vector<float> first(x.begin(), x.begin() + kWidth);
    auto pooled = linear(first, "classifier.dense");
    for (auto& p : pooled) p = std::tanh(p);
    return linear(pooled, "classifier.out_proj");
  }

 private:
  // Values lie row by row: in a {out, in} matrix, the element at row r and column c is at r * in +
  // c.
  struct Weight {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
  };

  // A 64-bit xorshift step. The top 24 bits fit a float exactly, and dividing by 2^23 and taking
  // away 1 spreads them evenly over -1 up to but not including 1. That spread has a variance of
  // 1/3, so the factor of the square root of 3 makes `scale` the standard deviation.
  float next(float scale) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const float v = scale * 1.7320508F * (static_cast<float>(state_ >> 40) / 8388608.0F - 1.0F);
    // Rounded as it is stored, so the reference sees the same numbers as the converter.
    return shape_.half ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)) : v;
  }
  // Fills a tensor of the given shape in storage order; {514, 64}, for instance, takes 32,896
  // draws.
  void add(const std::string& name, std::vector<std::int64_t> shape, float scale) {
    Weight w{shape, {}};
    std::int64_t count = 1;
    for (auto e : shape) count *= e;
    w.values.resize(static_cast<std::size_t>(count));
    for (auto& v : w.values) v = next(scale);
    weights_.emplace(name, std::move(w));
  }
  void add_norm(const std::string& name) {
    add(name + ".weight", {kWidth}, 0.2F);
    // Gains lie around 1, as in a normalisation layer that changes little. The shift comes after
    // the rounding in `next`, so with `half` the sums may need rounding again when they are
    // stored.
    for (auto& v : weights_[name + ".weight"].values) v += 1.0F;
    add(name + ".bias", {kWidth}, 0.1F);
  }
  // The shape is {out, in}, output rows first. Scaling by 1 / sqrt(in), or 1/8 for 64 inputs,
  // keeps the size of the outputs close to that of the inputs.
  void add_linear(const std::string& name, std::int64_t out, std::int64_t in) {
    add(name + ".weight", {out, in}, 1.0F / std::sqrt(static_cast<float>(in)));
    add(name + ".bias", {out}, 0.1F);
  }
  // For matrices only, as it takes the row length from the second dimension.
  float at(const std::string& name, std::int64_t row, std::int64_t column) const {
    const auto& w = weights_.at(name);
    return w.values[static_cast<std::size_t>(row * w.shape[1] + column)];
  }
  // Applies the layer to each row of `x`, whose length must be a multiple of the layer's inputs.
  // Sums run in double and are rounded once per output, so the reference adds little error of its
  // own.
  std::vector<float> linear(const std::vector<float>& x, const std::string& name) const {
    const auto& w = weights_.at(name + ".weight");
    const auto& bias = weights_.at(name + ".bias").values;
    const std::int64_t out = w.shape[0], in = w.shape[1], n = static_cast<std::int64_t>(x.size()) / in;
    std::vector<float> y(static_cast<std::size_t>(n * out));
    for (std::int64_t t = 0; t < n; ++t)
      for (std::int64_t o = 0; o < out; ++o) {
        double sum = bias[o];
        for (std::int64_t i = 0; i < in; ++i) sum += double{w.values[o * in + i]} * x[t * in + i];
        y[t * out + o] = static_cast<float>(sum);
      }
    return y;
  }
  // Normalises each row by itself, in place. The variance divides by 64, not 63, and the small
  // constant goes inside the root; it must match "layer_norm_eps" in the config.
  void norm(std::vector<float>& x, const std::string& name) const {
    const auto& gain = weights_.at(name + ".weight").values;
    const auto& bias = weights_.at(name + ".bias").values;
    for (std::size_t t = 0; t < x.size() / kWidth; ++t) {
      double mean = 0, var = 0;
      for (std::int64_t c = 0; c < kWidth; ++c) mean += x[t * kWidth + c];
      mean /= kWidth;
      for (std::int64_t c = 0; c < kWidth; ++c) var += (x[t * kWidth + c] - mean) * (x[t * kWidth + c] - mean);
      var /= kWidth;
      for (std::int64_t c = 0; c < kWidth; ++c)
        x[t * kWidth + c] = static_cast<float>((x[t * kWidth + c] - mean) / std::sqrt(var + 1e-5)) * gain[c] + bias[c];
    }
  }

 public:
  nlohmann::ordered_json config() const {
    nlohmann::ordered_json config = {{"architectures", {"RobertaForSequenceClassification"}},
                                     {"model_type", "roberta"},
                                     {"vocab_size", shape_.vocabulary},
                                     {"hidden_size", kWidth},
                                     {"num_hidden_layers", kLayers},
                                     {"num_attention_heads", kHeads},
                                     {"intermediate_size", kFeedForward},
                                     {"max_position_embeddings", shape_.positions},
                                     {"type_vocab_size", 1},
                                     {"layer_norm_eps", 1e-5},
                                     {"hidden_act", "gelu"},
                                     {"bos_token_id", 0},
                                     {"pad_token_id", 1},
                                     {"eos_token_id", 2}};
    // Begins as an empty object, so a shape without labels writes {} and not null. When names are
    // given there must be at least as many as labels, or `at` throws.
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (std::int64_t i = 0; i < shape_.labels; ++i)
      labels[std::to_string(i)] = shape_.label_names.empty() ? "label" + std::to_string(i) : shape_.label_names.at(i);
    config["id2label"] = labels;
    return config;
  }

  // Written as text: a JSON library's ordered object would look up each of 50,265 keys in turn.
  void write_tokenizer(const std::filesystem::path& file) const {
    // The mask token takes the last id, 50,264 with the default size.
    const std::int64_t mask = shape_.vocabulary - 1;
    const std::map<std::int64_t, std::string> special{
        {0, "<s>"}, {1, "<pad>"}, {2, "</s>"}, {3, "<unk>"}, {mask, "<mask>"}};
    std::string text = R"({"version":"1.0","added_tokens":[)";
    for (const auto& [id, content] : special) {
      // No comma goes before the first entry, when the text still ends in the opening bracket.
      if (text.back() != '[') text += ',';
      text += R"({"id":)" + std::to_string(id) + R"(,"content":")" + content + R"(","special":true})";
    }
    text += R"(],"model":{"type":"BPE","vocab":{)";
    for (std::int64_t id = 0; id < shape_.vocabulary; ++id) {
      const auto s = special.find(id);
      if (id > 0) text += ',';
      // Ordinary tokens carry their id in their text, so no two are alike: id 7 becomes "w7" after
      // U+0120, the sign byte-level BPE uses for a leading space.
      text += '"' + (s != special.end() ? s->second : "\u0120w" + std::to_string(id)) + "\":" + std::to_string(id);
    }
    text += R"(},"merges":[]}})";
    std::ofstream(file) << text;
  }

  // A safetensors file is an 8-byte header length, the JSON header, then the data, with offsets
  // counted from the start of the data.
  void write_weights(const std::filesystem::path& file) const {
    nlohmann::ordered_json header = {{"__metadata__", {{"format", "pt"}}}};
    std::uint64_t offset = 0;
    const std::size_t element = shape_.half ? 2 : 4;
    // Offsets follow the sorted order of the map, and the loop that writes the values must go
    // through it in the same order. As F32, "classifier.dense.bias" takes bytes 0 to 256 and
    // "classifier.dense.weight" 256 to 16,640.
    for (const auto& [name, w] : weights_) {
      const std::uint64_t bytes = w.values.size() * element;
      header["roberta." + name] = {
          {"dtype", shape_.half ? "F16" : "F32"}, {"shape", w.shape}, {"data_offsets", {offset, offset + bytes}}};
      offset += bytes;
    }
    // A stored integer buffer, as upstream files carry: not a weight.
    header["roberta.embeddings.position_ids"] = {
        {"dtype", "I64"}, {"shape", {1, 2}}, {"data_offsets", {offset, offset + 16}}};
    // Spaces after the JSON are harmless to a parser and bring the header to a multiple of 8, so
    // the data starts aligned.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text += ' ';
    std::ofstream out(file, std::ios::binary);
    std::uint64_t length = text.size();
    // Lowest byte first, whatever the machine's order: a length of 300 is written as 44, 1 and six
    // zeros. It counts the padding too, so it must be taken after it.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xFF));
    out << text;
    for (const auto& [name, w] : weights_) {
      if (shape_.half) {
        for (float v : w.values) {
          const ggml_fp16_t h = ggml_fp32_to_fp16(v);
          out.write(reinterpret_cast<const char*>(&h), 2);
        }
      } else {
        out.write(reinterpret_cast<const char*>(w.values.data()), static_cast<std::streamsize>(w.values.size() * 4));
      }
    }
    // The two values fill the 16 bytes the header gave to "position_ids"; without them the last
    // offsets would point past the end of the file.
    const std::int64_t ids[2] = {0, 1};
    out.write(reinterpret_cast<const char*>(ids), 16);
    // A stream that has failed stays failed, so one check here also reports an error met in an
    // earlier write.
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }

 private:
  // Must stay declared before `state_` and be set before the tensors are drawn, because `next`
  // reads `half` from it.
  EmotionShape shape_;
  std::uint64_t state_;
  std::map<std::string, Weight> weights_;
};

}  // namespace speech::testing
