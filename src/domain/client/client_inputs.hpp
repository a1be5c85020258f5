// The client commands' input records with their strict readers, and the check of an update.
// Values and pure functions.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/client/client.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::client {

struct CreateClientInput {
  ClientFields fields;
  RecordingPreference recording_preference = RecordingPreference::Allowed;

  static domain::Decoded<CreateClientInput> from_json(const nlohmann::json& value);
};

struct ValidatedClientUpdate {
  std::string id;
  ClientFields fields;
  RecordingPreference recording_preference = RecordingPreference::Allowed;
  bool confirm_recording_allowed = false;
  std::int64_t expected_revision = 0;
};

struct UpdateClientInput {
  std::string id;
  ClientFields fields;
  RecordingPreference recording_preference = RecordingPreference::Allowed;
  bool confirm_recording_allowed = false;
  std::int64_t expected_revision = 0;

  static domain::Decoded<UpdateClientInput> from_json(const nlohmann::json& value);
  Result<ValidatedClientUpdate> validate() const;
};

// Unknown keys are ignored.
struct ClientIdInput {
  std::string id;

  static domain::Decoded<ClientIdInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::client
