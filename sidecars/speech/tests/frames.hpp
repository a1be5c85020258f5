// Test helpers: build request frames and split a worker's output into response frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace speech::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes raw_frame(const std::string& header, const Bytes& payload = {}) {
  Bytes out;
  auto n = static_cast<std::uint32_t>(header.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A request header with id, protocolVersion 30 and type, plus `extra` keys.
inline Bytes request(const std::string& id, const std::string& type, nlohmann::json extra = nlohmann::json::object(),
                     const Bytes& payload = {}) {
  nlohmann::json header = {{"id", id}, {"protocolVersion", 30}, {"type", type}};
  if (!extra.is_null()) header.update(extra);
  if (!payload.empty() && !header.contains("payloadBytes")) header["payloadBytes"] = payload.size();
  return raw_frame(header.dump(), payload);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ResponseFrame {
  nlohmann::json header;
  std::string text;  // the header exactly as written
  Bytes payload;
};

inline bool carries_payload(const nlohmann::json& header) {
  const auto type = header.value("type", "");
  return (type == "aacFrames" || type == "pcm16k" || type == "knowledgeEmbedded" || type == "knowledgeReranked" ||
          type == "voiceEmbedded") &&
         header.contains("payloadBytes");
}

// Splits output into frames; payloads are read for the audio events, which declare them.
inline std::vector<ResponseFrame> split_frames(const Bytes& out) {
  std::vector<ResponseFrame> frames;
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < 4) {
      ADD_FAILURE() << "truncated length";
      break;
    }
    std::uint32_t n = out[at] | out[at + 1] << 8 | out[at + 2] << 16 | std::uint32_t{out[at + 3]} << 24;
    at += 4;
    if (out.size() - at < n) {
      ADD_FAILURE() << "truncated header";
      break;
    }
    ResponseFrame f;
    f.text.assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
    f.header = nlohmann::json::parse(f.text);
    at += n;
    // Only the audio events and the JSON results carry a payload in a response.
    if (carries_payload(f.header)) {
      const auto size = f.header["payloadBytes"].get<std::size_t>();
      if (out.size() - at < size) {
        ADD_FAILURE() << "truncated payload";
        break;
      }
      f.payload.assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + size));
      at += size;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace speech::testing
