// The records of the clinician's voice setup that cross to the page: the status of a setup
// run (the payload of "voice-enrollment"), its phase and the saved result. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::voice {

enum class EnrollmentPhase { Starting, Recording, Stopping, Recorded, Playing, Retry, Checking, Queued };
std::string_view as_str(EnrollmentPhase phase);

struct EnrollmentStatus {
  std::string enrollment_id;
  std::optional<std::string> generation;
  std::uint8_t clip_index = 0;
  EnrollmentPhase phase = EnrollmentPhase::Starting;
  double level = 0;
  double seconds = 0;
  std::optional<std::string> message;
  nlohmann::ordered_json to_json() const;
};

struct EnrollmentSaved {
  std::string enrollment_id;
  std::uint64_t profile_revision = 0;
  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::voice
