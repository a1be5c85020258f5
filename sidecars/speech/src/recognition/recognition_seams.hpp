// The models behind speech recognition, seen by the workflow that drives them: the final
// recogniser, the windowed decoder under live and dictation recognition, the diarizer, voice
// activity and the vocabulary (CTC) model. The workflow (engine holder, request handlers,
// streaming adapter, rescoring) is written against these; each model family provides its own
// implementation, and tests provide deterministic ones.
//
// Thread safety: an object is used by one thread at a time; the workflow serialises calls.
// Progress sinks are called on the thread doing the work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frames/request_records.hpp"
#include "frames/result.hpp"

namespace speech::recognition {

inline constexpr int kSpeechSampleRate = 16'000;

// One recognised token. Times are seconds from the first sample given, already clamped to the
// audio's end (the desktop allows no slack). A word starts at a token whose text begins with
// U+2581 or a space; "", "<blank>" and "<pad>" carry no text.
struct TokenTiming {
  std::string text;
  std::int32_t id = 0;
  double start = 0;
  double end = 0;
  float confidence = 0;  // 0 to 1
};

// A fraction of the work done, 0 to 1, never decreasing. May be empty.
using FractionSink = std::function<void(double)>;

// Recognises one whole buffer. Made for one parallel-chunk count.
class FinalRecognizer {
 public:
  virtual ~FinalRecognizer() = default;
  virtual frames::Result<std::vector<TokenTiming>> recognize(std::span<const float> samples,
                                                             const FractionSink& progress, std::stop_token cancel) = 0;
};

// The final recogniser's weights, loaded once; recognisers for another chunk count are made
// from them without reloading.
class FinalRecognizerModels {
 public:
  virtual ~FinalRecognizerModels() = default;
  virtual frames::Result<std::unique_ptr<FinalRecognizer>> make_recognizer(int parallel_chunks) = 0;
};

// One decoded window of the streaming geometry: tokens with the encoder frame (80 ms, counted
// from the window's first sample) where each was emitted. Windows are decoded from scratch.
struct WindowToken {
  TokenTiming token;  // times relative to the window's first sample
  int frame = 0;
};

class WindowDecoder {
 public:
  virtual ~WindowDecoder() = default;
  virtual int samples_per_frame() const = 0;  // 1,280 for the shipped model
  virtual frames::Result<std::vector<WindowToken>> decode(std::span<const float> window, std::stop_token cancel) = 0;
};

// Per-frame speaker activity over the whole buffer: `frame_count` rows of `slots` values in 0 to
// 1, row-major, one row per `frame_seconds`.
struct SpeakerActivity {
  std::vector<float> probabilities;
  std::int64_t frame_count = 0;
  int slots = 0;
  double frame_seconds = 0;
};

// Live speaker activity: audio appended as it arrives, each processed chunk assigned at once to
// the speakers heard so far. Results come per chunk, in order; `finish` gives the last ones.
class SpeakerStream {
 public:
  virtual ~SpeakerStream() = default;
  virtual void append(std::span<const float> samples) = 0;
  virtual frames::Result<std::vector<SpeakerActivity>> process(std::stop_token cancel) = 0;
  virtual frames::Result<std::vector<SpeakerActivity>> finish(std::stop_token cancel) = 0;
};

class Diarizer {
 public:
  virtual ~Diarizer() = default;
  virtual frames::Result<SpeakerActivity> activity(std::span<const float> samples, const FractionSink& progress,
                                                   std::stop_token cancel) = 0;
  virtual void reset() = 0;
  // The live mode, used by one thread and ended before the diarizer is; none when the diarizer
  // can only hear a whole recording.
  virtual std::unique_ptr<SpeakerStream> stream() { return nullptr; }
};

// Probability of speech per frame of `frame_seconds`.
struct SpeechProbabilities {
  std::vector<float> values;
  double frame_seconds = 0;
};

class VoiceActivity {
 public:
  // The probabilities known so far, a growing prefix of the result; called on the detecting thread.
  using SpeechSoFar = std::function<void(const SpeechProbabilities& so_far)>;

  virtual ~VoiceActivity() = default;
  virtual frames::Result<SpeechProbabilities> detect(std::span<const float> samples, std::stop_token cancel) = 0;
  // `detect`, telling `so_far` after each block of audio it finishes so a caller can start on the
  // speech already found; a detector that works in one go tells it once, at the end.
  virtual frames::Result<SpeechProbabilities> detect_in_blocks(std::span<const float> samples, std::stop_token cancel,
                                                               const SpeechSoFar& so_far) {
    auto out = detect(samples, std::move(cancel));
    if (out && so_far) so_far(*out);
    return out;
  }
};

// CTC log-probabilities: `frame_count` rows of `vocabulary_size + 1` values (blank last).
struct CtcPosteriors {
  std::vector<float> log_probs;
  std::int64_t frame_count = 0;
  int vocabulary_size = 0;
  double frame_seconds = 0;
};

class KeywordModel {
 public:
  virtual ~KeywordModel() = default;
  virtual int vocabulary_size() const = 0;  // the blank id
  // Seconds per posterior row, known before any audio so windows can start on a row boundary;
  // the shipped model's encoder subsamples 10 ms hops by 8.
  virtual double frame_seconds() const { return 0.08; }
  // An empty list means the text cannot be spelled in this vocabulary.
  virtual frames::Result<std::vector<std::int32_t>> tokenize(std::string_view text) = 0;
  virtual frames::Result<CtcPosteriors> posteriors(std::span<const float> samples, std::stop_token cancel) = 0;
};

// How the engine holder obtains each model for a set of model locations. A loader that is not
// set answers that the model is not available in this build.
struct RecognitionBackends {
  std::function<frames::Result<std::shared_ptr<FinalRecognizerModels>>(const frames::ModelPaths&)> final_recognizer;
  // Dictation's windows, on the final recogniser's model.
  std::function<frames::Result<std::shared_ptr<WindowDecoder>>(const frames::ModelPaths&)> window_decoder;
  // Live transcription's windows, on a smaller model: its drafts are replaced by the final
  // transcription, and it runs for a whole session beside capture. When it is not set or cannot
  // load, live transcription decodes with `window_decoder`.
  std::function<frames::Result<std::shared_ptr<WindowDecoder>>(const frames::ModelPaths&)> live_window_decoder;
  std::function<frames::Result<std::unique_ptr<Diarizer>>(const frames::ModelPaths&)> diarizer;
  std::function<frames::Result<std::shared_ptr<VoiceActivity>>(const frames::ModelPaths&)> voice_activity;
  std::function<frames::Result<std::shared_ptr<KeywordModel>>(const frames::ModelPaths&)> keyword_model;
};

}  // namespace speech::recognition
