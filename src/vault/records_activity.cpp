/*
 * Checks only that an activity event's object ID is well formed, and fails with an internal error
 * otherwise.
 */
#include "vault/records_activity.hpp"

#include "domain/identifier.hpp"

namespace talvorin::vault {

Status record_activity(Connection&, std::string_view, std::string_view object_id) {
  if (!domain::validate_uuid_id(object_id, "ID")) {
    return std::unexpected(WorkspaceError::internal("The activity log object is invalid."));
  }
  return {};
}

}  // namespace talvorin::vault
