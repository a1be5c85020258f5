// Settings that only tests use: they point one context at a PAM configuration folder of the
// test's own so that no real account is consulted. Safe from any thread.
#pragma once

#include <optional>
#include <string>

struct LAContextHandle;
struct LARightHandle;
struct LAPersistedRightHandle;

namespace local_authentication {

void use_pam_config_dir(LAContextHandle* context, std::string dir);
// A right's authorization checks `password` as if typed into the prompt (none: the prompt asks).
void use_pam_config_dir(LARightHandle* right, std::string dir, std::optional<std::string> password);
void use_pam_config_dir(LAPersistedRightHandle* right, std::string dir, std::optional<std::string> password);

}  // namespace local_authentication
