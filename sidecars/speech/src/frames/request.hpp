// A request as the frame reader hands it on: its header, the header's JSON text (body records
// are decoded from it on demand) and its binary payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/request_records.hpp"
#include "frames/result.hpp"
#include "frames/wire.hpp"

namespace speech::frames {

struct RequestHeader {
  std::string id;
  std::int64_t protocol_version = kProtocolVersion;
  RequestType type = RequestType::Hello;
  std::int64_t payload_bytes = 0;
};

Failure missing_field(RequestType);

struct Request {
  RequestHeader header;
  std::string json;
  std::vector<std::uint8_t> payload;

  const std::string& id() const { return header.id; }
  RequestType type() const { return header.type; }

  // The body record, or "The <type> request is missing a field." whatever the defect.
  template <class Record>
  Result<Record> decode() const {
    auto object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded()) return missing_field(header.type);
    auto record = read_record<Record>(object);
    if (!record) return missing_field(header.type);
    return std::move(*record);
  }
};

}  // namespace speech::frames
