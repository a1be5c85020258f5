/*
 * Builds, compares, averages and stores speaker embeddings while leaving no copy of their values
 * in memory it releases. Outside lists, stored bytes and computed centroids all pass through
 * `try_from`, which either takes over the buffer or wipes it, so a VoiceVector starts out with the
 * right size and length. Later code relies on that and indexes without checking. Assignments wipe
 * the old buffer before replacing it, and working sums are wiped on each path out.
 */
#include "domain/voice/voice_vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <openssl/crypto.h>

namespace talvorin::domain::voice {
namespace {

template <class T>
void wipe_all(std::vector<T>& values) {
  // A vector without a buffer has nothing to wipe, and its data() may be null.
  if (values.capacity() == 0) return;
  // Growing to the capacity never reallocates, so every byte the buffer holds is reached.
  values.resize(values.capacity());
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is about
  // to be freed. With 10 floats in a buffer for 16, the resize above makes this cover all 64
  // bytes.
  OPENSSL_cleanse(values.data(), values.size() * sizeof(T));
  values.clear();
  values.shrink_to_fit();
}

// Sums the squares in double and accepts lengths from about 0.999 to 1.001. An all-zero list has
// length 0, is off by 1.0 and fails; a NaN or infinity is refused at once.
bool unit_length(std::span<const float> values) {
  double sum = -0.0;
  for (float value : values) {
    if (!std::isfinite(value)) return false;
    const double wide = value;
    sum += wide * wide;
  }
  return std::abs(std::sqrt(sum) - 1.0) <= 0.001;
}

}  // namespace

void wipe(std::vector<float>& values) { wipe_all(values); }
void wipe(std::vector<double>& values) { wipe_all(values); }
void wipe(std::vector<std::uint8_t>& bytes) { wipe_all(bytes); }

// The old buffer is wiped first, because a plain vector move would free it with its values intact.
// Without the self-check, assigning an object to itself would erase it.
WipedFloats& WipedFloats::operator=(WipedFloats&& other) noexcept {
  if (this != &other) {
    wipe(values_);
    values_ = std::move(other.values_);
  }
  return *this;
}

// Wiping before the copy covers both things a vector may do with its old buffer, reuse or free it.
// If the copy then fails to allocate, this object is left empty.
VoiceVector& VoiceVector::operator=(const VoiceVector& other) {
  if (this != &other) {
    wipe(values_);
    values_ = other.values_;
  }
  return *this;
}

// The source ends up without values. As `dot`, `centroid` and `write_bytes` index all 192
// positions unchecked, a moved-from vector must be assigned again before it reaches them.
VoiceVector& VoiceVector::operator=(VoiceVector&& other) noexcept {
  if (this != &other) {
    wipe(values_);
    values_ = std::move(other.values_);
  }
  return *this;
}

bool is_voice_vector(std::span<const float> values) { return values.size() == kVectorValues && unit_length(values); }

// Takes the list by value, so a caller has to move it in; a copied argument leaves the caller's
// own list unwiped. Accepted values are kept exactly as given: a length of 1.0005 is not rescaled.
std::expected<VoiceVector, VoiceError> VoiceVector::try_from(std::vector<float> values) {
  if (!is_voice_vector(values)) {
    wipe(values);
    return std::unexpected(VoiceError::InvalidVector);
  }
  return VoiceVector(std::move(values));
}

std::expected<VoiceVector, VoiceError> VoiceVector::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kVectorBytes) return std::unexpected(VoiceError::InvalidVector);
  std::vector<float> values(kVectorValues);
  for (std::size_t i = 0; i < kVectorValues; ++i) {
    // Assembling by shifts makes the result independent of the machine's byte order: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0f.
    const std::uint32_t bits = std::uint32_t(bytes[4 * i]) | (std::uint32_t(bytes[4 * i + 1]) << 8) |
                               (std::uint32_t(bytes[4 * i + 2]) << 16) | (std::uint32_t(bytes[4 * i + 3]) << 24);
    values[i] = std::bit_cast<float>(bits);
  }
  // Any bit pattern can arrive here, NaN included, so the decoded values get the same check as any
  // other list.
  return try_from(std::move(values));
}

// The inverse of `from_bytes`, bit for bit: 1.0f is written as 00 00 80 3F.
void VoiceVector::write_bytes(std::span<std::uint8_t, kVectorBytes> out) const {
  for (std::size_t i = 0; i < kVectorValues; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values_[i]);
    out[4 * i] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
}

// For unit vectors this is the cosine of the angle between them. The clamp is needed because
// lengths may be slightly over one: two vectors of length 1.001 could give 1.002.
double VoiceVector::dot(const VoiceVector& a, const VoiceVector& b) {
  double sum = -0.0;
  for (std::size_t i = 0; i < kVectorValues; ++i) sum += double(a.values_[i]) * double(b.values_[i]);
  return std::clamp(sum, -1.0, 1.0);
}

// The pointers must not be null, as each is dereferenced. The sum is divided by its own length,
// not by the count, so the result is a unit vector again: two equal vectors v sum to 2v, whose
// length is about 2, giving v.
std::expected<VoiceVector, VoiceError> VoiceVector::centroid(std::span<const VoiceVector* const> vectors) {
  if (vectors.empty() || vectors.size() > 6) return std::unexpected(VoiceError::InvalidProfile);
  std::vector<double> sums(kVectorValues, 0.0);
  for (std::size_t i = 0; i < kVectorValues; ++i) {
    // Starting at -0.0 keeps the sign of a negative zero: if each vector holds -0.0 here, the sum
    // stays -0.0, whereas a start at 0.0 would turn it into +0.0 and change the stored bits.
    double sum = -0.0;
    for (const VoiceVector* vector : vectors) sum += double(vector->values_[i]);
    sums[i] = sum;
  }
  double squares = -0.0;
  for (double sum : sums) squares += sum * sum;
  const double norm = std::sqrt(squares);
  // Opposite vectors cancel out, as v and -v do, and have no direction to normalise; dividing by
  // that zero would produce NaN.
  if (norm == 0.0 || !std::isfinite(norm)) {
    wipe(sums);
    return std::unexpected(VoiceError::InvalidVector);
  }
  std::vector<float> values(kVectorValues);
  for (std::size_t i = 0; i < kVectorValues; ++i) values[i] = static_cast<float>(sums[i] / norm);
  wipe(sums);
  return try_from(std::move(values));
}

bool valid_fingerprint(std::string_view fingerprint) {
  return fingerprint.size() == 64 &&
         std::ranges::all_of(fingerprint, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::vector<VoiceVector>, VoiceError> checked_embedding_batch(std::string_view expected_fingerprint,
                                                                            std::string_view returned_fingerprint,
                                                                            std::size_t count,
                                                                            std::vector<std::vector<float>> vectors) {
  // Wipes the lists still held in `vectors`. Those already accepted belong to `out`, whose
  // elements wipe themselves when it is destroyed.
  const auto refuse = [&]() -> std::unexpected<VoiceError> {
    for (auto& vector : vectors) wipe(vector);
    return std::unexpected(VoiceError::InvalidVector);
  };
  // The expected fingerprint is validated as well as compared, so two equal but malformed ones do
  // not pass.
  if (!valid_fingerprint(expected_fingerprint) || returned_fingerprint.size() != 64 ||
      returned_fingerprint != expected_fingerprint || count < 1 || count > 8 || vectors.size() != count) {
    return refuse();
  }
  std::vector<VoiceVector> out;
  out.reserve(count);
  for (auto& values : vectors) {
    auto vector = VoiceVector::try_from(std::move(values));
    // The batch is all or nothing: a bad third vector also discards the two accepted before it.
    if (!vector) return refuse();
    out.push_back(std::move(*vector));
  }
  return out;
}

}  // namespace talvorin::domain::voice
