// Final recognition on whisper.cpp's Parakeet TDT engine: the model file of the `asrDir` folder,
// checked and loaded once, and recognisers made from it for a parallel-chunk count k. A buffer of
// at most 30 s is one engine call; a longer one is cut into windows (recognition_windows.hpp)
// that k engine states decode side by side over the one loaded model, each with cores / k threads,
// and whose tokens are merged at the seams, with gaps repaired. Progress is the share of windows
// decoded.
//
// Settings of the recogniser contract with no counterpart in this engine, accepted and without
// effect: dual-decode arbitration (the engine decodes greedily once), the mel chunk context override
// (the engine sizes its encoder graph to the audio), and 8-bit encoder weights (the hosted file is
// already q8_0). The token-and-duration decoder runs with the engine's defaults.
//
// Thread safety: the models may be shared; `make_recognizer` and each recogniser are used by one
// thread at a time (recognisers of one model set may run at the same time). Progress is reported
// on the decoding threads, one report at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "compute/graph_operations.hpp"
#include "frames/request_records.hpp"
#include "frames/result.hpp"
#include "recognition/recognition_seams.hpp"

namespace speech::recognition {

// The model file inside `asrDir`: the installer keeps the hosted file's name.
inline constexpr std::string_view kParakeetModelFile = "ggml-parakeet-tdt-0.6b-v3-q8_0.bin";

struct ParakeetOptions {
  int threads = 0;  // cores for recognition in all; 0 = every processor this process may run on
  // Moves the seams of long audio to pauses; without it, to the lowest energy.
  std::shared_ptr<VoiceActivity> voice_activity;
};

class ParakeetModels : public FinalRecognizerModels {
 public:
  // A decoder of single windows of the streaming geometry over the same loaded weights.
  virtual frames::Result<std::shared_ptr<WindowDecoder>> window_decoder() = 0;
  // The same loaded weights, whose recognisers move seams to pauses with `voice_activity` in place
  // of the options' detector. Keeps these models alive.
  virtual std::shared_ptr<FinalRecognizerModels> with_voice_activity(std::shared_ptr<VoiceActivity> voice_activity) = 0;
};

// Checks and loads the file; a Worker failure naming the fix when it is missing, not a Parakeet
// model in the ggml layout, or incomplete.
frames::Result<std::shared_ptr<ParakeetModels>> load_parakeet_file(const std::filesystem::path& file,
                                                                   ParakeetOptions options = {});

// `<asrDir>/ggml-parakeet-tdt-0.6b-v3-q8_0.bin`: what the engine holder's final-recogniser loader
// calls.
frames::Result<std::shared_ptr<FinalRecognizerModels>> load_parakeet_models(const frames::ModelPaths& paths,
                                                                            ParakeetOptions options = {});

// What the engine computes, counted from the graphs it builds for them (nothing is computed): the
// encoder over a window of `window_samples` with the encoder frames it gives, and one decoding
// step's graphs, the prediction network over a token and the joint network over a frame. The same
// failures as `load_parakeet_file`.
struct ParakeetOperations {
  compute::GraphOperations encoder;
  std::int64_t encoder_frames = 0;
  compute::GraphOperations prediction_step, joint_step;
};
frames::Result<ParakeetOperations> parakeet_operations(const std::filesystem::path& file,
                                                       std::int64_t window_samples);

using VoiceActivitySource = std::function<frames::Result<std::shared_ptr<VoiceActivity>>(const frames::ModelPaths&)>;

// The loaders of the engine holder's final recogniser (`asrDir`) and windowed decoder
// (`liveAsrDir`, the same model): while either holds the weights of a file, the other reuses them
// instead of loading them again. With `voice_activity`, each final recogniser gets the detector it
// loads for the request's paths, and its failure is the recogniser's. Thread-safe.
class ParakeetLoader {
 public:
  explicit ParakeetLoader(ParakeetOptions options = {}, VoiceActivitySource voice_activity = {})
      : options_(std::move(options)), voice_activity_(std::move(voice_activity)) {}
  frames::Result<std::shared_ptr<FinalRecognizerModels>> final_recognizer(const frames::ModelPaths& paths);
  frames::Result<std::shared_ptr<WindowDecoder>> window_decoder(const frames::ModelPaths& paths);

 private:
  frames::Result<std::shared_ptr<ParakeetModels>> models(const std::string& folder);

  std::mutex mutex_;
  ParakeetOptions options_;
  VoiceActivitySource voice_activity_;
  std::filesystem::path file_;
  std::weak_ptr<ParakeetModels> loaded_;
};

}  // namespace speech::recognition
