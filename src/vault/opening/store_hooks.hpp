// The hooks of the stores (vault/store_hooks.hpp): every store above another registers the calls
// the lower one makes into it. Run by every open before the workspace is ready, so no user of the
// vault can do without them; registering again replaces them with the same functions.
#pragma once

#include "vault/vault_fwd.hpp"

namespace talvorin::vault::opening {

void install_store_hooks(Vault& vault);

}  // namespace talvorin::vault::opening
