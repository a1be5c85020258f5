/*
 * Turns voice setup records into JSON whose keys keep the order in which they are set. An absent
 * generation or message is written as null, not left out.
 */
#include "domain/voice/enrollment.hpp"

#include <array>

#include "core/base/try.hpp"

namespace talvorin::domain::voice {

std::string_view as_str(EnrollmentPhase phase) {
  // Indexed by the enumerator's value, so the words must keep the order of EnrollmentPhase: Retry
  // is 5 and gives "retry".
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

}  // namespace talvorin::domain::voice
