// A recording decoded to 16 kHz mono floats by ffmpeg's command line, as the speech benches read
// their audio. The name goes to the shell between single quotes, where only a quote could end it,
// so a name with one is refused.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace talvorin::bench {

// Empty when the name has a quote in it or ffmpeg could not decode the file.
inline std::vector<float> decoded_16k_mono(const std::filesystem::path& file) {
  if (file.string().find('\'') != std::string::npos) return {};
  FILE* pipe = ::popen(("ffmpeg -nostdin -v error -i '" + file.string() + "' -f f32le -ac 1 -ar 16000 -").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string raw;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) raw.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  std::vector<float> samples(raw.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  return samples;
}

}  // namespace talvorin::bench
