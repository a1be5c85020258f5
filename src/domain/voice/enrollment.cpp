#include "domain/voice/enrollment.hpp"

#include <array>

#include "core/base/try.hpp"

namespace talvorin::domain::voice {

std::string_view as_str(EnrollmentPhase phase) {
  constexpr std::array<std::string_view, 8> kWords{"starting", "recording", "stopping", "recorded",
                                                   "playing",  "retry",     "checking", "queued"};
  return kWords[static_cast<std::size_t>(phase)];
}

nlohmann::ordered_json EnrollmentStatus::to_json() const {
  nlohmann::ordered_json out;
  out["enrollmentId"] = enrollment_id;
  out["generation"] = generation ? nlohmann::ordered_json(*generation) : nullptr;
  out["clipIndex"] = clip_index;
  out["phase"] = as_str(phase);
  out["level"] = level;
  out["seconds"] = seconds;
  out["message"] = message ? nlohmann::ordered_json(*message) : nullptr;
  return out;
}

nlohmann::ordered_json EnrollmentSaved::to_json() const {
  nlohmann::ordered_json out;
  out["enrollmentId"] = enrollment_id;
  out["profileRevision"] = profile_revision;
  return out;
}

domain::Decoded<EnrollmentInput> EnrollmentInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"enrollmentId"}}));
  return EnrollmentInput{TRY(fields.string("enrollmentId"))};
}

domain::Decoded<EnrollmentClipInput> EnrollmentClipInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"enrollmentId"}, {"clipIndex"}}));
  EnrollmentClipInput input;
  input.enrollment_id = TRY(fields.string("enrollmentId"));
  const auto index = TRY(fields.uint64("clipIndex"));
  if (index > 255) return std::unexpected(domain::DecodeError("invalid value: integer, expected u8"));
  input.clip_index = static_cast<std::uint8_t>(index);
  return input;
}

domain::Decoded<EnrollmentCaptureInput> EnrollmentCaptureInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"enrollmentId"}, {"generation"}}));
  EnrollmentCaptureInput input;
  input.enrollment_id = TRY(fields.string("enrollmentId"));
  input.generation = TRY(fields.string("generation"));
  return input;
}

}  // namespace talvorin::domain::voice
