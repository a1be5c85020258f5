// Scripted capture-worker frames shared by the recording service and command tests: access,
// start, AAC packet runs and a little 16 kHz audio.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "tests/ondevice/capture/capture_support.hpp"

namespace talvorin::ondevice::capture::testing {

inline constexpr std::size_t kPacketBytes = 100;

inline json authorized() { return json::array({frame("$ID", "microphoneAccessStatus", {{"status", "authorized"}})}); }
inline json started() {
  return frame("$ID", "captureStarted",
               {{"deviceName", "Desk mic"}, {"voiceIsolation", false}, {"encoderDelayFrames", 2048}});
}
// `packets` dummy ADTS packets ending at the stream total `frames`, in frames of at most
// 200 packets.
inline json aac(std::size_t packets, std::uint64_t frames) {
  json out = json::array();
  std::uint64_t total = frames - packets * 1024;
  while (packets > 0) {
    const std::size_t n = std::min<std::size_t>(packets, 200);
    total += n * 1024;
    json f =
        frame("capture", "aacFrames", {{"payloadBytes", n * kPacketBytes}, {"frames", total}, {"samples", n * 1024}});
    f["adts"] = n;
    out.push_back(f);
    packets -= n;
  }
  return out;
}

// The frames of one step, flattening the runs of AAC frames.
inline json step(std::initializer_list<json> parts) {
  json out = json::array();
  for (const auto& part : parts) {
    if (part.is_array()) {
      for (const auto& f : part) out.push_back(f);
    } else {
      out.push_back(part);
    }
  }
  return out;
}
// A little 16 kHz audio, so that the finished recording has a waveform.
inline json pcm() {
  json f = frame("capture", "pcm16k", {{"payloadBytes", 16}, {"frames", 4}, {"samples", 4}});
  f["floats"] = {0.1, 0.2, -0.1, 0.0};
  return f;
}

}  // namespace talvorin::ondevice::capture::testing
