// The page's input that records consent decisions for a session, with its strict reader. A value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/consent/consent_record.hpp"

namespace talvorin::domain::consent {

struct SetSessionConsentInput {
  std::string session_id;  // canonical; a non-UUID is refused while reading
  std::uint64_t expected_revision = 0;
  std::vector<ConsentChange> changes;

  static Result<SetSessionConsentInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::consent
