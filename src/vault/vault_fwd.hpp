// The vault handle, declared for the store headers that only take it by reference; the handle
// itself and its access protocol are in vault.hpp.
#pragma once

namespace talvorin::vault {
class Vault;
}  // namespace talvorin::vault
