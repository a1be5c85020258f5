// The document worker's requests as they travel: rendering or copying a document (its JSON in
// the payload, its page header in document_header.hpp), printing the recovery key and
// exporting stored audio. Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>

namespace talvorin::protocol::request {

struct RenderDocument {
  std::uint64_t payload_bytes = 0;
  friend bool operator==(const RenderDocument&, const RenderDocument&) = default;
};
struct CopyDocument {
  std::uint64_t payload_bytes = 0;
  bool formatted = false;
  friend bool operator==(const CopyDocument&, const CopyDocument&) = default;
};
struct PrintRecoveryKey {
  std::uint64_t payload_bytes = 0;  // kRecoveryKeyPrintBytes
  friend bool operator==(const PrintRecoveryKey&, const PrintRecoveryKey&) = default;
};
// Frames count 48 kHz samples after the encoder's priming.
struct RemuxAudio {
  std::string input_path;
  std::string output_path;
  std::uint64_t frames = 0;
  std::uint32_t encoder_delay_frames = 0;
  friend bool operator==(const RemuxAudio&, const RemuxAudio&) = default;
};

}  // namespace talvorin::protocol::request
