// The sessions an assistant result rests on: each one's current source version, the check of
// a saved list against the current records and consent, and the admission check every kept
// assistant result passes inside its writing transaction (request not cancelled, same open
// workspace, sources unchanged). The connection functions run on a connection the caller
// holds; the `Vault` functions take it through the connection protocol. Any thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/try.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/provenance.hpp"
#include "domain/workspace/workspace.hpp"
#include "vault/database.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

using domain::assistant::AssistantSourceVersion;

inline constexpr std::size_t kMaxSourceVersions = 64;

// The session's stored id, current revision and effective transcript use (never for a
// notes-only session); an archived session or client is refused, transcript use needs consent.
Result<AssistantSourceVersion> source_version(Connection& connection, std::string_view session_id,
                                              bool uses_transcript);
// At most 64 entries, each still current.
Status validate_sources(Connection& connection, const std::vector<AssistantSourceVersion>& sources);
// Transcription and analysis consent for every entry that used the transcript.
Status require_history_consent(Connection& connection, const std::vector<AssistantSourceVersion>& sources);
// Not cancelled, then the same open workspace generation, then the sources; takes no lock.
Status validate_assistant_commit(Vault& vault, Connection& connection,
                                 const std::vector<AssistantSourceVersion>& sources, std::uint64_t close_generation,
                                 const std::stop_token& cancel);

Result<AssistantSourceVersion> assistant_source_version(Vault& vault, std::string_view session_id,
                                                        bool uses_transcript);
Status validate_assistant_sources(Vault& vault, const std::vector<AssistantSourceVersion>& sources);
Status validate_assistant_history_consent(Vault& vault, const std::vector<AssistantSourceVersion>& sources);
Result<domain::workspace::ClinicianProfile> assistant_clinician_profile(Vault& vault);

// Runs `body()` under the connection once the admission check passed, so nothing changes the
// sessions between the check and the body; the body touches no storage (it keeps an answer
// of a private chat in memory). Returns the body's Result or Status.
template <class Body>
auto with_current_assistant_sources(Vault& vault, std::uint64_t close_generation, const std::stop_token& cancel,
                                    const std::vector<AssistantSourceVersion>& sources, Body&& body)
    -> decltype(body()) {
  return vault.with_connection([&](Connection& db) -> decltype(body()) {
    TRY_VOID(validate_assistant_commit(vault, db, sources, close_generation, cancel));
    return body();
  });
}

}  // namespace talvorin::vault::assistant
