// libFuzzer target: the journal of sign-ins and sign-outs kept while the vault is closed
// ("lifecycle-v1"), as the keyring hands it back, read by the real store. Any text must load
// as a valid batch, as none, or be refused as corrupt or another account's, never crash, hang
// or leak. A journal that loads takes one more sign-in through a reservation, its receipt
// applies again without a change, and flushing the whole batch empties it; a write that is
// refused leaves the stored text as it was.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "security/app_lock/pending_lifecycle_store.hpp"
#include "support/fuzz_keychain.hpp"

namespace {

using namespace talvorin;
using domain::app_lock::LifecycleBatch;
using security::app_lock::LifecycleStoreError;

constexpr std::int64_t kSignInAt = 1'700'000'000'000;

std::optional<std::string> stored_text(platform::keychain::MemoryKeychain& keychain,
                                       const vault::KeychainAddress& address) {
  auto read = keychain.read(address.service, address.account);
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->view());
}

bool same_records(const LifecycleBatch& a, const LifecycleBatch& b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto& x = a.records[i];
    const auto& y = b.records[i];
    if (x.sequence != y.sequence || x.at_ms != y.at_ms || x.kind != y.kind) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto keychain = testing::keychain_holding(vault::SecurityItemKind::Lifecycle, text);
  const auto address = testing::fuzz_identity().address({vault::SecurityItemKind::Lifecycle, {}});
  auto store = std::make_shared<security::app_lock::PendingLifecycleStore>(keychain, testing::fuzz_identity());

  const auto before = store->pending();
  if (!before) {
    const auto error = before.error();
    if (error != LifecycleStoreError::Corrupt && error != LifecycleStoreError::DifferentAccount) __builtin_trap();
    return 0;
  }
  if (*before && !security::app_lock::batch_is_valid(**before)) __builtin_trap();
  const std::size_t had = *before ? (*before)->records.size() : 0;
  // A batch need not start at 1: the part already flushed was cut from its front.
  const std::uint32_t next = *before ? (*before)->records.back().sequence + 1 : 1;

  auto reserved = store->reserve_sign_in(kSignInAt);
  if (!reserved) {
    if (reserved.error() != LifecycleStoreError::Full || next <= 63) __builtin_trap();
    return 0;
  }
  const auto receipt = reserved->receipt();
  if (receipt.sequence != next || (*before && receipt.batch_id != (*before)->id)) __builtin_trap();
  if (auto committed = std::move(*reserved).commit(); !committed) {
    // Only a record whose revision cannot grow is refused here, and it stays as stored.
    if (committed.error() != LifecycleStoreError::Corrupt || stored_text(*keychain, address) != text) __builtin_trap();
    return 0;
  }

  const auto after = store->pending();
  if (!after || !*after || !security::app_lock::batch_is_valid(**after)) __builtin_trap();
  const LifecycleBatch& batch = **after;
  if (batch.id != receipt.batch_id || batch.records.size() != had + 1) __builtin_trap();
  if (*before && !same_records(batch, **before, had)) __builtin_trap();
  const auto& added = batch.records.back();
  if (added.sequence != receipt.sequence || added.at_ms != kSignInAt ||
      added.kind != domain::app_lock::LifecycleKind::SignedIn) {
    __builtin_trap();
  }

  const auto committed_text = stored_text(*keychain, address);
  if (!store->ensure_sign_in_receipt(receipt) || stored_text(*keychain, address) != committed_text) __builtin_trap();

  if (auto flushed = store->clear_flushed(batch); !flushed) {
    if (flushed.error() != LifecycleStoreError::Corrupt || stored_text(*keychain, address) != committed_text) {
      __builtin_trap();
    }
    return 0;
  }
  const auto emptied = store->pending();
  if (!emptied || *emptied) __builtin_trap();
  return 0;
}
