// The partner commands' input records: the sealed application envelope the page hands over and
// the clinician's programme preferences (also the record read back). Values with strict readers
// and their checks; the readers share the envelope's rules with partners.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/partners/partners.hpp"

namespace talvorin::domain::partners {

struct PartnerInput {
  std::string id;
  std::string team_key_id;
  PartnerSealed team;

  static domain::Decoded<PartnerInput> from_json(const nlohmann::json& value);
  // The form forwarded to the partner service: compact, keys in their fixed order.
  nlohmann::ordered_json to_json() const;
  PartnerCheck validate(std::string_view expected_author) const;
};

struct PartnerPreferences {
  std::string subject;
  std::optional<PartnerInvitation> invitation;
  std::optional<PartnerPin> pin;

  // Checks JSON types only; the rules are `validate`'s.
  static domain::Decoded<PartnerPreferences> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
  PartnerCheck validate() const;
};

}  // namespace talvorin::domain::partners
