/*
 * Reads a RoBERTa classifier's config, tokenizer and safetensors weights and writes them out as
 * one GGUF file. The config is read first, because its sizes decide which token ids are valid,
 * which weights must be present and which table shapes pass. The parsed tensors, and the GGUF
 * tensors made from F32 data, point straight into a memory mapping of the weights, so that mapping
 * has to live until the file is written. The output folder is not touched until the inputs have
 * passed their checks.
 */
#include "language/emotion_conversion.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml.h"
#include "gguf.h"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The number behind llama.cpp's LLAMA_POOLING_TYPE_RANK, which makes it run the classifier head
// and return label scores rather than embeddings.
constexpr std::uint32_t kRankPooling = 4;
// RoBERTa's positions start after the padding index: its first two position rows are never used.
constexpr std::int64_t kUnusedPositions = 2;
// Caps the JSON text handed to the parser at 100 MiB (104,857,600 bytes), whatever length the file
// claims for it.
constexpr std::uint64_t kMaxSafetensorsHeader = 100u << 20;
// llama.cpp's token kinds.
constexpr std::int32_t kNormalToken = 1, kUnknownToken = 2, kControlToken = 3;

// `why` continues the sentence after the file name and carries no full stop: "config.json" with
// "is missing or not a JSON object" ends as "config.json is missing or not a JSON object."
frames::Failure unreadable(std::string_view file, std::string_view why) {
  return frames::Failure::worker("The emotion model could not be prepared: " + std::string(file) + " " +
                                 std::string(why) + ".");
}

// A read-only mapping of a whole file, unmapped on destruction. Pointers taken from bytes() die
// with it, and copying is deleted so that the range is unmapped once.
class MappedFile {
 public:
  static std::unique_ptr<MappedFile> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Directories, pipes and devices have no fixed contents to map, and mmap rejects a length of
    // zero, so an empty file is refused here as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      ::close(fd);
      return nullptr;
    }
    // The mapping stays valid after the descriptor is closed, which is why the close follows at
    // once and covers the failed case too.
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedFile>(new MappedFile(data, static_cast<std::size_t>(st.st_size)));
  }
  ~MappedFile() { ::munmap(data_, size_); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(data_); }
  std::size_t size() const { return size_; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

// One weight as the safetensors header describes it. `data` borrows from the mapped file and owns
// nothing. `elements` is the product of the extents, so it stays 1 for an empty shape and becomes
// 0 when an extent is 0.
struct SafeTensor {
  ggml_type type = GGML_TYPE_F32;   // F32, F16 or BF16
  std::vector<std::int64_t> shape;  // outermost first
  const std::uint8_t* data = nullptr;
  std::int64_t elements = 1;
};

// The safetensors layout: an 8-byte little-endian header length, a JSON header naming each
// tensor's type, shape and byte range, then the data.
std::optional<std::map<std::string, SafeTensor>> read_safetensors(const MappedFile& file) {
  // This has to come first: the later `file.size() - 8` is unsigned and would wrap around for a
  // shorter file.
  if (file.size() < 8) return std::nullopt;
  std::uint64_t header = 0;
  // Goes from the last byte to the first, so the result does not depend on the machine's byte
  // order. The bytes 10 01 followed by six zeros (hex) give 0x0110, a header of 272 bytes.
  for (int i = 7; i >= 0; --i) header = (header << 8) | file.bytes()[i];
  if (header > kMaxSafetensorsHeader || header > file.size() - 8) return std::nullopt;
  const auto* begin = reinterpret_cast<const char*>(file.bytes() + 8);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into an empty result.
  const auto parsed = json::parse(begin, begin + header, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  // The byte ranges in the header count from here, the first byte after the JSON, and not from the
  // start of the file.
  const std::uint8_t* data = file.bytes() + 8 + header;
  const std::uint64_t data_size = file.size() - 8 - header;
  std::map<std::string, SafeTensor> tensors;
  for (const auto& [name, entry] : parsed.items()) {
    // This entry holds free-form notes about the file and has no type, shape or range to check.
    if (name == "__metadata__") continue;
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets"))
      return std::nullopt;
    const auto& dtype = entry["dtype"];
    const auto& shape = entry["shape"];
    const auto& offsets = entry["data_offsets"];
    if (!dtype.is_string() || !shape.is_array() || !offsets.is_array() || offsets.size() != 2 ||
        !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
      return std::nullopt;
    SafeTensor t;
    // Types other than F32, F16 and BF16 are left out of the map, so a required weight stored in
    // one of them is later reported as lacking.
    std::size_t element_bytes = 4;
    if (dtype == "F32") {
      t.type = GGML_TYPE_F32;
    } else if (dtype == "F16" || dtype == "BF16") {
      t.type = dtype == "F16" ? GGML_TYPE_F16 : GGML_TYPE_BF16;
      element_bytes = 2;
    } else {
      // Integer buffers (such as stored position ids) are not weights.
      continue;
    }
    for (const auto& extent : shape) {
      if (!extent.is_number_unsigned()) return std::nullopt;
      const auto n = extent.get<std::uint64_t>();
      // No larger than the data, checked before multiplying so a forged shape cannot overflow.
      if (n != 0 && static_cast<std::uint64_t>(t.elements) > data_size / n) return std::nullopt;
      t.shape.push_back(static_cast<std::int64_t>(n));
      t.elements *= t.shape.back();
    }
    const auto from = offsets[0].get<std::uint64_t>();
    const auto to = offsets[1].get<std::uint64_t>();
    // The range must lie inside the data and match the shape exactly: an F16 tensor of 10 by 4
    // needs 80 bytes. Testing the order of the two ends first keeps `to - from` from wrapping.
    if (from > to || to > data_size || to - from != static_cast<std::uint64_t>(t.elements) * element_bytes)
      return std::nullopt;
    t.data = data + from;
    tensors.emplace(name, std::move(t));
  }
  return tensors;
}

// The llama.cpp name of a RoBERTa weight; nothing for weights the classifier does not use.
std::optional<std::string> gguf_name(std::string_view name) {
  if (name.starts_with("roberta.")) name.remove_prefix(8);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  const std::string suffix(name.substr(dot));  // ".weight" or ".bias"
  static const std::map<std::string_view, std::string_view> model_wide{
      {"embeddings.word_embeddings", "token_embd"},
      {"embeddings.position_embeddings", "position_embd"},
      {"embeddings.token_type_embeddings", "token_types"},
      {"embeddings.LayerNorm", "token_embd_norm"},
      {"classifier.dense", "cls"},
      {"classifier.out_proj", "cls.output"},
  };
  static const std::map<std::string_view, std::string_view> per_layer{
      {"attention.self.query", "attn_q"},
      {"attention.self.key", "attn_k"},
      {"attention.self.value", "attn_v"},
      {"attention.output.dense", "attn_output"},
      {"attention.output.LayerNorm", "attn_output_norm"},
      {"intermediate.dense", "ffn_up"},
      {"output.dense", "ffn_down"},
      {"output.LayerNorm", "layer_output_norm"},
  };
  if (const auto it = model_wide.find(stem); it != model_wide.end()) return std::string(it->second) + suffix;
  constexpr std::string_view kLayers = "encoder.layer.";
  if (!stem.starts_with(kLayers)) return std::nullopt;
  const auto rest = stem.substr(kLayers.size());
  const auto layer_end = rest.find('.');
  if (layer_end == std::string_view::npos || layer_end == 0) return std::nullopt;
  const auto layer = rest.substr(0, layer_end);
  // The layer number is copied into the new name as text, so anything but digits is turned away
  // here.
  if (layer.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto it = per_layer.find(rest.substr(layer_end + 1));
  if (it == per_layer.end()) return std::nullopt;
  return "blk." + std::string(layer) + "." + std::string(it->second) + suffix;
}

std::optional<json> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto parsed = json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A whole number from 1 to 2^30, or nothing. Negative numbers and fractions fail the unsigned
// test. The upper bound lets write_keys narrow these sizes to 32 bits without loss.
std::optional<std::int64_t> positive(const json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
      it->get<std::uint64_t>() > (1u << 30))
    return std::nullopt;
  return it->get<std::int64_t>();
}

// The config values the conversion needs. The sizes that start at 0 must come from the file; the
// other numbers keep these defaults when the file has no usable value.
struct Hyperparameters {
  std::int64_t vocabulary = 0, width = 0, layers = 0, heads = 0, feed_forward = 0, positions = 0, token_types = 1;
  float norm_epsilon = 1e-5F;
  std::int64_t bos = 0, eos = 2, pad = 1;
  std::vector<std::string> labels;  // in index order
};

frames::Result<Hyperparameters> read_config(const fs::path& file) {
  const auto bad = [](std::string_view why) { return unreadable(kEmotionConfigFile, why); };
  const auto config = read_json(file);
  if (!config) return bad("is missing or not a JSON object");
  Hyperparameters h;
  const std::pair<const char*, std::int64_t*> sizes[] = {
      {"vocab_size", &h.vocabulary},          {"hidden_size", &h.width},
      {"num_hidden_layers", &h.layers},       {"num_attention_heads", &h.heads},
      {"intermediate_size", &h.feed_forward}, {"max_position_embeddings", &h.positions}};
  // Every one of these six is required, and the loop leaves them all at least 1, so the remainder
  // by `heads` below cannot divide by zero.
  for (const auto& [key, into] : sizes) {
    const auto value = positive(*config, key);
    if (!value) return bad(std::string("has no valid \"") + key + "\"");
    *into = *value;
  }
  // The width is shared out evenly among the heads, as 768 over 12 gives 64 each. A position table
  // of two rows or fewer would have nothing left once the unused rows are dropped.
  if (h.width % h.heads != 0 || h.positions <= kUnusedPositions) return bad("describes an impossible model");
  if (const auto types = positive(*config, "type_vocab_size")) h.token_types = *types;
  if (const auto eps = config->find("layer_norm_eps"); eps != config->end() && eps->is_number())
    h.norm_epsilon = eps->get<float>();
  // A missing, null or negative id is not an error and leaves the default in place.
  for (auto [key, into] : {std::pair{"bos_token_id", &h.bos}, {"eos_token_id", &h.eos}, {"pad_token_id", &h.pad}}) {
    const auto it = config->find(key);
    if (it != config->end() && it->is_number_unsigned()) *into = it->get<std::int64_t>();
  }
  const auto labels = config->find("id2label");
  if (labels == config->end() || !labels->is_object() || labels->empty()) return bad("has no \"id2label\" names");
  // JSON object keys are unique, so if there are n names and each of "0" to n-1 is found, no other
  // key can exist. With 28 names the keys must be exactly "0" to "27". The position in `labels` is
  // thus the index of the model's score.
  h.labels.resize(labels->size());
  for (std::size_t i = 0; i < h.labels.size(); ++i) {
    const auto it = labels->find(std::to_string(i));
    if (it == labels->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return bad("has \"id2label\" names that are not numbered from 0");
    h.labels[i] = it->get<std::string>();
  }
  return h;
}

// `tokens` and `kinds` are parallel and indexed by token id. `merges` keeps the file's order,
// which is the BPE merge priority.
struct Vocabulary {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> kinds;
  std::vector<std::string> merges;
  std::optional<std::int64_t> unknown;
};

// `size` is the vocabulary size from config.json. The tokenizer must name exactly the ids below
// it, because GGUF stores tokens as an array in which the position is the id.
frames::Result<Vocabulary> read_tokenizer(const fs::path& file, std::int64_t size) {
  const auto bad = [](std::string_view why) { return unreadable(kEmotionTokenizerFile, why); };
  const auto tokenizer = read_json(file);
  if (!tokenizer) return bad("is missing or not a JSON object");
  const auto model = tokenizer->find("model");
  if (model == tokenizer->end() || !model->is_object() || model->value("type", "") != "BPE")
    return bad("does not hold a BPE tokenizer");
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return bad("has no vocabulary");
  Vocabulary v;
  v.tokens.resize(static_cast<std::size_t>(size));
  v.kinds.assign(static_cast<std::size_t>(size), kNormalToken);
  std::vector<bool> seen(static_cast<std::size_t>(size), false);
  // Records a token under its id. The same text may claim an id again, since added tokens are
  // usually listed in the main vocabulary as well; a different text for a taken id is refused.
  auto place = [&](const std::string& token, const json& id) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() >= static_cast<std::uint64_t>(size)) return false;
    const auto at = id.get<std::size_t>();
    if (seen[at] && v.tokens[at] != token) return false;
    seen[at] = true;
    v.tokens[at] = token;
    return true;
  };
  for (const auto& [token, id] : vocab->items())
    if (!place(token, id)) return bad("has a token id outside the model's vocabulary");
  if (const auto added = tokenizer->find("added_tokens"); added != tokenizer->end() && added->is_array()) {
    for (const auto& entry : *added) {
      if (!entry.is_object() || !entry.contains("id") || !entry.contains("content") || !entry["content"].is_string())
        return bad("has an unreadable added token");
      const auto& content = entry["content"].get_ref<const std::string&>();
      if (!place(content, entry["id"])) return bad("has an added token outside the model's vocabulary");
      // Reading the id without a check is fine only after `place` has accepted it as an unsigned
      // number within the vocabulary.
      const auto at = entry["id"].get<std::size_t>();
      // Tested before the "special" flag, because "<unk>" usually carries that flag too and would
      // otherwise be marked as a control token.
      if (content == "<unk>") {
        v.kinds[at] = kUnknownToken;
        v.unknown = static_cast<std::int64_t>(at);
      } else if (entry.value("special", false)) {
        v.kinds[at] = kControlToken;
      }
    }
  }
  // A gap would leave an empty token in the array, for instance when config.json counts more
  // tokens than the tokenizer lists.
  for (bool s : seen)
    if (!s) return bad("does not name every token of the model's vocabulary");
  if (const auto merges = model->find("merges"); merges != model->end() && merges->is_array()) {
    for (const auto& merge : *merges) {
      // Tokenizer files write a merge either as one string "a b" or as a pair ["a", "b"]. Both end
      // up as "a b", the form GGUF stores.
      if (merge.is_string()) {
        v.merges.push_back(merge.get<std::string>());
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        v.merges.push_back(merge[0].get<std::string>() + " " + merge[1].get<std::string>());
      } else {
        return bad("has an unreadable merge");
      }
    }
  }
  return v;
}

// Hands gguf an array of C strings. The pointers borrow from `values` only for the call, as gguf
// keeps its own copies.
void set_strings(gguf_context* out, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const auto& s : values) pointers.push_back(s.c_str());
  gguf_set_arr_str(out, key, pointers.data(), pointers.size());
}

void write_keys(gguf_context* out, const Hyperparameters& h, const Vocabulary& v) {
  gguf_set_val_str(out, "general.architecture", "bert");
  gguf_set_val_str(out, "general.name", "emotion classifier");
  gguf_set_val_u32(out, "general.file_type", 0);  // all F32
  // Must agree with the rows that add_tensors keeps: a config with 514 positions gives a context
  // of 512 and a table of 512 rows.
  gguf_set_val_u32(out, "bert.context_length", static_cast<std::uint32_t>(h.positions - kUnusedPositions));
  gguf_set_val_u32(out, "bert.embedding_length", static_cast<std::uint32_t>(h.width));
  gguf_set_val_u32(out, "bert.feed_forward_length", static_cast<std::uint32_t>(h.feed_forward));
  gguf_set_val_u32(out, "bert.block_count", static_cast<std::uint32_t>(h.layers));
  gguf_set_val_u32(out, "bert.attention.head_count", static_cast<std::uint32_t>(h.heads));
  gguf_set_val_f32(out, "bert.attention.layer_norm_epsilon", h.norm_epsilon);
  // The encoder attends in both directions, so a token also sees those after it.
  gguf_set_val_bool(out, "bert.attention.causal", false);
  gguf_set_val_u32(out, "bert.pooling_type", kRankPooling);
  set_strings(out, "bert.classifier.output_labels", h.labels);
  gguf_set_val_str(out, "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(out, "tokenizer.ggml.pre", "roberta-bpe");
  set_strings(out, "tokenizer.ggml.tokens", v.tokens);
  gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.kinds.data(), v.kinds.size());
  set_strings(out, "tokenizer.ggml.merges", v.merges);
  gguf_set_val_u32(out, "tokenizer.ggml.token_type_count", static_cast<std::uint32_t>(h.token_types));
  gguf_set_val_u32(out, "tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(h.bos));
  gguf_set_val_u32(out, "tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(h.eos));
  gguf_set_val_u32(out, "tokenizer.ggml.padding_token_id", static_cast<std::uint32_t>(h.pad));
  // This spelling is the key llama.cpp looks up, so it has to stay as it is. RoBERTa ends a
  // sequence with its end token and classifies on its start token, hence the reuse of `eos` here
  // and `bos` below.
  gguf_set_val_u32(out, "tokenizer.ggml.seperator_token_id", static_cast<std::uint32_t>(h.eos));
  gguf_set_val_u32(out, "tokenizer.ggml.cls_token_id", static_cast<std::uint32_t>(h.bos));
  if (v.unknown) gguf_set_val_u32(out, "tokenizer.ggml.unknown_token_id", static_cast<std::uint32_t>(*v.unknown));
  gguf_set_val_bool(out, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(out, "tokenizer.ggml.add_eos_token", true);
}

// The weights the model needs, by their upstream names (without the "roberta." prefix).
std::vector<std::string> required_weights(std::int64_t layers) {
  std::vector<std::string> names{"embeddings.word_embeddings.weight", "embeddings.position_embeddings.weight",
                                 "embeddings.LayerNorm.weight",       "embeddings.LayerNorm.bias",
                                 "classifier.dense.weight",           "classifier.out_proj.weight"};
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string b = "encoder.layer." + std::to_string(l) + ".";
    for (const char* part :
         {"attention.self.query.weight", "attention.self.key.weight", "attention.self.value.weight",
          "attention.output.dense.weight", "attention.output.LayerNorm.weight", "attention.output.LayerNorm.bias",
          "intermediate.dense.weight", "output.dense.weight", "output.LayerNorm.weight", "output.LayerNorm.bias"})
      names.push_back(b + part);
  }
  return names;
}

// Accepts a weight with or without the "roberta." prefix, the same two forms gguf_name
// understands. The pointer is into `tensors` and lasts as long as that map.
const SafeTensor* find_weight(const std::map<std::string, SafeTensor>& tensors, const std::string& name) {
  if (auto it = tensors.find(name); it != tensors.end()) return &it->second;
  if (auto it = tensors.find("roberta." + name); it != tensors.end()) return &it->second;
  return nullptr;
}

// Owns the GGUF being built and whatever its tensors need in memory. Call add_tensors once, then
// write_atomically; the mapped weights must outlive both, since the data is read only during the
// write.
class GgufOutput {
 public:
  GgufOutput() : gguf_(gguf_init_empty()) {}
  ~GgufOutput() {
    gguf_free(gguf_);
    if (ctx_) ggml_free(ctx_);
  }
  GgufOutput(const GgufOutput&) = delete;
  GgufOutput& operator=(const GgufOutput&) = delete;

  gguf_context* gguf() { return gguf_; }

  // Every weight goes out as F32; F32 data is written straight from the mapped file.
  frames::Status add_tensors(const std::map<std::string, SafeTensor>& tensors, const Hyperparameters& h) {
    // The last field is no_alloc: the context holds tensor descriptions alone, and each `data`
    // pointer is set by hand below. One slot per source tensor is enough, because each yields at
    // most one output tensor.
    ggml_init_params params{(tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(params);
    for (const auto& [name, t] : tensors) {
      const auto renamed = gguf_name(name);
      if (!renamed) continue;
      const bool positions = *renamed == "position_embd.weight";
      // A one-dimensional weight, such as a bias, counts as a single row.
      std::int64_t rows = t.shape.size() == 2 ? t.shape[0] : 1;
      const std::int64_t columns = t.shape.empty() ? 1 : t.shape.back();
      if (t.shape.empty() || t.shape.size() > 2) return unreadable(kEmotionWeightsFile, "has a weight of an odd shape");
      std::int64_t skip = 0;
      if (positions) {
        // Checked before the skip, which relies on the table having `positions` rows of `width`
        // values.
        if (rows != h.positions || columns != h.width)
          return unreadable(kEmotionWeightsFile, "has a position table that disagrees with config.json");
        skip = kUnusedPositions;
        rows -= skip;
      }
      if (*renamed == "token_embd.weight" && (rows != h.vocabulary || columns != h.width))
        return unreadable(kEmotionWeightsFile, "has a token table that disagrees with config.json");
      // ggml lists dimensions innermost first, the reverse of safetensors: a shape of [50265, 768]
      // is created as 768 by 50265. The bytes need no reordering.
      ggml_tensor* out = t.shape.size() == 1 ? ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, columns)
                                             : ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, columns, rows);
      ggml_set_name(out, renamed->c_str());
      const std::int64_t count = rows * columns;
      if (t.type == GGML_TYPE_F32) {
        // Moves past the skipped rows, 2 * 768 * 4 = 6,144 bytes for a width of 768, and 0 for
        // other tensors. The const_cast only satisfies ggml's type; the pages are mapped
        // read-only, so writing through this pointer would crash.
        out->data = const_cast<std::uint8_t*>(t.data) + skip * columns * 4;
      } else {
        auto& converted = owned_.emplace_back(static_cast<std::size_t>(count));
        // Counted in bytes of the source type, two per value, whereas `count` already leaves out
        // the skipped rows.
        const std::size_t from = static_cast<std::size_t>(skip * columns) * 2;
        if (t.type == GGML_TYPE_F16)
          ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(t.data + from), converted.data(), count);
        else
          ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(t.data + from), converted.data(), count);
        out->data = converted.data();
      }
      // gguf takes a copy of the description, including the data pointer, so name and data must be
      // set before this call.
      gguf_add_tensor(gguf_, out);
    }
    return frames::ok();
  }

  // Written beside `output` and renamed into place once it is on disk.
  frames::Status write_atomically(const fs::path& output) {
    const auto failed = [&](const std::string& why) {
      return frames::Failure::worker("The prepared emotion model could not be written to " + output.string() + ": " +
                                     why + ".");
    };
    // What a conversion cut short (a crash, a power loss) left behind goes first.
    const std::string prefix = "." + output.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(output.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) fs::remove(it->path(), ec);
    }
    // In the output's own folder, because rename replaces a file atomically only within one file
    // system.
    std::string temporary = (output.parent_path() / (prefix + "XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failed(std::strerror(errno));
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return failed(std::strerror(errno));
    }
    // The order matters: fflush moves the buffered bytes to the kernel, and only then can fsync
    // push them to disk. Renaming before that could leave a damaged file under the final name
    // after a power loss.
    bool written = gguf_write_to_file_ptr(gguf_, file, false) && std::fflush(file) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    // fclose stands first so that the stream is closed even after a failed write, and its own
    // failure also stops the rename.
    written = std::fclose(file) == 0 && written;
    if (!written || ::rename(temporary.c_str(), output.c_str()) != 0) {
      const int cause = written ? errno : error;
      ::unlink(temporary.c_str());
      return failed(cause != 0 ? std::strerror(cause) : "the file could not be written");
    }
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(output.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return frames::ok();
  }

 private:
  gguf_context* gguf_;
  ggml_context* ctx_ = nullptr;
  // The F32 copies of F16 and BF16 weights, kept until the file is written because the GGUF
  // tensors point into them. A deque grows without moving the vectors it already holds.
  std::deque<std::vector<float>> owned_;
};

}  // namespace

// TRY returns the failure of a step to the caller, so each step can rely on the ones before it.
frames::Status convert_emotion_model(const fs::path& folder, const fs::path& output) {
  const auto h = TRY(read_config(folder / kEmotionConfigFile));
  const auto vocabulary = TRY(read_tokenizer(folder / kEmotionTokenizerFile, h.vocabulary));
  // Declared ahead of `out` and held to the end of the function: `tensors` and the F32 output
  // tensors point into this mapping.
  const auto weights = MappedFile::open(folder / kEmotionWeightsFile);
  if (!weights) return unreadable(kEmotionWeightsFile, "is missing or unreadable");
  const auto tensors = read_safetensors(*weights);
  if (!tensors) return unreadable(kEmotionWeightsFile, "is not a valid safetensors file");
  // Checked up front so that the message can name the missing weight, before anything is
  // converted.
  for (const auto& name : required_weights(h.layers))
    if (find_weight(*tensors, name) == nullptr) return unreadable(kEmotionWeightsFile, "lacks the weight " + name);

  GgufOutput out;
  write_keys(out.gguf(), h, vocabulary);
  TRY(out.add_tensors(*tensors, h));
  return out.write_atomically(output);
}

}  // namespace speech::language
