// The page's input that asks for a page of the activity log, with its strict reader. A value.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::audit::activity_log {

struct ActivityLogInput {
  std::optional<std::string> before_sequence;

  static domain::Decoded<ActivityLogInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::audit::activity_log
