// libFuzzer target: arbitrary header bytes from a worker must decode or be refused with a
// fixed diagnostic, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ondevice/worker_codec/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvorin::ondevice::worker_codec;
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto decoded = decode_response_header(bytes);
  if (decoded) {
    (void)announced_payload_bytes(decoded->message);
    (void)response_tag(decoded->message);
  } else if (decoded.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
