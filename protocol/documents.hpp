// The document worker's requests as they travel: rendering or copying a document (its JSON in
// the payload, its page header in document_header.hpp), printing the recovery key and
// exporting stored audio, and their replies. Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/fields.hpp"

namespace talvorin::protocol::request {

struct RenderDocument {
  std::uint64_t payload_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &RenderDocument::payload_bytes, FieldForm::ZeroWhenAbsent)};
  }
  friend bool operator==(const RenderDocument&, const RenderDocument&) = default;
};
struct CopyDocument {
  std::uint64_t payload_bytes = 0;
  bool formatted = false;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &CopyDocument::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("formatted", &CopyDocument::formatted)};
  }
  friend bool operator==(const CopyDocument&, const CopyDocument&) = default;
};
struct PrintRecoveryKey {
  std::uint64_t payload_bytes = 0;  // kRecoveryKeyPrintBytes
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &PrintRecoveryKey::payload_bytes, FieldForm::ZeroWhenAbsent)};
  }
  friend bool operator==(const PrintRecoveryKey&, const PrintRecoveryKey&) = default;
};
// Frames count 48 kHz samples after the encoder's priming.
struct RemuxAudio {
  std::string input_path;
  std::string output_path;
  std::uint64_t frames = 0;
  std::uint32_t encoder_delay_frames = 0;
  static constexpr auto fields() {
    return std::tuple{field("inputPath", &RemuxAudio::input_path), field("outputPath", &RemuxAudio::output_path),
                      field("frames", &RemuxAudio::frames, FieldForm::WholeRange),
                      field("encoderDelayFrames", &RemuxAudio::encoder_delay_frames)};
  }
  friend bool operator==(const RemuxAudio&, const RemuxAudio&) = default;
};

}  // namespace talvorin::protocol::request

namespace talvorin::protocol::response {

struct PdfDocument {
  std::uint64_t payload_bytes = 0;
  std::uint64_t pages = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &PdfDocument::payload_bytes), field("pages", &PdfDocument::pages)};
  }
  friend bool operator==(const PdfDocument&, const PdfDocument&) = default;
};
// The copy's flavours travel back as the payload (plain text, then HTML): on this platform the
// clipboard must be owned by the long-lived desktop process, not the one-shot worker.
struct DocumentCopied {
  std::uint64_t payload_bytes = 0;
  std::uint64_t plain_text_bytes = 0;
  std::uint64_t html_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &DocumentCopied::payload_bytes),
                      field("plainTextBytes", &DocumentCopied::plain_text_bytes),
                      field("htmlBytes", &DocumentCopied::html_bytes)};
  }
  friend bool operator==(const DocumentCopied&, const DocumentCopied&) = default;
};
struct RecoveryPrinted {
  bool printed = false;
  static constexpr auto fields() { return std::tuple{field("printed", &RecoveryPrinted::printed)}; }
  friend bool operator==(const RecoveryPrinted&, const RecoveryPrinted&) = default;
};
struct AudioRemuxed {
  friend bool operator==(const AudioRemuxed&, const AudioRemuxed&) = default;
};

}  // namespace talvorin::protocol::response
