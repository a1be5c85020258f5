// Audio for the capture and encoder tests: sample payloads, ADTS frame walking and decoding
// AAC back with the real FFmpeg command.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frames.hpp"

namespace speech::testing {

inline Bytes float_payload(const std::vector<float>& samples) {
  Bytes out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

inline Bytes pcm16_payload(const std::vector<float>& samples) {
  Bytes out;
  for (float s : samples) {
    auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  return out;
}

inline std::vector<float> tone(std::uint32_t rate, std::size_t count, double hz = 440.0, double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return out;
}

inline std::vector<float> floats_of(const Bytes& payload) {
  std::vector<float> out(payload.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * 4);
  return out;
}

// Walks ADTS frames; every frame must be a 48 kHz mono AAC-LC header whose length field is the
// frame's size. Returns the number of frames, or -1 on a malformed stream.
inline long count_adts_frames(const Bytes& stream) {
  long frames = 0;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 7) return -1;
    const std::uint8_t* h = stream.data() + at;
    if (h[0] != 0xFF || h[1] != 0xF1 || h[2] != 0x4C || (h[3] & 0xFC) != 0x40 || h[6] != 0xFC) return -1;
    const std::size_t length = (std::size_t{h[3] & 0x03u} << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
    if (length <= 7 || stream.size() - at < length) return -1;
    at += length;
    ++frames;
  }
  return frames;
}

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Decodes an ADTS stream with FFmpeg into 48 kHz float samples.
inline std::vector<float> decode_aac(const Bytes& stream, const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / "talvorin-speech-tests";
  std::filesystem::create_directories(dir);
  auto path = dir / (name + ".aac");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  auto raw = run_command("ffmpeg -v error -f aac -i '" + path.string() + "' -f f32le -ac 1 -ar 48000 - 2>/dev/null");
  std::vector<float> samples(raw.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  return samples;
}

inline double rms(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, samples.size());
  if (from >= to) return 0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace speech::testing
