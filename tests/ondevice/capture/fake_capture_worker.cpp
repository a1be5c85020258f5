// A scripted stand-in for the capture worker: reads request frames, logs each header as one
// JSON line, and answers request n with the frames of step n of its script, or each request with
// the frames its script names for the request's type ("$ID" in a header becomes the request's id). Used to put faults
// on the desktop's capture stream.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bool read_exact(void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(0, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_all(const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(1, at, size);
    if (n <= 0) std::_Exit(3);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_u32(std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  write_all(bytes, 4);
}

void replace_id(json& value, const std::string& id) {
  if (value.is_string() && value.get<std::string>() == "$ID") value = id;
  if (value.is_object() || value.is_array())
    for (auto& item : value) replace_id(item, id);
}

void send_frame(json frame, const std::string& id) {
  if (frame.contains("sleepMs")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(frame["sleepMs"].get<int>()));
    return;
  }
  if (frame.contains("exit")) std::_Exit(frame["exit"].get<int>());
  if (frame.contains("hang")) {
    for (;;) pause();
  }
  json header = frame["header"];
  replace_id(header, id);
  std::vector<unsigned char> payload;
  if (frame.contains("floats")) {
    for (const auto& v : frame["floats"]) {
      float f = v.is_string() ? std::nanf("") : v.get<float>();
      unsigned char b[4];
      std::memcpy(b, &f, 4);
      payload.insert(payload.end(), b, b + 4);
    }
  }
  if (frame.contains("bytes")) payload.resize(frame["bytes"].get<std::size_t>(), 0);
  if (frame.contains("adts")) {
    // Packets of 100 bytes with a valid AAC-LC, 48 kHz, mono header and a body that decodes
    // to 1,024 frames of silence (a silent channel, then the end element; the rest is ignored).
    constexpr std::size_t kLength = 100;
    for (std::size_t i = 0; i < frame["adts"].get<std::size_t>(); ++i) {
      const unsigned char header[7] = {0xFF,
                                       0xF1,
                                       0x4C,
                                       0x40,
                                       static_cast<unsigned char>(kLength >> 3),
                                       static_cast<unsigned char>(((kLength & 7) << 5) | 0x1F),
                                       0xFC};
      const unsigned char silence[4] = {0x01, 0x18, 0x20, 0x07};
      payload.insert(payload.end(), header, header + 7);
      payload.insert(payload.end(), silence, silence + 4);
      payload.resize(payload.size() + kLength - 11, 0);
    }
  }
  const std::string text = header.dump();
  write_u32(frame.contains("length") ? frame["length"].get<std::uint32_t>() : static_cast<std::uint32_t>(text.size()));
  write_all(text.data(), text.size());
  write_all(payload.data(), payload.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 1) return 2;
  json script = json::parse(std::ifstream(std::string(argv[0]) + ".json"));
  const std::string log_path = script.value("log", std::string("/dev/null"));
  // Steps count requests across every child started with this script.
  std::size_t answered = 0;
  {
    std::ifstream previous(log_path);
    for (std::string line; std::getline(previous, line);)
      if (line.find("\"id\"") != std::string::npos) ++answered;
  }
  std::ofstream log(log_path, std::ios::app);
  {
    json env = json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    log << json{{"env", env}, {"args", std::vector<std::string>(argv + 1, argv + argc)}}.dump() << std::endl;
  }
  const json steps = script.value("steps", json::array());
  for (std::size_t n = answered;; ++n) {
    std::uint32_t length = 0;
    if (!read_exact(&length, 4)) return 0;
    std::string text(length, '\0');
    if (!read_exact(text.data(), length)) return 0;
    json header = json::parse(text);
    std::vector<char> payload(header.value("payloadBytes", std::size_t{0}));
    if (!payload.empty() && !read_exact(payload.data(), payload.size())) return 0;
    log << header.dump() << std::endl;
    const std::string id = header["id"].get<std::string>();
    // A script may answer by the request's type instead, for tests whose requests come in no fixed
    // order; a type it does not name gets the generic answer.
    if (script.contains("byType")) {
      const std::string type = header.value("type", std::string());
      if (script["byType"].contains(type)) {
        for (const auto& frame : script["byType"][type]) send_frame(frame, id);
      } else {
        send_frame(json{{"header", {{"id", id}, {"protocolVersion", 30}, {"type", "captureHello"}}}}, id);
      }
      continue;
    }
    if (n < steps.size()) {
      for (const auto& frame : steps[n]) send_frame(frame, id);
    } else {
      send_frame(json{{"header", {{"id", id}, {"protocolVersion", 30}, {"type", "captureHello"}}}}, id);
    }
  }
}
