// A speaker embedding of the voice model: 192 finite single-precision values of unit length
// (within 0.001). The value owns its buffer alone and wipes it, spare capacity included, when
// released; rejected inputs are wiped too. A plain value; may move between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "domain/voice/voice_error.hpp"

namespace talvorin::domain::voice {

inline constexpr std::size_t kVectorValues = 192;
inline constexpr std::size_t kVectorBytes = kVectorValues * 4;

// Overwrites every element the vector's buffer can hold with zeros, then empties it.
void wipe(std::vector<float>& values);
void wipe(std::vector<double>& values);
void wipe(std::vector<std::uint8_t>& bytes);

// A list of floats that is wiped whenever it is released.
class WipedFloats {
 public:
  WipedFloats() = default;
  explicit WipedFloats(std::vector<float> values) : values_(std::move(values)) {}
  WipedFloats(WipedFloats&& other) noexcept : values_(std::move(other.values_)) {}
  WipedFloats& operator=(WipedFloats&& other) noexcept;
  WipedFloats(const WipedFloats&) = delete;
  WipedFloats& operator=(const WipedFloats&) = delete;
  ~WipedFloats() { wipe(values_); }

  std::vector<float>& values() { return values_; }
  const std::vector<float>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<float> values_;
};

class VoiceVector {
 public:
  static std::expected<VoiceVector, VoiceError> try_from(std::vector<float> values);
  // The stored form: 192 little-endian binary32 values; anything else is refused.
  static std::expected<VoiceVector, VoiceError> from_bytes(std::span<const std::uint8_t> bytes);
  // The dot product in double precision, clamped to [-1, 1].
  static double dot(const VoiceVector& a, const VoiceVector& b);
  // The normalised sum of 1 to 6 vectors.
  static std::expected<VoiceVector, VoiceError> centroid(std::span<const VoiceVector* const> vectors);

  VoiceVector(const VoiceVector& other) : values_(other.values_) {}
  VoiceVector& operator=(const VoiceVector& other);
  VoiceVector(VoiceVector&& other) noexcept : values_(std::move(other.values_)) {}
  VoiceVector& operator=(VoiceVector&& other) noexcept;
  ~VoiceVector() { wipe(values_); }

  std::span<const float> values() const { return values_; }
  // Writes the stored form into `out` (768 bytes).
  void write_bytes(std::span<std::uint8_t, kVectorBytes> out) const;

 private:
  explicit VoiceVector(std::vector<float> values) : values_(std::move(values)) {}
  std::vector<float> values_;
};

// 192 finite values of unit length (within 0.001): what `VoiceVector::try_from` accepts.
bool is_voice_vector(std::span<const float> values);

// Checks a voice-embedding reply: the fingerprints match byte for byte, 1 to 8 vectors were
// asked for and as many came back, each a valid vector. Every received list is wiped.
std::expected<std::vector<VoiceVector>, VoiceError> checked_embedding_batch(std::string_view expected_fingerprint,
                                                                            std::string_view returned_fingerprint,
                                                                            std::size_t count,
                                                                            std::vector<std::vector<float>> vectors);

// 64 characters from 0-9 and a-f.
bool valid_fingerprint(std::string_view fingerprint);

}  // namespace talvorin::domain::voice
