// Writes response frames: one buffer per frame, written whole under the process-wide write
// lock, so frames from any thread never interleave. Encoding happens before the lock is taken.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "frames/wire.hpp"

namespace speech::frames {

using Body = nlohmann::ordered_json;

// The frame header: id, protocolVersion, type, then the body's keys at the same level.
Result<std::string> encode_response_header(std::string_view type, std::string_view id, const Body& body);

class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  Status send(std::string_view type, std::string_view id, const Body& body = Body::object(),
              std::span<const std::uint8_t> payload = {});
  // A stage update; never fails: a frame that cannot be written is dropped.
  void send_progress(std::string_view id, EngineStage stage, std::optional<double> completed_fraction);

 private:
  Status write_all(std::span<const std::uint8_t> bytes);

  int fd_;
  std::mutex lock_;  // held only for the write of one complete frame
};

}  // namespace speech::frames
