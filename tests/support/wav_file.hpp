// Known audio for tests and benchmarks: 16-bit mono PCM WAV files that FFmpeg and the test
// sound server read.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

namespace talvorin::test_support {

// A sample in -1..1 as 16-bit PCM.
inline std::int16_t pcm16(double value) { return static_cast<std::int16_t>(std::lround(value * 32'767.0)); }

inline void write_wav16(const std::filesystem::path& path, std::uint32_t rate, std::span<const std::int16_t> samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
}

}  // namespace talvorin::test_support
