// The page's inputs that dismiss an update and answer its install confirmation, with their
// strict readers. Values only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::update {

struct DismissUpdateInput {
  std::string version;
  static domain::Decoded<DismissUpdateInput> from_json(const nlohmann::json& value);
};

struct AcknowledgeUpdateInstallInput {
  std::string nonce;
  bool proceed = false;
  static domain::Decoded<AcknowledgeUpdateInstallInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::update
