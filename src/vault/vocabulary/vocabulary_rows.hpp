// Reading stored clinician vocabulary rows: what every vocabulary read checks before it
// trusts a row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::vocabulary {

inline constexpr std::string_view kSpeechKind = "speech";
inline constexpr std::string_view kSpeechLanguage = "en";

WorkspaceError unreadable_entry();
// Refuses a workspace whose saved speech language is not the one vocabulary is kept for.
Status require_workspace_language(Connection& db);
// The stored JSON array of aliases; anything else is an unreadable entry.
Result<std::vector<std::string>> parse_stored_aliases(const std::string& text);

// The clinician vocabulary table; created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::vocabulary
