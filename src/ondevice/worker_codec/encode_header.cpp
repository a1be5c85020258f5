/*
 * Turns a request envelope into one buffer, a length prefix followed by JSON, and reports a fixed
 * error when the text cannot be encoded or is too long.
 */
#include "ondevice/worker_codec/envelope.hpp"

#include <cstring>

#include "protocol/envelope.hpp"

namespace talvorin::ondevice::worker_codec {

ProtocolResult<std::vector<std::byte>> encode_header(const Envelope<Request>& envelope) {
  std::string text;
  try {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    header[std::string{talvorin::protocol::kIdKey}] = envelope.id;
    header[std::string{talvorin::protocol::kProtocolVersionKey}] = envelope.protocol_version;
    header[std::string{talvorin::protocol::kTypeKey}] = request_tag(envelope.message);
    nlohmann::ordered_json fields = request_fields(envelope.message);
    // Insertion order is kept, so id, version and type come first. A message field with one of
    // those names would overwrite the value set above.
    for (auto& [key, value] : fields.items()) header[key] = std::move(value);
    // Strict handling throws on invalid UTF-8, which the catch turns into an error instead of
    // sending altered text.
    text = header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    return std::unexpected(ProtocolError::fixed("request could not be encoded"));
  }
  if (text.size() > kMaxRequestHeaderBytes) return std::unexpected(ProtocolError::fixed("request header too large"));
  std::vector<std::byte> out(4 + text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  // Lowest byte first: a length of 300 (0x012C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
  std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

}  // namespace talvorin::ondevice::worker_codec
