// ADTS streams for the stored-audio tests: synthetic frames with valid mono AAC-LC 48 kHz
// headers around random payloads (for chunking, hashing and indexing), and real AAC encoded
// by the ffmpeg command line (for decoding).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace talvorin::testing {

// One frame of `length` bytes (7 or more), header included.
inline std::vector<std::uint8_t> adts_frame(std::size_t length, std::uint8_t fill = 0x5A) {
  std::vector<std::uint8_t> frame(length, fill);
  frame[0] = 0xFF;
  frame[1] = 0xF1;
  frame[2] = 0x4C;
  frame[3] = static_cast<std::uint8_t>(0x40 | ((length >> 11) & 0x03));
  frame[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
  frame[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
  frame[6] = 0xFC;
  return frame;
}

// `frames` frames of the sizes a 64 kbit/s stream has (about 170 bytes each).
inline std::vector<std::uint8_t> synthetic_adts(std::size_t frames, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(120, 230);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    auto frame = adts_frame(size(random));
    for (std::size_t j = 7; j < frame.size(); ++j) frame[j] = static_cast<std::uint8_t>(byte(random));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// `seconds` of a tone encoded as mono AAC-LC at 48 kHz, 64 kbit/s, in ADTS framing.
inline std::vector<std::uint8_t> real_aac(const std::filesystem::path& folder, int seconds) {
  std::filesystem::create_directories(folder);
  const auto path = folder / ("tone-" + std::to_string(seconds) + ".aac");
  const std::string command =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=" + std::to_string(seconds) +
      "' -af 'volume=0.5' -ac 1 -ar 48000 -c:a aac -b:a 64k -f adts '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace talvorin::testing
