#include "recognition/parakeet_recognizer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "compute/free_cores.hpp"
#include "frames/allowed_processors.hpp"
#include "parakeet-graphs.h"
#include "parakeet.h"
#include "recognition/parakeet_layout.hpp"
#include "recognition/recognition_windows.hpp"

namespace speech::recognition {
namespace {

using recognition::SampleWindow;
using recognition::WindowTokens;

// The encoder's frame: 8 mel hops of 10 ms (the file check holds every model to 8x subsampling).
constexpr int kSubsampling = 8;
constexpr int kFrameSamples = PARAKEET_HOP_LENGTH * kSubsampling;
// Below one encoder frame (80 ms) there is nothing to recognise, and the engine's feature
// normalisation divides by the frame count.
constexpr std::size_t kShortestSamples = 1'280;

frames::Failure missing_model() {
  return frames::Failure::worker("The transcription model is not installed. Prepare speech processing and try again.");
}
frames::Failure damaged_model() {
  return frames::Failure::worker(
      "The transcription model file is damaged or incomplete. Prepare speech processing again to replace it.");
}

// The engine logs through one process-wide callback; its last error explains a failed call.
struct EngineLog {
  std::mutex mutex;
  std::string last_error;
};

EngineLog& engine_log() {
  static EngineLog log;
  return log;
}

void on_engine_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  auto& log = engine_log();
  std::lock_guard lock(log.mutex);
  log.last_error = text;
  while (!log.last_error.empty() && log.last_error.back() == '\n') log.last_error.pop_back();
}

std::string take_engine_error() {
  auto& log = engine_log();
  std::lock_guard lock(log.mutex);
  return std::exchange(log.last_error, {});
}

void quiet_engine_logs() {
  static std::once_flag once;
  std::call_once(once, [] { parakeet_log_set(on_engine_log, nullptr); });
}

// The file checked against the layout the engine reads before the engine reads it: the engine
// trusts every count in the file, accepts one that ends before its tensors, and keeps the memory
// it reserved when it refuses a tensor.
class ModelFileCheck {
 public:
  explicit ModelFileCheck(const std::filesystem::path& file) : in_(file, std::ios::binary) {}

  bool valid() {
    std::uint32_t magic = 0;
    parakeet::Settings s;
    if (!read(magic) || magic != parakeet::kFileMagic) return false;
    for (std::int32_t* v : {&s.vocabulary, &s.audio_context, &s.width, &s.heads, &s.layers, &s.mels, &s.file_type,
                            &s.fft, &s.subsampling, &s.subsampling_channels, &s.conv_kernel, &s.predictor_width,
                            &s.predictor_layers, &s.durations, &s.max_symbols}) {
      if (!read(*v) || *v < 0) return false;
    }
    if (s.vocabulary < 1 || s.audio_context < 1 || s.width < 1 || s.heads < 1 || s.width % s.heads != 0 ||
        s.layers < 1 || s.layers > 256 || s.mels < 1 || s.fft < 2 || s.subsampling != kSubsampling ||
        s.subsampling_channels < 1 || s.conv_kernel < 1 || s.predictor_width < 1 || s.predictor_layers < 1 ||
        s.predictor_layers > 16 || s.durations < 1 || s.durations > 64 || s.max_symbols < 1 ||
        ggml_ftype_to_ggml_type(ggml_ftype(s.file_type % GGML_QNT_VERSION_FACTOR)) == GGML_TYPE_COUNT)
      return false;
    std::int32_t filter_mels = 0, bins = 0, window = 0;
    if (!read(filter_mels) || !read(bins) || filter_mels != s.mels || bins != s.fft / 2 + 1) return false;
    if (!skip(std::int64_t(s.mels) * bins * 4) || !read(window) || window < 1 || window > s.fft) return false;
    if (!skip(std::int64_t(window) * 4 + std::int64_t(s.durations) * 4)) return false;
    std::int32_t pieces = 0;
    if (!read(pieces) || pieces != s.vocabulary) return false;
    for (std::int32_t i = 0; i < pieces; ++i) {
      std::uint32_t length = 0;
      if (!read(length) || length > 4096 || !skip(length)) return false;
    }
    std::map<std::string, std::pair<parakeet::TensorLayout, bool>> expected;
    for (auto& t : parakeet::parakeet_tensors(s)) {
      auto name = t.name;
      expected.emplace(std::move(name), std::pair{std::move(t), false});
    }
    std::size_t found = 0;
    for (;;) {
      std::int32_t dims = 0, name_length = 0, type = 0;
      if (!read(dims)) return in_.eof() && found == expected.size();
      // The converter writes the batch-norm step count as a scalar: no sizes, one 32-bit float.
      if (!read(name_length) || !read(type) || dims < 0 || dims > 4 || name_length < 1 || name_length > 256 ||
          type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) == 0)
        return false;
      std::int64_t sizes[4] = {1, 1, 1, 1};
      for (int d = 0; d < dims; ++d) {
        std::int32_t size = 0;
        if (!read(size) || size < 1) return false;
        sizes[d] = size;
      }
      std::string name(std::size_t(name_length), '\0');
      if (!in_.read(name.data(), name_length)) return false;
      auto it = expected.find(name);
      if (it == expected.end() || it->second.second) return false;
      const auto& layout = it->second.first;
      std::int64_t want[4] = {1, 1, 1, 1};
      for (std::size_t d = 0; d < layout.sizes.size(); ++d) want[d] = layout.sizes[d];
      if (!std::equal(sizes, sizes + 4, want)) return false;
      // The engine reads the bytes of the type it expects; the file's type must take as many.
      const auto rows = sizes[1] * sizes[2] * sizes[3];
      const auto bytes = std::int64_t(ggml_row_size(layout.type, sizes[0])) * rows;
      if (sizes[0] % ggml_blck_size(ggml_type(type)) != 0 ||
          std::int64_t(ggml_row_size(ggml_type(type), sizes[0])) * rows != bytes || !skip(bytes))
        return false;
      it->second.second = true;
      ++found;
    }
  }

 private:
  template <class T>
  bool read(T& value) {
    return bool(in_.read(reinterpret_cast<char*>(&value), sizeof value));
  }
  // Moves past `bytes` that must all be in the file.
  bool skip(std::int64_t bytes) {
    if (bytes <= 0) return bytes == 0;
    in_.seekg(bytes - 1, std::ios::cur);
    char last = 0;
    return bool(in_.read(&last, 1));
  }

  std::ifstream in_;
};

struct Engine {
  parakeet_context* context = nullptr;
  ~Engine() {
    if (context) parakeet_free(context);
  }
};

struct StateDeleter {
  void operator()(parakeet_state* state) const { parakeet_free_state(state); }
};
using State = std::unique_ptr<parakeet_state, StateDeleter>;

frames::Result<State> new_state(Engine& engine) {
  State state(parakeet_init_state(engine.context));
  if (!state)
    return frames::Failure::runtime("The speech recogniser could not allocate its working memory: " +
                                    take_engine_error());
  return state;
}

// The piece of a token as the engine spells it; control pieces ("<unk>", "<s>") carry no text.
std::string piece_text(Engine& engine, parakeet_token id) {
  const char* piece = parakeet_token_to_str(engine.context, id);
  std::string text = piece ? piece : "";
  if (text.size() >= 3 && text.front() == '<' && text.back() == '>') return {};
  return text;
}

// One engine call on `samples` from scratch: tokens with their encoder frames, times relative to
// the first sample.
frames::Result<std::vector<WindowToken>> decode_buffer(Engine& engine, parakeet_state& state,
                                                       std::span<const float> samples, int threads,
                                                       std::stop_token cancel) {
  if (samples.size() < kShortestSamples) return std::vector<WindowToken>{};
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  auto params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  // As many of the threads as the cores other programs leave free now: a thread sharing a core with
  // another program holds every step of the others back.
  params.n_threads = compute::threads_for_free_cores(threads);
  params.no_context = true;
  params.abort_callback = [](void* data) { return static_cast<std::stop_token*>(data)->stop_requested(); };
  params.abort_callback_user_data = &cancel;
  const int code = parakeet_full_with_state(engine.context, &state, params, samples.data(), int(samples.size()));
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  if (code != 0) {
    return frames::Failure::runtime("Speech recognition failed (engine code " + std::to_string(code) +
                                    "): " + take_engine_error());
  }
  std::vector<WindowToken> tokens;
  const int segments = parakeet_full_n_segments_from_state(&state);
  for (int s = 0; s < segments; ++s) {
    const int count = parakeet_full_n_tokens_from_state(&state, s);
    for (int t = 0; t < count; ++t) {
      const auto data = parakeet_full_get_token_data_from_state(&state, s, t);
      tokens.push_back({recognition::engine_token(piece_text(engine, data.id), data.id, data.t0, data.t1, data.p,
                                                  std::int64_t(samples.size())),
                        data.frame_index});
    }
  }
  return tokens;
}

frames::Result<std::vector<TokenTiming>> decode_tokens(Engine& engine, parakeet_state& state,
                                                       std::span<const float> samples, int threads,
                                                       std::stop_token cancel) {
  auto decoded = TRY(decode_buffer(engine, state, samples, threads, std::move(cancel)));
  std::vector<TokenTiming> tokens;
  tokens.reserve(decoded.size());
  for (auto& t : decoded) tokens.push_back(std::move(t.token));
  return tokens;
}

class ParakeetRecognizer final : public FinalRecognizer {
 public:
  ParakeetRecognizer(std::shared_ptr<Engine> engine, std::vector<State> states, int threads,
                     std::shared_ptr<VoiceActivity> voice)
      : engine_(std::move(engine)), states_(std::move(states)), threads_(threads), voice_(std::move(voice)) {}

  frames::Result<std::vector<TokenTiming>> recognize(std::span<const float> samples, const FractionSink& progress,
                                                     std::stop_token cancel) override {
    const auto total = std::int64_t(samples.size());
    if (total <= recognition::kWholeBufferSamples) {
      auto tokens = TRY(decode_tokens(*engine_, *states_.front(), samples, threads_, cancel));
      if (progress) progress(1.0);
      return tokens;
    }
    const auto windows = TRY(recognition::plan_windows(samples, voice_.get(), cancel));
    auto decoded = TRY(decode_windows(samples, windows, progress, cancel));
    auto merged = recognition::merge_windows(decoded.windows, total);
    // Every gap the merge finds is a seam's whose repair was queued when its second window was
    // decoded; they are spliced from the last to the first.
    for (std::size_t i = merged.gaps.size(); i-- > 0;) {
      const auto found = decoded.repairs.find(merged.gaps[i].seam);
      if (found == decoded.repairs.end() || found->second.window != merged.gaps[i].repair)
        return frames::Failure::runtime("Speech recognition failed: a seam was not decoded again");
      recognition::splice_repair(merged.tokens, merged.gaps[i], found->second.tokens, total);
    }
    return std::move(merged.tokens);
  }

 private:
  struct Repair {
    SampleWindow window;
    std::vector<TokenTiming> tokens;
  };
  struct DecodedWindows {
    std::vector<WindowTokens> windows;
    std::map<std::size_t, Repair> repairs;  // by seam
  };

  // The windows shared out over the states as each becomes free, and each seam's repair queued behind
  // them as soon as its two windows are decoded, so repairs fill the states the last windows leave
  // idle (a lone state on every thread would spend the decoder's many small steps waiting for its
  // other threads). Results land by window and seam, so they do not depend on which state decoded
  // what, or when.
  frames::Result<DecodedWindows> decode_windows(std::span<const float> samples,
                                                const std::vector<SampleWindow>& windows, const FractionSink& progress,
                                                std::stop_token cancel) {
    DecodedWindows out;
    out.windows.resize(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) out.windows[i].window = windows[i];
    struct Span {
      SampleWindow window;
      std::size_t index = 0;  // the window's, or the seam's for a repair
      bool repair = false;
    };
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Span> queue;
    for (std::size_t i = 0; i < windows.size(); ++i) queue.push_back({windows[i], i, false});
    std::vector<bool> done(windows.size(), false);
    std::size_t windows_done = 0;
    const int per_state = recognition::threads_per_window(threads_, int(std::min(states_.size(), windows.size())));
    std::optional<frames::Failure> failure;
    std::stop_source stop;
    // The progress sink may cancel from inside the lock, so the relay only requests the stop; a
    // waiting state wakes on the stop token itself.
    std::stop_callback relay(cancel, [&] { stop.request_stop(); });
    const auto total = std::int64_t(samples.size());
    auto work = [&](parakeet_state& state) {
      std::unique_lock lock(mutex);
      for (;;) {
        // Until every window is decoded, another seam's repair may still come.
        changed.wait(lock, stop.get_token(), [&] { return !queue.empty() || windows_done == windows.size(); });
        if (stop.stop_requested() || queue.empty()) return;
        const Span span = queue.front();
        queue.pop_front();
        lock.unlock();
        auto tokens = decode_tokens(*engine_, state,
                                    samples.subspan(std::size_t(span.window.begin), std::size_t(span.window.size())),
                                    per_state, stop.get_token());
        lock.lock();
        if (!tokens) {
          if (!failure) failure = std::move(tokens).error();
          stop.request_stop();
          return;
        }
        if (span.repair) {
          out.repairs[span.index] = {span.window, std::move(tokens).value()};
        } else {
          out.windows[span.index].tokens = std::move(tokens).value();
          done[span.index] = true;
          ++windows_done;
          if (progress) progress(double(windows_done) / double(windows.size()));
          // The seams on either side of the window.
          for (std::size_t seam = span.index == 0 ? 0 : span.index - 1; seam <= span.index && seam + 1 < windows.size();
               ++seam) {
            if (!done[seam] || !done[seam + 1]) continue;
            if (auto gap = recognition::seam_gap(out.windows, seam, total)) queue.push_back({gap->repair, seam, true});
          }
        }
        changed.notify_all();
      }
    };
    {
      std::vector<std::jthread> pool;
      const std::size_t workers = std::min(states_.size(), windows.size());
      for (std::size_t w = 1; w < workers; ++w) pool.emplace_back([&, w] { work(*states_[w]); });
      work(*states_.front());
    }
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    if (failure) return *failure;
    return out;
  }

  std::shared_ptr<Engine> engine_;
  std::vector<State> states_;
  int threads_;
  std::shared_ptr<VoiceActivity> voice_;
};

// Windows of the streaming geometry, decoded from scratch with the encoder frame of each token.
class ParakeetWindowDecoder final : public WindowDecoder {
 public:
  // Keeps the model set alive, so a loader sharing it sees the weights as loaded.
  ParakeetWindowDecoder(std::shared_ptr<const void> models, std::shared_ptr<Engine> engine, State state, int threads)
      : models_(std::move(models)), engine_(std::move(engine)), state_(std::move(state)), threads_(threads) {}

  int samples_per_frame() const override { return kFrameSamples; }

  frames::Result<std::vector<WindowToken>> decode(std::span<const float> window, std::stop_token cancel) override {
    return decode_buffer(*engine_, *state_, window, threads_, std::move(cancel));
  }

 private:
  std::shared_ptr<const void> models_;
  std::shared_ptr<Engine> engine_;
  State state_;
  int threads_;
};

class LoadedParakeet final : public ParakeetModels, public std::enable_shared_from_this<LoadedParakeet> {
 public:
  LoadedParakeet(std::shared_ptr<Engine> engine, ParakeetOptions options)
      : engine_(std::move(engine)), options_(std::move(options)) {}

  frames::Result<std::unique_ptr<FinalRecognizer>> make_recognizer(int parallel_chunks) override {
    return recognizer(parallel_chunks, options_.voice_activity);
  }

  frames::Result<std::unique_ptr<FinalRecognizer>> recognizer(int parallel_chunks,
                                                              std::shared_ptr<VoiceActivity> voice) {
    if (parallel_chunks < 1 || parallel_chunks > 8)
      return frames::Failure::runtime("The parallel chunk count " + std::to_string(parallel_chunks) +
                                      " is outside 1 to 8.");
    std::vector<State> states;
    for (int i = 0; i < parallel_chunks; ++i) states.push_back(TRY(new_state(*engine_)));
    return std::unique_ptr<FinalRecognizer>(
        std::make_unique<ParakeetRecognizer>(engine_, std::move(states), options_.threads, std::move(voice)));
  }

  std::shared_ptr<FinalRecognizerModels> with_voice_activity(std::shared_ptr<VoiceActivity> voice_activity) override;

  frames::Result<std::shared_ptr<WindowDecoder>> window_decoder() override {
    auto state = TRY(new_state(*engine_));
    return std::shared_ptr<WindowDecoder>(
        std::make_shared<ParakeetWindowDecoder>(shared_from_this(), engine_, std::move(state), options_.threads));
  }

 private:
  std::shared_ptr<Engine> engine_;
  ParakeetOptions options_;
};

// Loaded weights with a detector of their own for the seams.
class SeamedParakeet final : public FinalRecognizerModels {
 public:
  SeamedParakeet(std::shared_ptr<LoadedParakeet> models, std::shared_ptr<VoiceActivity> voice)
      : models_(std::move(models)), voice_(std::move(voice)) {}
  frames::Result<std::unique_ptr<FinalRecognizer>> make_recognizer(int parallel_chunks) override {
    return models_->recognizer(parallel_chunks, voice_);
  }

 private:
  std::shared_ptr<LoadedParakeet> models_;
  std::shared_ptr<VoiceActivity> voice_;
};

std::shared_ptr<FinalRecognizerModels> LoadedParakeet::with_voice_activity(
    std::shared_ptr<VoiceActivity> voice_activity) {
  return std::make_shared<SeamedParakeet>(shared_from_this(), std::move(voice_activity));
}

// The checked file read into a context with no state yet.
frames::Result<std::shared_ptr<Engine>> open_engine(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return missing_model();
  if (!ModelFileCheck(file).valid()) return damaged_model();
  quiet_engine_logs();
  TRY(compute::load_cpu_backend());
  auto params = parakeet_context_default_params();
  params.use_gpu = false;
  auto engine = std::make_shared<Engine>();
  engine->context = parakeet_init_from_file_with_params_no_state(file.c_str(), params);
  if (!engine->context) {
    take_engine_error();
    return damaged_model();
  }
  return engine;
}

}  // namespace

frames::Result<std::shared_ptr<ParakeetModels>> load_parakeet_file(const std::filesystem::path& file,
                                                                   ParakeetOptions options) {
  auto engine = TRY(open_engine(file));
  if (options.threads < 1) options.threads = frames::allowed_processors();
  return std::shared_ptr<ParakeetModels>(std::make_shared<LoadedParakeet>(std::move(engine), std::move(options)));
}

frames::Result<ParakeetOperations> parakeet_operations(const std::filesystem::path& file, std::int64_t window_samples) {
  const auto opened = TRY(open_engine(file));
  Engine& engine = *opened;
  auto state = TRY(new_state(engine));
  struct Seen {
    std::vector<compute::GraphOperations> graphs;
    std::int64_t frames = 0;
  } seen;
  const auto visit = [](ggml_cgraph* graph, void* data) {
    auto& into = *static_cast<Seen*>(data);
    into.graphs.push_back(compute::graph_operations(graph));
    // The encoder's last node copies its output, [width, frames], into the state.
    into.frames = ggml_graph_node(graph, -1)->ne[1];
  };
  if (parakeet_visit_encoder_graph(engine.context, state.get(), int(window_samples), visit, &seen) != 0)
    return frames::Failure::runtime("The speech recogniser could not build its encoder: " + take_engine_error());
  ParakeetOperations ops{.encoder = seen.graphs.at(0), .encoder_frames = seen.frames};
  if (parakeet_visit_decoder_graphs(engine.context, state.get(), visit, &seen) != 0 || seen.graphs.size() != 3)
    return frames::Failure::runtime("The speech recogniser could not build its decoder: " + take_engine_error());
  ops.prediction_step = seen.graphs[1];
  ops.joint_step = seen.graphs[2];
  return ops;
}

frames::Result<std::shared_ptr<FinalRecognizerModels>> load_parakeet_models(const frames::ModelPaths& paths,
                                                                            ParakeetOptions options) {
  if (paths.asr_dir.empty()) return missing_model();
  auto models = TRY(load_parakeet_file(std::filesystem::path(paths.asr_dir) / kParakeetModelFile, std::move(options)));
  return std::shared_ptr<FinalRecognizerModels>(std::move(models));
}

frames::Result<std::shared_ptr<ParakeetModels>> ParakeetLoader::models(const std::string& folder) {
  if (folder.empty()) return missing_model();
  const auto file = std::filesystem::path(folder) / kParakeetModelFile;
  std::lock_guard lock(mutex_);
  if (auto loaded = loaded_.lock(); loaded && file == file_) return loaded;
  auto models = TRY(load_parakeet_file(file, options_));
  file_ = file;
  loaded_ = models;
  return models;
}

frames::Result<std::shared_ptr<FinalRecognizerModels>> ParakeetLoader::final_recognizer(
    const frames::ModelPaths& paths) {
  auto loaded = TRY(models(paths.asr_dir));
  if (!voice_activity_) return std::shared_ptr<FinalRecognizerModels>(std::move(loaded));
  return loaded->with_voice_activity(TRY(voice_activity_(paths)));
}

frames::Result<std::shared_ptr<WindowDecoder>> ParakeetLoader::window_decoder(const frames::ModelPaths& paths) {
  auto models = TRY(this->models(paths.live_asr_dir));
  return models->window_decoder();
}

}  // namespace speech::recognition
