// Settings that only tests use: they point one context at a PAM configuration folder of the
// test's own so that no real account is consulted. Safe from any thread.
#pragma once

#include <string>

struct LAContextHandle;

namespace local_authentication {

void use_pam_config_dir(LAContextHandle* context, std::string dir);

}  // namespace local_authentication
