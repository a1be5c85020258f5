// The document worker's requests as they travel: rendering or copying a document (its JSON in
// the payload, its page header in document_header.hpp), printing the recovery key and
// exporting stored audio. Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>

namespace talvorin::protocol::request {

struct RenderDocument {
  std::uint64_t payload_bytes = 0;
};
struct CopyDocument {
  std::uint64_t payload_bytes = 0;
  bool formatted = false;
};
struct PrintRecoveryKey {
  std::uint64_t payload_bytes = 0;  // kRecoveryKeyPrintBytes
};
// Frames count 48 kHz samples after the encoder's priming.
struct RemuxAudio {
  std::string input_path;
  std::string output_path;
  std::uint64_t frames = 0;
  std::uint32_t encoder_delay_frames = 0;
};

}  // namespace talvorin::protocol::request
