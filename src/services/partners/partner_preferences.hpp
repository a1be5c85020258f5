// The partner preferences file: one small JSON file per account in the private
// "partner-preferences" folder, named by a digest of the owner, holding whether the
// invitation was dismissed or sent and the team pin the page last stored. Written whole into
// a private temporary file and renamed into place, so a failed save leaves the previous file.
// Free functions; callers serialise them (the partner service's preferences lock).
#pragma once

#include <expected>
#include <filesystem>

#include "domain/partners/partners.hpp"
#include "domain/partners/partners_inputs.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::services::partners {

using domain::partners::PartnerFailure;
using domain::partners::PartnerPreferences;

inline constexpr std::size_t kMaxPreferencesBytes = 4'096;
// The root every stored team pin must carry.
inline constexpr std::string_view kPartnerRoot = "dGFsdm9yaW4tcGFydG5lci1yb290LXYxLTIwMjYtMTI";

template <class T>
using PartnerResult = std::expected<T, PartnerFailure>;

std::filesystem::path preference_path(const std::filesystem::path& folder, const vault::VaultOwner& owner);
// No file (or folder): the defaults. Unreadable, oversized or malformed: "unavailable"; a record
// that breaks the rules: "refused".
PartnerResult<PartnerPreferences> load_preferences(const std::filesystem::path& folder, const vault::VaultOwner& owner);
PartnerResult<void> save_preferences(const std::filesystem::path& folder, const vault::VaultOwner& owner,
                                     const PartnerPreferences& preferences);
// The page's update: a stored pin only moves forward and is never removed, a sent invitation
// stays sent. A damaged file is replaced rather than blocking every later save.
PartnerResult<void> update_preferences(const std::filesystem::path& folder, const vault::VaultOwner& owner,
                                       PartnerPreferences preferences);
// Marks the invitation sent, keeping the pin; a damaged file is replaced.
PartnerResult<void> mark_invitation_sent(const std::filesystem::path& folder, const vault::VaultOwner& owner);

}  // namespace talvorin::services::partners
