// Feeds arbitrary bytes to the request frame reader and the body-record decoders: no input may
// crash them, hang them, or yield a request whose payload differs from its declaration.
#include <cstdint>
#include <cstdlib>

#include "frames/frame_reader.hpp"

using namespace speech::frames;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryInput input({data, size});
  for (;;) {
    auto read = read_request(input);
    if (!read || !*read) return 0;
    const Request& request = **read;
    if (static_cast<std::int64_t>(request.payload.size()) != request.header.payload_bytes) std::abort();
    if (request.header.protocol_version != kProtocolVersion) std::abort();
    (void)request.decode<request::CancelRequest>();
    (void)request.decode<request::AudioChunk>();
    (void)request.decode<request::Prepare>();
    (void)request.decode<request::DictationStart>();
    (void)request.decode<request::VoiceEmbed>();
    (void)request.decode<request::GenerateSummary>();
    (void)request.decode<request::EncodeBegin>();
  }
}
