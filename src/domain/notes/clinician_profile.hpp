// The clinician's profile as the workspace keeps it and as each finalised note version records
// who finalised it. A value; pure.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::notes {

struct ClinicianProfile {
  std::string name;
  std::string role;

  nlohmann::ordered_json to_json() const;
  // The profile kept as JSON text with note versions: both keys required, others ignored,
  // only white space after the object.
  static domain::Decoded<ClinicianProfile> from_stored_text(std::string_view text);
  friend bool operator==(const ClinicianProfile&, const ClinicianProfile&) = default;
};

}  // namespace talvorin::domain::notes
