// Deterministic voice vectors and enrollment samples for the voice tests: unit vectors that
// differ by seed, and two-clip clinician profile writes.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/voice/profile.hpp"

namespace talvorin::testing::voice {

namespace dv = domain::voice;

// A unit vector whose direction depends on `seed`; vectors of nearby seeds are not similar.
inline std::vector<float> unit_values(std::uint32_t seed) {
  std::vector<float> values(dv::kVectorValues);
  std::uint32_t state = seed * 2654435761U + 12345U;
  double sum = 0;
  for (auto& value : values) {
    state = state * 1664525U + 1013904223U;
    value = static_cast<float>(static_cast<double>(state >> 8) / double(1 << 24) - 0.5);
    sum += double(value) * double(value);
  }
  for (auto& value : values) value = static_cast<float>(value / std::sqrt(sum));
  return values;
}

inline dv::VoiceVector unit_vector(std::uint32_t seed) { return dv::VoiceVector::try_from(unit_values(seed)).value(); }

// `a` moved towards `b` by `weight`, renormalised: dot(a, mix) falls as the weight grows.
inline dv::VoiceVector mixed(std::uint32_t a, std::uint32_t b, double weight) {
  auto x = unit_values(a);
  const auto y = unit_values(b);
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>((1 - weight) * x[i] + weight * y[i]);
    sum += double(x[i]) * double(x[i]);
  }
  for (auto& value : x) value = static_cast<float>(value / std::sqrt(sum));
  return dv::VoiceVector::try_from(std::move(x)).value();
}

inline domain::Uuid uuid(std::uint8_t tag) {
  domain::Uuid id;
  id.bytes.fill(tag);
  id.bytes[6] = 0x40 | (tag & 0x0f);
  id.bytes[8] = 0x80 | (tag & 0x3f);
  return id;
}

inline dv::ProfileSample enrollment_sample(std::uint8_t clip, std::uint32_t seed, std::uint8_t id_tag) {
  dv::SampleQuality quality{-20.0, 120'000, 0, 1};
  return dv::ProfileSample{uuid(id_tag), unit_vector(seed), dv::EnrollmentOrigin{clip}, 0, 160'000, quality};
}

inline dv::ProfileWrite therapist_write(std::string fingerprint, std::optional<std::int64_t> expected,
                                        std::uint32_t seed = 7, std::uint8_t tag = 0x10) {
  dv::ProfileWrite write;
  write.expected_revision = expected;
  write.fingerprint = std::move(fingerprint);
  write.samples.push_back(enrollment_sample(0, seed, tag));
  write.samples.push_back(enrollment_sample(1, seed + 1, tag + 1));
  write.written_at = 1'000;
  return write;
}

}  // namespace talvorin::testing::voice
