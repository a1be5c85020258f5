// Deterministic models behind the recognition seams: a recogniser that replays scripted tokens
// keyed by the sample where each starts, and a diarizer that emits scripted speaker activity.
// Both report scripted progress fractions and can be told to fail; loads can be held at a gate.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recognition/recognition_seams.hpp"

namespace speech::testing {

// Fakes for the recognition seams, driven by script objects that the test and the fakes share
// through shared_ptr. A test fills in a script and passes it to scripted_backends, whose loaders
// build recognisers and diarizers that read the script on each call and write their counts back to
// it. The counters are atomic and can be polled from another thread. The other fields are plain,
// so set them before the work that reads them starts, or while that work is held at a Gate.
struct ScriptedToken {
  std::string text;
  std::int64_t start_sample = 0;
  std::int64_t end_sample = 0;
  float confidence = 0.9F;
};

// A closed gate holds whoever waits at it until the test opens it.
class Gate {
 public:
  // Opening is permanent: nothing closes the gate again, so later calls to pass go straight
  // through.
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Announces its arrival before it blocks. Arrivals and opening share one condition variable, so
  // notify_all is needed: waking a single thread could pick one whose condition is still false and
  // leave the right one asleep.
  void pass() {
    std::unique_lock guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  // Blocks until someone is waiting at the gate.
  void await_arrival() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  // Counts arrivals and never goes down, so await_arrival also returns when the thread it waited
  // for has already passed.
  int waiting_ = 0;
};

struct RecognizerScript {
  std::vector<ScriptedToken> tokens;
  std::vector<double> fractions{0.25, 0.5, 0.75, 1.0};
  std::string failure;  // recognition fails with this text when set
  std::atomic<int> models_loaded{0};
  std::vector<int> recognizers_made;  // the chunk count of each recogniser made
  std::atomic<int> recognitions{0};
};

class ScriptedRecognizer final : public recognition::FinalRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<RecognizerScript> script) : script_(std::move(script)) {}
  frames::Result<std::vector<recognition::TokenTiming>> recognize(std::span<const float> samples,
                                                                  const recognition::FractionSink& progress,
                                                                  std::stop_token) override {
    ++script_->recognitions;
    if (progress)
      for (double f : script_->fractions) progress(f);
    // Checked after the progress loop, so a failing run has already reported every scripted
    // fraction.
    if (!script_->failure.empty()) return frames::Failure::runtime(script_->failure);
    const auto n = static_cast<std::int64_t>(samples.size());
    const double duration = static_cast<double>(n) / recognition::kSpeechSampleRate;
    std::vector<recognition::TokenTiming> out;
    for (const auto& t : script_->tokens) {
      // A token starting at or past the end of the audio is dropped, while one that only ends past
      // it is cut to the duration. At 16 kHz, 16,000 samples turn a token at 15,000..17,000 into
      // 0.9375 s to 1.0 s.
      if (t.start_sample >= n) continue;
      out.push_back({t.text, 0, static_cast<double>(t.start_sample) / recognition::kSpeechSampleRate,
                     std::min(static_cast<double>(t.end_sample) / recognition::kSpeechSampleRate, duration),
                     t.confidence});
    }
    return out;
  }

 private:
  std::shared_ptr<RecognizerScript> script_;
};

class ScriptedRecognizerModels final : public recognition::FinalRecognizerModels {
 public:
  explicit ScriptedRecognizerModels(std::shared_ptr<RecognizerScript> script) : script_(std::move(script)) {}
  frames::Result<std::unique_ptr<recognition::FinalRecognizer>> make_recognizer(int parallel_chunks) override {
    script_->recognizers_made.push_back(parallel_chunks);
    // All recognisers share one script, so its recognitions counter sums over them.
    return std::unique_ptr<recognition::FinalRecognizer>(std::make_unique<ScriptedRecognizer>(script_));
  }

 private:
  std::shared_ptr<RecognizerScript> script_;
};

struct ScriptedTurn {
  // Must lie in 0..slots-1: it is added unchecked to the row offset in the probability table.
  int slot = 0;
  double start = 0;
  double end = 0;
};

struct DiarizerScript {
  std::vector<ScriptedTurn> turns;
  int slots = 8;
  std::vector<double> fractions{0.5, 1.0};
  std::string failure;
  std::atomic<int> loads{0};
  std::atomic<int> passes{0};
  std::atomic<int> resets{0};
  std::string load_failure;
  std::shared_ptr<Gate> load_gate;  // the load waits here when set
  std::shared_ptr<Gate> pass_gate;  // each pass waits here when set
};

// 0.9 inside a scripted turn, 0.05 elsewhere, one row per 10 ms.
class ScriptedDiarizer final : public recognition::Diarizer {
 public:
  explicit ScriptedDiarizer(std::shared_ptr<DiarizerScript> script) : script_(std::move(script)) {}
  frames::Result<recognition::SpeakerActivity> activity(std::span<const float> samples,
                                                        const recognition::FractionSink& progress,
                                                        std::stop_token) override {
    // Counted before the gate, so passes includes one that is still held there.
    ++script_->passes;
    if (script_->pass_gate) script_->pass_gate->pass();
    if (progress)
      for (double f : script_->fractions) progress(f);
    if (!script_->failure.empty()) return frames::Failure::runtime(script_->failure);
    recognition::SpeakerActivity out;
    out.slots = script_->slots;
    out.frame_seconds = 0.01;
    // Rounds up to whole 160-sample rows: 161 samples give 2 rows, and an empty buffer gives 0.
    out.frame_count = static_cast<std::int64_t>(samples.size() + 159) / 160;
    out.probabilities.assign(static_cast<std::size_t>(out.frame_count * out.slots), 0.05F);
    // The end row is exclusive and capped at the buffer. With 1 s of audio, a turn from 0.5 to 1.2
    // fills rows 50 to 99. Turns in different slots may overlap, and both then read 0.9.
    for (const auto& turn : script_->turns)
      for (auto f = static_cast<std::int64_t>(std::lround(turn.start * 100));
           f < std::min<std::int64_t>(std::lround(turn.end * 100), out.frame_count); ++f)
        out.probabilities[static_cast<std::size_t>(f * out.slots + turn.slot)] = 0.9F;
    return out;
  }
  void reset() override { ++script_->resets; }

 private:
  std::shared_ptr<DiarizerScript> script_;
};

inline recognition::RecognitionBackends scripted_backends(std::shared_ptr<RecognizerScript> recognizer,
                                                          std::shared_ptr<DiarizerScript> diarizer) {
  recognition::RecognitionBackends backends;
  // The loaders capture the scripts by value, which keeps them alive as long as the backends, and
  // they ignore the model paths.
  backends.final_recognizer =
      [recognizer](const frames::ModelPaths&) -> frames::Result<std::shared_ptr<recognition::FinalRecognizerModels>> {
    ++recognizer->models_loaded;
    return std::shared_ptr<recognition::FinalRecognizerModels>(std::make_shared<ScriptedRecognizerModels>(recognizer));
  };
  backends.diarizer = [diarizer](const frames::ModelPaths&) -> frames::Result<std::unique_ptr<recognition::Diarizer>> {
    ++diarizer->loads;
    if (diarizer->load_gate) diarizer->load_gate->pass();
    // Read after the gate, so a test can still choose the outcome while the load is held. Load
    // failures are worker failures, unlike the runtime failures of a pass.
    if (!diarizer->load_failure.empty()) return frames::Failure::worker(diarizer->load_failure);
    return std::unique_ptr<recognition::Diarizer>(std::make_unique<ScriptedDiarizer>(diarizer));
  };
  return backends;
}

}  // namespace speech::testing
