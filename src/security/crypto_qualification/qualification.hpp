// The crypto self-test run by the shipped executable: SQLCipher keyed export and restore,
// a hybrid post-quantum TLS 1.3 round trip over loopback, and ML-DSA-65 sign and verify.
// Runs on the calling thread (the TLS server on one extra thread it always joins); every
// failure is one sentence of text.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

struct sqlite3;

namespace talvorin::security::crypto_qualification {

using Outcome = Status;

// The SQLite version that SQLCipher ships here; nothing older is accepted.
inline constexpr int kMinimumSqliteVersionNumber = 3051003;
inline constexpr std::string_view kMinimumSqliteVersionText = "3.51.3";

// Writes the one-line summary to `out` on success.
Outcome run(const std::string& certificate_path, const std::string& key_path, std::ostream& out);

Outcome sqlcipher_round_trip();
// As above with the version the engine reports passed in, so the floor can be checked.
Outcome sqlcipher_round_trip(int sqlite_version_number);

}  // namespace talvorin::security::crypto_qualification
