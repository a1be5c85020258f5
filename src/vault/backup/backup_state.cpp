// The backup settings row and the history of published backups.
#include "vault/backup/backup_store.hpp"

namespace talvorin::vault::backup::state {
namespace {

// The CHECK on id limits backup_settings to one row, and the INSERT creates it from defaults:
// automatic on, destination and last_success_at NULL. NULL passes the last_success_at check
// because SQLite rejects only a false result. Later writes are plain UPDATEs of id 1, so they
// depend on this row.
constexpr std::string_view kCreationBatch =
    "CREATE TABLE backup_settings (\n"
    "        id INTEGER PRIMARY KEY CHECK(id=1),\n"
    "        destination TEXT CHECK(destination IS NULL OR length(destination) BETWEEN 1 AND 4096),\n"
    "        automatic INTEGER NOT NULL DEFAULT 1 CHECK(automatic IN (0,1)),\n"
    "        last_success_at INTEGER CHECK(last_success_at>=0)\n"
    "    );\n"
    "    INSERT INTO backup_settings(id) VALUES(1);\n"
    "    CREATE TABLE backup_history (\n"
    "        id TEXT PRIMARY KEY CHECK(length(id)=36),\n"
    "        destination TEXT NOT NULL CHECK(length(destination) BETWEEN 1 AND 4096),\n"
    "        created_at INTEGER NOT NULL CHECK(created_at>=0),\n"
    "        managed_file TEXT NOT NULL CHECK(length(managed_file)<=8192 AND json_valid(managed_file))\n"
    "    );\n"
    "    CREATE INDEX backup_history_destination ON backup_history(destination,created_at DESC);";

}  // namespace

// The CREATE statements have no IF NOT EXISTS, so a second run on the same database fails.
Status initialize(Connection& connection) { return connection.exec_or_error(kCreationBatch); }

}  // namespace talvorin::vault::backup::state
