/*
 * Creates the consent tables from one schema batch, reporting any SQLite failure as the same vault
 * error.
 */
#include "vault/schema_sql.hpp"
#include "vault/store_schemas.hpp"

namespace talvorin::vault::consent {

Status initialize(Connection& connection) {
  if (connection.exec(schema::kConsentBatch) != SQLITE_OK) {
    return std::unexpected(WorkspaceError::vault("Consent could not be read or saved."));
  }
  return {};
}

}  // namespace talvorin::vault::consent
