// libFuzzer target: the activity-log anchor record as the keyring hands it back, read by the
// real store. Any text must load as a well-formed anchor, as none or as invalid, never crash,
// hang or leak; an anchor that loads can be stored again over itself and reads back the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/keychain/keychain_memory.hpp"
#include "vault/keychain_audit_anchor_store.hpp"
#include "vault/security_identity.hpp"

namespace {

using namespace talvorin;

const vault::SecurityIdentity& identity() {
  static const vault::SecurityIdentity built =
      vault::SecurityIdentity::for_owner("org.example.talvorin",
                                         vault::VaultOwner::create("https://id.example.org", "clinician-1").value())
          .value();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  const auto address = identity().address({vault::SecurityItemKind::AuditAnchor, {}});
  if (!keychain->write(address.service, address.account, text)) __builtin_trap();
  vault::KeychainAuditAnchorStore store(keychain, identity());
  const auto loaded = store.load();
  if (!loaded || !*loaded) return 0;
  if (!(*loaded)->is_well_formed()) __builtin_trap();
  if (!store.compare_and_store(*loaded, **loaded)) __builtin_trap();
  const auto again = store.load();
  if (!again || *again != *loaded) __builtin_trap();
  return 0;
}
