// A window decoder that replays a token script keyed by absolute sample position. The audio
// it is fed must be `positional_audio`: every sample holds its own position plus one, so a
// window tells where in the stream it starts and silence padding (zeros) is recognisable. A
// token is emitted only when its sample lies on real audio inside the window, at the encoder
// frame that sample falls in; tokens in the window's right context come out garbled, as a
// model without enough look-ahead would spell them, so keeping them would show.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recognition/recognition_seams.hpp"

namespace speech::testing {

struct ScriptToken {
  std::int64_t sample = 0;  // absolute position of the token's start
  std::string text;
  double seconds = 0.12;  // duration
  float confidence = 0.9F;
};

struct DecodedWindow {
  std::int64_t first_sample = 0;
  std::int64_t samples = 0;
  std::int64_t padding = 0;  // trailing zeros
  bool operator==(const DecodedWindow&) const = default;
};

// Exact in 32-bit floats up to 2^24 samples (over 17 minutes).
inline std::vector<float> positional_audio(std::int64_t from, std::int64_t count) {
  std::vector<float> out(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(from + i + 1);
  return out;
}

class ScriptedWindowDecoder final : public recognition::WindowDecoder {
 public:
  explicit ScriptedWindowDecoder(std::vector<ScriptToken> script, int right_context_frames = 13)
      : script_(std::move(script)), right_context_frames_(right_context_frames) {}

  int samples_per_frame() const override { return 1'280; }

  frames::Result<std::vector<recognition::WindowToken>> decode(std::span<const float> window,
                                                               std::stop_token cancel) override {
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    if (fail_on_call && calls == *fail_on_call) {
      ++calls;
      return frames::Failure::runtime("scripted decode failure");
    }
    ++calls;
    std::int64_t real = 0;
    while (real < static_cast<std::int64_t>(window.size()) && window[static_cast<std::size_t>(real)] != 0.0F) ++real;
    const std::int64_t first = real == 0 ? 0 : static_cast<std::int64_t>(window[0]) - 1;
    const auto length = static_cast<std::int64_t>(window.size());
    windows.push_back({first, length, length - real});

    const std::int64_t frames = length / samples_per_frame();
    std::vector<recognition::WindowToken> out;
    for (const ScriptToken& s : script_) {
      const std::int64_t at = s.sample - first;
      if (at < 0 || at >= real) continue;
      const auto frame = static_cast<int>(at / samples_per_frame());
      const double start = static_cast<double>(at) / recognition::kSpeechSampleRate;
      const double window_end = static_cast<double>(length) / recognition::kSpeechSampleRate;
      const bool look_ahead = frame >= frames - right_context_frames_;
      out.push_back({.token = {.text = look_ahead ? "~" + s.text : s.text,
                               .id = 7,
                               .start = start,
                               .end = std::min(start + s.seconds, window_end),
                               .confidence = s.confidence},
                     .frame = frame});
    }
    return out;
  }

  std::vector<DecodedWindow> windows;
  int calls = 0;
  std::optional<int> fail_on_call;

 private:
  std::vector<ScriptToken> script_;
  int right_context_frames_;
};

}  // namespace speech::testing
