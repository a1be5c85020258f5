// Writes response frames: one buffer per frame, written whole under the process-wide write
// lock, so frames from any thread never interleave. Encoding happens before the lock is taken.
// A reply is named by its protocol type, never by a text: a reply record with a writer in
// reply_records.hpp is sent as the record, any other by its type and the body its own records
// wrote.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frames/reply_records.hpp"
#include "frames/result.hpp"
#include "frames/wire.hpp"

namespace speech::frames {

// The frame header: id, protocolVersion, type, then the body's keys at the same level.
Result<std::string> encode_response_header(ResponseType type, std::string_view id, const Body& body);

class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  Status send(ResponseType type, std::string_view id, const Body& body = Body::object(),
              std::span<const std::uint8_t> payload = {});
  template <WrittenReply Record>
  Status send(std::string_view id, const Record& reply, std::span<const std::uint8_t> payload = {}) {
    return send(response_type_of<Record>(), id, body_of(reply), payload);
  }
  // A stage update; never fails: a frame that cannot be written is dropped.
  void send_progress(std::string_view id, EngineStage stage, std::optional<double> completed_fraction);

 private:
  Status write_all(std::span<const std::uint8_t> bytes);

  int fd_;
  std::mutex lock_;  // held only for the write of one complete frame
};

}  // namespace speech::frames
