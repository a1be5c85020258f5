// The voice fingerprint: SHA-256 over length-prefixed fields naming the speaker model's files and
// every step from audio to vector, so vectors from another model or recipe never compare.
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "core/base/hex.hpp"
#include "ondevice/models/model_manifest.hpp"

namespace talvorin::ondevice::models {
namespace {

void append_le(std::string& message, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) message.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void text_field(std::string& message, std::string_view text) {
  append_le(message, text.size(), 8);
  message.append(text);
}

void number_field(std::string& message, std::uint64_t value, int bytes) {
  append_le(message, static_cast<std::uint64_t>(bytes), 8);
  append_le(message, value, bytes);
}

}  // namespace

std::string voice_fingerprint() {
  const auto& entry = manifest_entry(kVoiceId);
  std::string message;
  text_field(message, "talvorin-voice-extractor-v1");
  text_field(message, entry.repo_id);
  text_field(message, entry.revision);
  for (const auto& [source, file] : entry.files()) {
    text_field(message, file->path);
    number_field(message, file->size, 8);
    text_field(message, file->sha256);
  }
  number_field(message, 16000, 4);  // the sample rate the model hears
  number_field(message, 192, 4);    // values per vector
  text_field(message, "kaldi-povey-80fbank-log-floor-after-mel-fp32-plain-float-waveform-utterance-band-mean-v3");
  text_field(message, "cpu-float32-ggml-l2-normalized");
  text_field(message, "0.18.3");  // the speech engine version the worker must report
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  return core::base::lower_hex(digest);
}

}  // namespace talvorin::ondevice::models
