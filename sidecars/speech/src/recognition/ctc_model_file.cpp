/*
 * Opens a GGUF file, turns its metadata into settings and pieces, and refuses it unless the listed
 * tensors are present in the expected shapes. Small typed readers fetch single keys;
 * `read_settings` and `read_pieces` combine them and answer nullopt for anything unusable. Order
 * matters: the layout is computed from the settings and the class count, so both must be stored
 * before the tensors are checked, and the weights are wrapped as a backend buffer last.
 * `SharedModelFile` adds a lock and a weak pointer, so callers naming the same path share one
 * load.
 */
#include "recognition/ctc_model_file.hpp"

#include <bit>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "ggml-backend.h"
#include "gguf.h"

namespace speech::recognition::ctc {
namespace {

constexpr const char* kHeadWeight = "ctc_decoder.decoder_layers.0.weight";

frames::Failure missing_model() {
  return frames::Failure::worker("The vocabulary model is not installed. Prepare speech processing and try again.");
}
frames::Failure damaged_model() {
  return frames::Failure::worker(
      "The vocabulary model file is damaged or incomplete. Prepare speech processing again to replace it.");
}
frames::Failure headless_model() {
  return frames::Failure::worker(
      "The vocabulary model file has no CTC output layer, so it cannot check approved terms. Prepare speech "
      "processing again to replace it.");
}

// Takes any of four integer types, so files that differ in width or sign read alike. Absent and
// wrongly typed keys both give nullopt. An unsigned 64-bit value too large for the result turns
// negative, which the positive bound and the blank id comparison then refuse.
std::optional<std::int64_t> integer(const gguf_context* g, const char* key) {
  const auto id = gguf_find_key(g, key);
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(g, id);
    case GGUF_TYPE_INT32:
      return gguf_get_val_i32(g, id);
    case GGUF_TYPE_UINT64:
      return static_cast<std::int64_t>(gguf_get_val_u64(g, id));
    case GGUF_TYPE_INT64:
      return gguf_get_val_i64(g, id);
    default:
      return std::nullopt;
  }
}

// Absent and wrong are kept apart: a missing key takes the default, while one of another type
// gives nullopt and the caller refuses the file.
std::optional<bool> flag(const gguf_context* g, const char* key, bool absent) {
  const auto id = gguf_find_key(g, key);
  if (id < 0) return absent;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return std::nullopt;
  return gguf_get_val_bool(g, id);
}

// The same rule as `flag`; a 64-bit float counts as another type.
std::optional<float> real(const gguf_context* g, const char* key, float absent) {
  const auto id = gguf_find_key(g, key);
  if (id < 0) return absent;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return std::nullopt;
  return gguf_get_val_f32(g, id);
}

// Copies the string, so the result does not depend on the context's lifetime.
std::optional<std::string> text(const gguf_context* g, const char* key) {
  const auto id = gguf_find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(g, id));
}

// Positive settings up to a bound no real model comes near, so a damaged header cannot size a
// graph beyond memory.
bool read_positive(const gguf_context* g, const char* key, std::int32_t& out) {
  const auto value = integer(g, key);
  // The upper bound also fits 32 bits, so the cast below loses nothing.
  if (!value || *value <= 0 || *value > 1'000'000) return false;
  out = static_cast<std::int32_t>(*value);
  return true;
}

std::optional<Settings> read_settings(const gguf_context* g) {
  if (text(g, "general.architecture") != "parakeet") return std::nullopt;
  Settings s;
  std::int32_t features = 0;
  // Every key here is required. The feature count goes to a local because it serves just one
  // purpose, the comparison with the mel count further down.
  const std::pair<const char*, std::int32_t*> fields[] = {
      {"parakeet.encoder.feat_in", &features},
      {"parakeet.encoder.n_layers", &s.layers},
      {"parakeet.encoder.d_model", &s.width},
      {"parakeet.encoder.n_heads", &s.heads},
      {"parakeet.encoder.ff_dim", &s.feed_forward},
      {"parakeet.encoder.conv_kernel", &s.conv_kernel},
      {"parakeet.encoder.subsampling_factor", &s.subsampling},
      {"parakeet.encoder.subsampling_conv_channels", &s.subsampling_channels},
      {"parakeet.encoder.pos_emb_max_len", &s.position_limit},
      {"parakeet.preprocessor.n_mels", &s.mels},
      {"parakeet.preprocessor.sample_rate", &s.sample_rate},
      {"parakeet.preprocessor.n_fft", &s.fft},
      {"parakeet.preprocessor.win_length", &s.window},
      {"parakeet.preprocessor.hop_length", &s.hop},
  };
  for (const auto& [key, out] : fields)
    if (!read_positive(g, key, *out)) return std::nullopt;
  // Files without these keys count as having biases and scaling, and the layout then demands the
  // bias tensors.
  const auto biases = flag(g, "parakeet.encoder.use_bias", true);
  const auto scale = flag(g, "parakeet.encoder.xscaling", true);
  if (!biases || !scale) return std::nullopt;
  s.biases = *biases;
  s.scale_input = *scale;
  // Only the offline form of the model: full attention, centred convolutions, batch norm.
  if (text(g, "parakeet.encoder.att_context_style").value_or("regular") != "regular") return std::nullopt;
  if (text(g, "parakeet.encoder.conv_norm_type").value_or("batch_norm") != "batch_norm") return std::nullopt;
  const auto normalise = text(g, "parakeet.preprocessor.normalize").value_or("per_feature");
  if (normalise != "per_feature" && normalise != "none") return std::nullopt;
  s.normalise_features = normalise == "per_feature";
  const auto emphasis = real(g, "parakeet.preprocessor.preemph", 0.97F);
  const auto power = real(g, "parakeet.preprocessor.mag_power", 2.0F);
  // Tested below as !(floor > 0), which refuses NaN along with zero and negative values.
  const auto floor = real(g, "parakeet.preprocessor.log_zero_guard", 5.960464477539063e-08F);
  // The features are the power spectrum's: another magnitude power is another model.
  if (!emphasis || !power || *power != 2.0F || !floor || !(*floor > 0)) return std::nullopt;
  s.pre_emphasis = *emphasis;
  s.log_floor = *floor;
  // Later arithmetic leans on these: the width splits evenly into heads, halving the subsampling
  // factor lands exactly on 1, at least one stride-2 stage exists, the window fits in the
  // transform, and an odd kernel has a middle to centre on.
  if (features != s.mels || s.width % s.heads != 0 || !std::has_single_bit(static_cast<std::uint32_t>(s.subsampling)) ||
      s.subsampling < 2 || s.window > s.fft || !std::has_single_bit(static_cast<std::uint32_t>(s.fft)) ||
      s.conv_kernel % 2 == 0)
    return std::nullopt;
  return s;
}

// The pieces, in id order, without the blank. The converter writes the tokenizer's pieces and names
// the blank after them; another converter's files list the blank as the last piece. Either way the
// class count comes from the file's own blank id.
std::optional<std::vector<Piece>> read_pieces(const gguf_context* g) {
  const auto tokens = gguf_find_key(g, "parakeet.tokenizer.pieces");
  if (tokens < 0 || gguf_get_kv_type(g, tokens) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, tokens) != GGUF_TYPE_STRING)
    return std::nullopt;
  std::size_t count = gguf_get_arr_n(g, tokens);
  const auto blank = integer(g, "parakeet.blank_id");
  if (count == 0 || !blank) return std::nullopt;
  // Drops a listed blank so both forms end up alike. With blank id 1024, a list of 1024 pieces
  // stays as it is, and a list of 1025 ending in "<blank>" is cut to 1024.
  if (*blank + 1 == static_cast<std::int64_t>(count) &&
      std::string_view(gguf_get_arr_str(g, tokens, count - 1)) == "<blank>")
    --count;
  // The blank must come directly after the pieces, because `classes()` and the decoder take the
  // blank's index to be the piece count.
  if (*blank != static_cast<std::int64_t>(count)) return std::nullopt;
  // The size key is optional, but a readable one has to agree.
  if (const auto size = integer(g, "parakeet.vocab_size"); size && *size != *blank) return std::nullopt;
  std::vector<Piece> pieces(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& piece = pieces[i];
    piece.text = gguf_get_arr_str(g, tokens, i);
    // SentencePiece lists merges best first, so the id ranks them; the bracketed control and
    // unknown pieces are never spelled.
    piece.score = -static_cast<float>(i);
    // The length test comes first, so `front` and `back` are not called on an empty piece. "<unk>"
    // is not spellable, while "<" and "<>" stay ordinary text.
    piece.spellable = !(piece.text.size() > 2 && piece.text.front() == '<' && piece.text.back() == '>');
  }
  return pieces;
}

// Dimensions past the listed ones must be 1, so a bias listed as {512} matches only 512 x 1 x 1 x
// 1. A missing tensor is a mismatch too.
bool matches(const ggml_tensor* t, const TensorLayout& layout) {
  if (t == nullptr) return false;
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    const auto want = d < static_cast<int>(layout.sizes.size()) ? layout.sizes[static_cast<std::size_t>(d)] : 1;
    if (t->ne[d] != want) return false;
  }
  if (layout.float_only) return t->type == GGML_TYPE_F32;
  return ggml_is_contiguous(t);
}

}  // namespace

// The buffer merely borrows the weights' memory, so it goes before the context that owns it. Each
// pointer is tested because a load refused halfway leaves some of them null.
ModelFile::~ModelFile() {
  if (host_) ggml_backend_buffer_free(host_);
  if (gguf_) gguf_free(gguf_);
  if (weights_) ggml_free(weights_);
}

// The pointer belongs to this object's context, so callers must keep the ModelFile alive while
// they use it, and must not write through it.
ggml_tensor* ModelFile::tensor(const std::string& name) const { return ggml_get_tensor(weights_, name.c_str()); }

frames::Result<std::shared_ptr<ModelFile>> read_ctc_model_file(const std::filesystem::path& file) {
  std::error_code error;
  // The error code overload does not throw; an empty path or an unreadable location ends up as a
  // missing model.
  if (!std::filesystem::is_regular_file(file, error)) return missing_model();
  // The constructor is private, which rules out make_shared. Owning the object from here on lets
  // every early return release what was opened so far.
  std::shared_ptr<ModelFile> model(new ModelFile());
  // With no_alloc false, ggml creates the context and loads the tensor data into it.
  gguf_init_params params{false, &model->weights_};
  model->gguf_ = gguf_init_from_file(file.c_str(), params);
  if (model->gguf_ == nullptr) return damaged_model();
  // A parakeet file without the output layer is a transducer-only conversion, whatever its keys.
  if (text(model->gguf_, "general.architecture") == "parakeet" && model->tensor(kHeadWeight) == nullptr)
    return headless_model();
  auto settings = read_settings(model->gguf_);
  auto pieces = read_pieces(model->gguf_);
  if (!settings || !pieces) return damaged_model();
  model->settings_ = *settings;
  model->pieces_ = std::move(*pieces);
  for (const auto& layout : ctc_model_tensors(model->settings_, model->classes()))
    if (!matches(model->tensor(layout.name), layout)) return damaged_model();
  // Wraps the context's memory in place, without a second copy of the weights.
  model->host_ =
      ggml_backend_cpu_buffer_from_ptr(ggml_get_mem_buffer(model->weights_), ggml_get_mem_size(model->weights_));
  if (model->host_ == nullptr) return frames::Failure::runtime("vocabulary model: no memory for its weights");
  // The tensors already point into that memory; naming the buffer lets a backend treat them as
  // allocated.
  for (auto* t = ggml_get_first_tensor(model->weights_); t != nullptr; t = ggml_get_next_tensor(model->weights_, t))
    t->buffer = model->host_;
  return model;
}

// The lock is held through the load, so a second caller waits and then receives the same copy
// instead of reading the file again.
frames::Result<std::shared_ptr<const ModelFile>> SharedModelFile::read(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // The weak pointer does not keep the weights alive: after the last holder lets go, the next call
  // reads afresh. Asking for another path replaces what is remembered, while earlier holders keep
  // their file.
  if (auto loaded = loaded_.lock(); loaded && file == file_) return loaded;
  std::shared_ptr<const ModelFile> model = TRY(read_ctc_model_file(file));
  // Reached after a successful read, so a failure leaves the remembered file as it was.
  file_ = file;
  loaded_ = model;
  return model;
}

}  // namespace speech::recognition::ctc
