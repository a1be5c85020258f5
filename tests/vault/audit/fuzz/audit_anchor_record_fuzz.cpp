// libFuzzer target: the activity-log anchor record as the keyring hands it back, read by the
// real store. Any text must load as a well-formed anchor, as none or as invalid, never crash,
// hang or leak; an anchor that loads can be stored again over itself and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/fuzz_keychain.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvorin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keychain = testing::keychain_holding(vault::SecurityItemKind::AuditAnchor, text);
  vault::audit::KeychainAuditAnchorStore store(keychain, testing::fuzz_identity());
  const auto loaded = store.load();
  if (!loaded || !*loaded) return 0;
  if (!(*loaded)->is_well_formed()) __builtin_trap();
  if (!store.compare_and_store(*loaded, **loaded)) __builtin_trap();
  const auto again = store.load();
  if (!again || *again != *loaded) __builtin_trap();
  return 0;
}
