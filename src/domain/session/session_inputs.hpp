// The page's input records for creating and addressing sessions and jobs, with their checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/session/session_type.hpp"

namespace talvorin::domain::session {

// Trimmed, a real calendar date "YYYY-MM-DD", written back in that form.
Result<std::string> validate_iso_date(std::string_view text);

// {`id`}; other keys are ignored.
struct SessionIdInput {
  std::string id;
  static Result<SessionIdInput> from_json(const nlohmann::json& value);
};

// {`id`}; other keys are ignored.
struct JobIdInput {
  std::string id;
  static Result<JobIdInput> from_json(const nlohmann::json& value);
};

// {`leaseId`}; any other key is refused.
struct EndTranscriptEditInput {
  std::string lease_id;
  static Result<EndTranscriptEditInput> from_json(const nlohmann::json& value);
};

struct ValidatedNotesSession {
  std::string client_id;
  SessionType type = SessionType::FollowUp;
  std::string date;
};

struct CreateNotesSessionInput {
  std::string client_id;
  SessionType type = SessionType::FollowUp;
  std::string date;

  static Result<CreateNotesSessionInput> from_json(const nlohmann::json& value);
  Result<ValidatedNotesSession> validate() const;
};

struct ValidatedCreateSession {
  std::string client_id;
  std::string audio_token;
  SessionType type = SessionType::FollowUp;
  std::string date;
  std::vector<consent::ConsentChange> consents;
};

// A session made from an imported audio file.
struct CreateSessionInput {
  std::string client_id;
  std::string audio_token;
  SessionType type = SessionType::FollowUp;
  std::string date;
  std::vector<consent::ConsentChange> consents;

  static Result<CreateSessionInput> from_json(const nlohmann::json& value);
  Result<ValidatedCreateSession> validate() const;
};

// Reads a session type word of the page.
Result<SessionType> session_type_from_json(const nlohmann::json& object, std::string_view key);

}  // namespace talvorin::domain::session
