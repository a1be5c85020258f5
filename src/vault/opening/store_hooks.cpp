/*
 * Lets the assistant and voice stores register their functions in the vault's hooks, one after the
 * other.
 */
#include "vault/opening/store_hooks.hpp"

#include "vault/assistant/removal.hpp"
#include "vault/vault.hpp"
#include "vault/voice/removal.hpp"

namespace talvorin::vault::opening {

void install_store_hooks(Vault& vault) {
  assistant::register_hooks(vault.hooks());
  voice::register_hooks(vault.hooks());
}

}  // namespace talvorin::vault::opening
